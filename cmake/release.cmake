# The release's exe: the same commit gives the same bytes. make dist packs it
# with its texts and checksums into build/dist (tools/dist).

# The PE header's time stamp is the commit's time, or SOURCE_DATE_EPOCH,
# never the clock's. It is looked up at every build, since a new commit need
# not touch a source, and the exe is relinked only when it changes.
set(SOURCE_DATE_EPOCH_FILE ${CMAKE_BINARY_DIR}/source-date-epoch)
add_custom_target(find-source-date-epoch
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOUT=${SOURCE_DATE_EPOCH_FILE}
          -P ${PROJECT_SOURCE_DIR}/cmake/source-date-epoch.cmake
  BYPRODUCTS ${SOURCE_DATE_EPOCH_FILE}
  VERBATIM)
add_dependencies(pointer-precision-toggle find-source-date-epoch)
set_target_properties(pointer-precision-toggle PROPERTIES
  CXX_LINKER_LAUNCHER
    "${PROJECT_SOURCE_DIR}/cmake/link-at-source-date-epoch;${SOURCE_DATE_EPOCH_FILE}"
  LINK_DEPENDS ${SOURCE_DATE_EPOCH_FILE})
