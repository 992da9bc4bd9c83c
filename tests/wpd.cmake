# The Windows Portable Devices client and the portable-device stand-in
# (Windows builds only, run under Wine): the client against in-process COM
# doubles, and the stand-in DLL driven by the client against a PTP camera
# on 127.0.0.1.
if(WIN32 AND TARGET tz_wpd_values_object)
  set(TZ_WPD_TEST_LIBS tz_plugin_link tz_tether_service tz_camera tz_ptp tz_lua_table tz_platform)
  tz_add_test(platform_wpd_client_test LIBS tz_wpd_values_object ${TZ_WPD_TEST_LIBS})
  tz_add_test(wpd_stand_in_test LIBS ${TZ_WPD_TEST_LIBS} ws2_32)
  add_dependencies(wpd_stand_in_test wpd_stand_in)
  target_compile_definitions(wpd_stand_in_test PRIVATE TZ_WPD_STAND_IN_DLL="$<TARGET_FILE:wpd_stand_in>")
endif()
