# Tests of the platform layer: the fake platform and the portable parts in
# every build; the Linux implementation in the Linux build (the Windows one
# has tests/windows/platform_windows_test.cc).
tz_add_test(platform_sync_test LIBS tz_platform)
tz_add_test(platform_fake_env_test LIBS tz_platform_fake tz_platform)
tz_add_test(platform_log_test LIBS tz_platform_fake tz_platform)
tz_add_test(platform_picture_name_test LIBS tz_platform_fake tz_platform)
if(TZ_TEST_OS STREQUAL "linux")
  tz_add_test(platform_runtime_dir_test LIBS tz_platform)
  tz_add_test(platform_pipe_server_test LIBS tz_platform)
  tz_add_test(platform_timer_test LIBS tz_platform)
  tz_add_test(platform_files_test LIBS tz_platform)
  tz_add_test(platform_message_box_test LIBS tz_platform)
  tz_add_test(platform_env_test LIBS tz_platform)
endif()
