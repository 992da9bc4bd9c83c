# The process entry's host window (app/).
tz_add_test(main_form_test LIBS tz_app)
