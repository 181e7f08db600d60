# Writes the time that the exe is stamped with to OUT: SOURCE_DATE_EPOCH where
# the environment sets one, or else the time of the commit being built. The
# file changes only when the time does, so that a new commit relinks.
#   cmake -DSOURCE_DIR=... -DOUT=... -P source-date-epoch.cmake
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  # A signature that log.showSignature shows would come first.
  execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --no-show-signature
                          --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_VARIABLE why
                  ERROR_STRIP_TRAILING_WHITESPACE TIMEOUT 60)
  if(failed)
    message(FATAL_ERROR "No commit to take the build's time from: build in a "
                        "git clone, or set SOURCE_DATE_EPOCH. git said: ${why}")
  endif()
endif()
# Zero looks like a packer's stamp to some scanners, a zip cannot date
# anything before 1980, and the PE header holds 32 bits. Ten digits at most
# keep the comparisons within CMake's integers.
string(LENGTH "${epoch}" digits)
if(NOT epoch MATCHES "^[0-9]+$" OR digits GREATER 10
   OR epoch LESS 315532800 OR epoch GREATER 4294967295)
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be seconds since 1970, "
                      "from 1980 to 2106, not '${epoch}'")
endif()
file(WRITE "${OUT}.new" "${epoch}\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
