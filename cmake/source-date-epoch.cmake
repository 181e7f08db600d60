# Writes the time that the exe is stamped with to OUT: SOURCE_DATE_EPOCH where
# the environment sets one, or else the time of the commit being built. The
# file changes only when the time does, so that a new commit relinks.
#   cmake -DSOURCE_DIR=... -DOUT=... -P source-date-epoch.cmake
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed)
    message(FATAL_ERROR "No commit to take the build's time from: build in a "
                        "git clone, or set SOURCE_DATE_EPOCH")
  endif()
endif()
# Zero looks like a packer's stamp to some scanners, and a zip cannot date
# anything before 1980.
if(NOT epoch MATCHES "^[0-9]+$" OR epoch LESS 315532800)
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be seconds since 1970, "
                      "from 1980 on, not '${epoch}'")
endif()
file(WRITE "${OUT}.new" "${epoch}\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
