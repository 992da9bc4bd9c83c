# Whole-process fault scenarios: the real helper against the camera
# stand-in with injected faults.
tz_add_test(e2e_faults_test LONG LIBS tz_plugin_client tz_camera_sim_lib)
add_dependencies(e2e_faults_test tether_zelvan tz_camera_sim)
target_compile_definitions(e2e_faults_test PRIVATE TZ_CAMERA_SIM_BINARY="$<TARGET_FILE:tz_camera_sim>")
