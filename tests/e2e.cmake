# The plug-in stand-in's client library, and whole-process tests that run
# the real helper binary against it.
tz_add_test(plugin_client_test LIBS tz_plugin_client)
tz_add_test(e2e_link_test LIBS tz_plugin_client)
add_dependencies(e2e_link_test tether_zelvan)
tz_add_test(e2e_link_names_test OS_SPECIFIC LIBS tz_plugin_client)
add_dependencies(e2e_link_names_test tether_zelvan)
