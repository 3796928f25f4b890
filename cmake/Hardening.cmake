# Debian's hardening flags (fortify, stack protector, format checks,
# read-only relocations with immediate binding, PIE) for the worker library
# and binary, which go into the package.
#
# The flags come from dpkg-buildflags with hardening=+all, as a Debian
# package build would use them; optimisation and debug flags are left to
# the build type. _FORTIFY_SOURCE is left out of sanitizer and fuzzing
# builds, whose own checks of those functions it would replace, and of Debug
# builds, where it needs an optimisation that is not there; the rest applies
# to every build, so that a package made from any build directory passes
# lintian. The worker's libraries and binary (src/) link driveferry_hardening
# and are position-independent; the tests and the emulator are neither.
option(DRIVEFERRY_HARDENING "build the worker with Debian's hardening flags" ON)
set(_driveferry_fortify ON)
if(DRIVEFERRY_SANITIZE OR DRIVEFERRY_FUZZ OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_driveferry_fortify OFF)
endif()

add_library(driveferry_hardening INTERFACE)
if(DRIVEFERRY_HARDENING)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)

  find_program(DRIVEFERRY_DPKG_BUILDFLAGS dpkg-buildflags)
  if(DRIVEFERRY_DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                ${DRIVEFERRY_DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
      endif()
      separate_arguments(_flags UNIX_COMMAND "${_flags}")
      # -O and -g belong to the build type; prefix maps name the directory
      # dpkg-buildflags ran in, which is not the source tree.
      list(FILTER _flags EXCLUDE REGEX "^-(O.*|g.*|f(file|debug|macro)-prefix-map=.*)$")
      set(_driveferry_${kind} ${_flags})
    endforeach()
  else()
    # What dpkg-buildflags gives on Debian 12 (amd64) with hardening=+all.
    set(_driveferry_CPPFLAGS -Wdate-time -D_FORTIFY_SOURCE=2)
    set(_driveferry_CXXFLAGS -fstack-protector-strong -Wformat -Werror=format-security)
    set(_driveferry_LDFLAGS -Wl,-z,relro -Wl,-z,now)
  endif()
  if(NOT _driveferry_fortify)
    list(FILTER _driveferry_CPPFLAGS EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
  endif()
  target_compile_options(driveferry_hardening INTERFACE ${_driveferry_CPPFLAGS}
                         ${_driveferry_CXXFLAGS})
  target_link_options(driveferry_hardening INTERFACE ${_driveferry_LDFLAGS})
  message(STATUS "Hardening flags: ${_driveferry_CPPFLAGS} ${_driveferry_CXXFLAGS} "
                 "${_driveferry_LDFLAGS}")
endif()
