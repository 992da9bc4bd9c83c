# The PTP transport, the portable-device layer and (Linux only) the device
# bus over Unix-domain sockets.
tz_add_test(ptp_container_test LIBS tz_platform)
tz_add_test(ptp_dataset_test LIBS tz_ptp tz_platform)
tz_add_test(ptp_transport_test LIBS tz_ptp tz_platform_fake tz_platform)
tz_add_test(ptp_portable_values_test LIBS tz_platform_fake tz_platform)
if(TZ_TEST_OS STREQUAL "linux")
  tz_add_test(device_bus_reader_test LIBS tz_platform)
  tz_add_test(device_bus_test LIBS tz_ptp tz_platform_fake tz_platform)
endif()
