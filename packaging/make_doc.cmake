# Build step for the package's documents, run as `cmake -P` so that a failing
# tool fails the build instead of leaving a half-written file behind.
#
#   -DACTION=man  -DAWK= -DSOURCES= -DSOURCE_DIR= -DTEMPLATE= -DSCRIPT= -DVERSION= -DDATE= -DOUT=
#       the manual page from the marked parts of the pages SOURCES lists
#       (docs/man-sources: paths below SOURCE_DIR, one a line, in order),
#       gzipped
#   -DACTION=gzip -DIN= -DOUT=
#       a copy of IN, gzipped
#
# gzip -9n: the compression Debian policy asks for, without name and time
# stamp, so the same input always gives the same bytes.
find_program(GZIP gzip REQUIRED)
get_filename_component(_dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${_dir}")
string(REGEX REPLACE "\\.gz$" "" _plain "${OUT}")

if(ACTION STREQUAL "man")
  # The pages one after another, as one document for the converter.
  file(STRINGS "${SOURCES}" _pages)
  set(_joined "")
  foreach(_page IN LISTS _pages)
    if(_page STREQUAL "")
      continue()
    endif()
    file(READ "${SOURCE_DIR}/${_page}" _text)
    string(APPEND _joined "${_text}\n")
  endforeach()
  file(WRITE "${_plain}.md.tmp" "${_joined}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C "${AWK}" -f "${SCRIPT}" -v "template=${TEMPLATE}" -v "version=${VERSION}"
            -v "date=${DATE}" "${_plain}.md.tmp"
    OUTPUT_FILE "${_plain}.tmp"
    RESULT_VARIABLE _rc)
  file(REMOVE "${_plain}.md.tmp")
  if(NOT _rc EQUAL 0)
    file(REMOVE "${_plain}.tmp")
    message(FATAL_ERROR "the manual page could not be built from the pages ${SOURCES} lists")
  endif()
  file(RENAME "${_plain}.tmp" "${_plain}")
elseif(ACTION STREQUAL "gzip")
  configure_file("${IN}" "${_plain}" COPYONLY)
else()
  message(FATAL_ERROR "make_doc.cmake: ACTION is man or gzip, not '${ACTION}'")
endif()

execute_process(COMMAND "${GZIP}" -9nf "${_plain}" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip ${_plain} failed")
endif()
