# Run at build time (cmake -P), not at configure time: writes OUT, a header
# with the project version and the git description of the source tree as it
# is now, and leaves OUT untouched when neither changed, so that nothing is
# rebuilt for nothing.
#   -DSOURCE_DIR=... -DOUT=... -DVERSION=...
set(describe "not a git checkout")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --always --dirty --tags
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND out)
    set(describe "${out}")
  endif()
endif()
set(text "// Written by cmake/GitDescribe.cmake at build time.\n#pragma once\n#define DRIVEFERRY_VERSION \"${VERSION}\"\n#define DRIVEFERRY_GIT_DESCRIBE \"${describe}\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
