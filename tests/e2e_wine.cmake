# The camera scenarios against tether_zelvan.exe under Wine. The scenarios
# are the Linux build's own source files (e2e_camera_test.cc,
# e2e_session_test.cc, e2e_edges_test.cc, e2e_faults_test.cc), the probe's
# (e2e_probe_test.cc: tz_probe.exe of the Windows build, started under Wine
# in the same world) and the scenarios of what only Windows Portable Devices
# does (e2e_wpd_test.cc, built only as a Wine driver), driven from Linux:
#   - the Linux build compiles them a second time, as <name>_wine, with the
#     harness of tests/wine/ first on the include path
#     (TZ_BUILD_WINE_DRIVERS=ON; they are not tests of the Linux build);
#   - the Windows build builds the bridge those drivers start under Wine
#     (tz_e2e_bridge.exe) and, given the Linux build directory
#     (TZ_WINE_DRIVER_DIR), runs the drivers as its own tests against
#     itself. scripts/test-windows.sh does both.
set(TZ_WINE_SCENARIOS e2e_camera_test e2e_session_test e2e_edges_test e2e_faults_test e2e_probe_test e2e_wpd_test)
if(WIN32)
  add_executable(tz_e2e_bridge ${CMAKE_CURRENT_SOURCE_DIR}/windows/e2e_wine_bridge.cc)
  target_link_libraries(tz_e2e_bridge PRIVATE ws2_32)
  set(TZ_WINE_DRIVER_DIR "" CACHE PATH "Linux build directory holding the camera scenario drivers for Wine")
  if(TZ_WINE_DRIVER_DIR)
    foreach(t ${TZ_WINE_SCENARIOS})
      add_test(NAME ${t}_wine COMMAND ${TZ_WINE_DRIVER_DIR}/tests/${t}_wine)
      # They hold the shared names one after another for minutes in all:
      # started first (COST), that chain runs beside the other tests
      # instead of after them.
      set_tests_properties(${t}_wine PROPERTIES TIMEOUT 1200 RESOURCE_LOCK tz_shared_names
                           COST ${TZ_LONG_TEST_COST} ENVIRONMENT "TZ_WINE_BUILD_DIR=${CMAKE_BINARY_DIR}")
    endforeach()
  endif()
else()
  option(TZ_BUILD_WINE_DRIVERS "Build the camera scenarios as drivers of the Windows build under Wine" OFF)
  if(TZ_BUILD_WINE_DRIVERS AND TARGET tz_camera_sim)
    foreach(t ${TZ_WINE_SCENARIOS})
      add_executable(${t}_wine ${t}.cc)
      target_include_directories(${t}_wine BEFORE PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/wine)
      target_link_libraries(${t}_wine PRIVATE tz_plugin_client tz_camera_sim_lib ${TZ_ALL_LIBS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${t}_wine PRIVATE
        TZ_HELPER_BINARY="app/tether_zelvan.exe"
        TZ_CAMERA_SIM_BINARY="$<TARGET_FILE:tz_camera_sim>"
        TZ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        TZ_BINARY_DIR="${PROJECT_BINARY_DIR}")
      add_dependencies(${t}_wine tz_camera_sim)
    endforeach()
    target_link_libraries(e2e_edges_test_wine PRIVATE tz_camera_sim_lib)
    # The probe of the Windows build, by its path in that build directory.
    target_compile_definitions(e2e_probe_test_wine PRIVATE TZ_PROBE_BINARY="tools/tz_probe/tz_probe.exe")
  endif()
endif()
