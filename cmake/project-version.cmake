# Prints the version that the project() call of CMakeLists.txt gives, as
# CMake itself reads that call, without configuring a build: the call is
# caught, and the rest of the file is left unread.
#   cmake -DSOURCE_DIR=... -P project-version.cmake
macro(project)
  cmake_parse_arguments(call "" "VERSION" "" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${call_VERSION}")
  # A macro's return() leaves the file that called it.
  return()
endmacro()
include("${SOURCE_DIR}/CMakeLists.txt")
