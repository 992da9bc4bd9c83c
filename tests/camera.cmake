# The camera layer (camera/) and the tether service (tether_service/).
foreach(t camera_status_test camera_discovery_test camera_session_test camera_retrieval_test
          tether_service_test)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${t}.cc)
    tz_add_test(${t} LIBS ${TZ_ALL_LIBS})
  endif()
endforeach()
