# Whole-process tests of tz_probe with the camera stand-in.
tz_add_test(e2e_probe_test LIBS tz_plugin_client ${TZ_ALL_LIBS} tz_camera_sim_lib)
add_dependencies(e2e_probe_test tether_zelvan tz_camera_sim tz_probe)
target_compile_definitions(e2e_probe_test PRIVATE
  TZ_CAMERA_SIM_BINARY="$<TARGET_FILE:tz_camera_sim>"
  TZ_PROBE_BINARY="$<TARGET_FILE:tz_probe>")
