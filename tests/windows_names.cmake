# Every product header after the macros and types of <windows.h>: a compile
# check that runs on Linux.
tz_add_test(windows_names_test LIBS tz_platform)
