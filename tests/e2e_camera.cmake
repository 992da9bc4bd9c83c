# Whole-process tests with the camera stand-in: the real helper, real
# tz_camera_sim children on the device bus of a private runtime directory,
# and the plug-in stand-in's client library.
foreach(t e2e_camera_test e2e_session_test e2e_edges_test)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${t}.cc)
    tz_add_test(${t} LONG LIBS tz_plugin_client ${TZ_ALL_LIBS})
    add_dependencies(${t} tether_zelvan tz_camera_sim)
    target_compile_definitions(${t} PRIVATE TZ_CAMERA_SIM_BINARY="$<TARGET_FILE:tz_camera_sim>")
  endif()
endforeach()
# The edge scenarios check files by the camera's SHA-256 (camera_sim::Sha256Hex).
target_link_libraries(e2e_edges_test PRIVATE tz_camera_sim_lib)
