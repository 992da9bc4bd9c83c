# The plug-in link: outgoing queue, dispatcher and the serving loop, over an
# in-memory pipe server.
tz_add_test(plugin_link_test LIBS ${TZ_ALL_LIBS})
# The serving loop over the real Unix-domain socket pipes (Linux; the
# Windows named pipes are driven whole-process by e2e_link_test).
if(TZ_TEST_OS STREQUAL "linux")
  tz_add_test(plugin_link_socket_test LIBS ${TZ_ALL_LIBS})
endif()
