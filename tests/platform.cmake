# Tests of the platform layer (Linux implementation and the fake).
tz_add_test(platform_runtime_dir_test LIBS tz_platform)
tz_add_test(platform_sync_test LIBS tz_platform)
tz_add_test(platform_pipe_server_test LIBS tz_platform)
tz_add_test(platform_timer_test LIBS tz_platform)
tz_add_test(platform_files_test LIBS tz_platform)
tz_add_test(platform_message_box_test LIBS tz_platform)
tz_add_test(platform_fake_env_test LIBS tz_platform_fake tz_platform)
tz_add_test(platform_env_test LIBS tz_platform)
