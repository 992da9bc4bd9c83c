# The Windows Portable Devices client (Windows builds only), against
# in-process COM doubles.
if(WIN32 AND TARGET tz_wpd_values_object)
  tz_add_test(platform_wpd_client_test LIBS tz_wpd_values_object ${TZ_ALL_LIBS})
endif()
