# tz_add_version_resource(<target> <file description> <original file name>)
#
# Gives a Windows executable the project's version resource: the file and
# product version are the top-level project's VERSION (the one place the
# version is set), the product name is the plug-in's, the description and
# the original (and internal) file name are the target's own. Explorer shows
# them under the file's Properties, Details. Does nothing outside Windows
# builds, so a target's CMakeLists.txt calls it unconditionally.
function(tz_add_version_resource target description original_file_name)
  if(NOT WIN32)
    return()
  endif()
  # windres miscounts a string value holding a doubled quote, and the
  # resource is read back short: such texts are refused here.
  if(description MATCHES "\"" OR original_file_name MATCHES "\"")
    message(FATAL_ERROR "tz_add_version_resource(${target}): no quotes in the texts")
  endif()
  set(TZ_VERSION "${CMAKE_PROJECT_VERSION}")
  set(TZ_VERSION_COMMAS "${CMAKE_PROJECT_VERSION_MAJOR},${CMAKE_PROJECT_VERSION_MINOR},${CMAKE_PROJECT_VERSION_PATCH},${CMAKE_PROJECT_VERSION_TWEAK}")
  set(TZ_FILE_DESCRIPTION "${description}")
  set(TZ_ORIGINAL_FILE_NAME "${original_file_name}")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/version_resource.rc.in" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
endfunction()
