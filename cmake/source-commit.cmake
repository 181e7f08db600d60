# Writes the commit being built to OUT, as a header that the version resource
# includes: SOURCE_COMMIT where the environment sets one, or else git's HEAD,
# marked "-dirty" where tracked files have uncommitted changes, since such a
# build is not that commit's. Outside a clone it is "unknown", which no
# release takes. The file changes only when the commit does.
#   cmake -DSOURCE_DIR=... -DOUT=... -P source-commit.cmake
if(DEFINED ENV{SOURCE_COMMIT})
  set(commit "$ENV{SOURCE_COMMIT}")
  # A shorter one would build, but no release would take the exe.
  string(REGEX REPLACE "-dirty$" "" sha "${commit}")
  string(LENGTH "${sha}" digits)
  if(NOT sha MATCHES "^[0-9a-f]+$" OR NOT digits EQUAL 40)
    message(FATAL_ERROR "SOURCE_COMMIT is not a full SHA in lower case: '${commit}'")
  endif()
else()
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --verify HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET TIMEOUT 60)
  if(failed)
    set(commit unknown)
  else()
    execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain
                            --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE failed
                    ERROR_QUIET TIMEOUT 60)
    if(failed OR NOT changes STREQUAL "")
      string(APPEND commit -dirty)
    endif()
  endif()
endif()
file(WRITE "${OUT}.new" "#define SOURCE_COMMIT \"${commit}\"\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
