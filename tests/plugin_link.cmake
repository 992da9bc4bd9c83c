# The plug-in link: outgoing queue, dispatcher and the serving loop, over an
# in-memory pipe server.
tz_add_test(plugin_link_test LIBS ${TZ_ALL_LIBS})
# The serving loop over the real Unix-domain socket pipes.
tz_add_test(plugin_link_socket_test LIBS ${TZ_ALL_LIBS})
