# The camera stand-in (tools/camera_sim/): its camera model, its device bus
# server and control channel, over real Unix sockets in a private runtime
# directory.
if(TARGET tz_camera_sim_lib)
  tz_add_test(camera_sim_test LIBS tz_camera_sim_lib)
endif()
