# The Windows build's tests, run under Wine: the unit tests shared with the
# Linux build (the area files below, which leave out what needs a Linux-only
# feature), the Windows platform layer, and whole-process tests of
# tether_zelvan.exe over its real named pipes (the scenarios shared with
# Linux in e2e_link_test.cc, and the Windows-only ones).
foreach(area lua_table ptp platform camera plugin_link app)
  include(${CMAKE_CURRENT_SOURCE_DIR}/${area}.cmake)
endforeach()

tz_add_test(e2e_link_test SERIAL LIBS tz_plugin_client)
add_dependencies(e2e_link_test tether_zelvan)
tz_add_test(e2e_link_names_test OS_SPECIFIC SERIAL LIBS tz_plugin_client tz_platform)
add_dependencies(e2e_link_names_test tether_zelvan)

# SERIAL: its host window and device-change broadcasts meet those of the
# helpers other tests start.
tz_add_test(platform_windows_test OS_SPECIFIC SERIAL LIBS tz_platform)

# The Windows Portable Devices client and the portable-device stand-in.
include(${CMAKE_CURRENT_SOURCE_DIR}/wpd.cmake)
# The camera scenarios, driven from Linux against the exe (e2e_wine.cmake).
include(${CMAKE_CURRENT_SOURCE_DIR}/e2e_wine.cmake)
