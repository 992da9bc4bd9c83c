# The camera layer (camera/), over the fake platform.
foreach(t camera_operations_test camera_status_test camera_discovery_test camera_session_test
          camera_retrieval_test)
  tz_add_test(${t} LIBS tz_camera tz_ptp tz_platform_fake tz_platform)
endforeach()
# The tether service (tether_service/), its messages taken from the plug-in
# link's outgoing queue.
tz_add_test(tether_service_test LIBS tz_plugin_link tz_tether_service tz_camera tz_ptp tz_lua_table
            tz_platform_fake tz_platform)
