# Prints the version that the project() call of CMakeLists.txt gives,
# parsed as CMake parses it, without configuring a build: project() is
# redefined to print its VERSION and stop reading the file.
#   cmake -DSOURCE_DIR=... -P project-version.cmake
macro(project)
  cmake_parse_arguments(call "" "VERSION" "" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${call_VERSION}")
  # A macro's return() leaves the file that called it.
  return()
endmacro()
include("${SOURCE_DIR}/CMakeLists.txt")
