# Sources are listed by hand, target by target; this check makes a .cpp
# that is in no list fail the configuration instead of going unbuilt (a
# test file left out would never run). It looks at the folders this
# configuration builds, and re-runs whenever a .cpp appears or goes.

# The absolute paths of the sources of every target made under `dir`.
function(_driveferry_listed_sources dir out)
  set(files "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(sources ${t} SOURCES)
    get_target_property(source_dir ${t} SOURCE_DIR)
    foreach(s IN LISTS sources)
      if(s AND NOT s MATCHES "^\\$<")
        cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${source_dir} NORMALIZE)
        list(APPEND files ${s})
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _driveferry_listed_sources(${sub} sub_files)
    list(APPEND files ${sub_files})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

set(_checked_roots src)
if(TARGET driveferry_emulator_lib)
  list(APPEND _checked_roots tools/emulator)
endif()
if(BUILD_TESTING AND TARGET driveferry_emulator_lib)
  list(APPEND _checked_roots tests)
endif()
if(DRIVEFERRY_BENCH)
  list(APPEND _checked_roots bench)
endif()

_driveferry_listed_sources(${PROJECT_SOURCE_DIR} _listed)
set(_unlisted "")
foreach(root IN LISTS _checked_roots)
  file(GLOB_RECURSE _present CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${root}/*.cpp)
  foreach(f IN LISTS _present)
    # The fuzz targets build only in the fuzz configuration.
    if(NOT f IN_LIST _listed AND NOT f MATCHES "/tests/fuzz/")
      list(APPEND _unlisted ${f})
    endif()
  endforeach()
endforeach()
if(_unlisted)
  list(JOIN _unlisted "\n  " _unlisted)
  message(FATAL_ERROR "Source files in no target's list (add each to the list of its "
                      "folder's CMakeLists.txt, or tests/CMakeLists.txt for a test):\n  ${_unlisted}")
endif()
