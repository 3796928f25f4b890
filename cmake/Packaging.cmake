# Install layout and the Debian package.
#
#   cmake --install build --prefix /usr/local   binaries, docs, example conf.yaml, unit
#   (cd build && cpack -G DEB)                   driveferry_<version>_<arch>.deb
#   (cd build && ctest -L package)               builds what the package needs, checks it
#
# The package holds the worker, its unit, its system user, the example
# conf.yaml (postinst makes the live one from it) and the documents Debian
# asks for; the emulator is for development and stays out.
include(GNUInstallDirs)

# The package's Maintainer field. Debian's tools name the packager through
# DEBFULLNAME and DEBEMAIL; without them, the project's own address.
if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  if(DEFINED ENV{DEBFULLNAME} AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
    set(_driveferry_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    set(_driveferry_maintainer "$ENV{DEBEMAIL}")
  endif()
else()
  set(_driveferry_maintainer "driveferry developers <driveferry@example.org>")
endif()
set(DRIVEFERRY_MAINTAINER "${_driveferry_maintainer}" CACHE STRING
    "Maintainer field of the Debian package: Name <address>")
if(NOT DRIVEFERRY_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "DRIVEFERRY_MAINTAINER must read 'Name <user@host.domain>', "
                      "not '${DRIVEFERRY_MAINTAINER}'")
endif()

# --- documents: manual page and changelog, gzipped as Debian wants them -------
find_program(DRIVEFERRY_AWK NAMES mawk gawk awk REQUIRED)
# The page carries the date of the latest changelog entry, so a rebuild of
# the same version gives the same page.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog _driveferry_trailers REGEX "^ -- ")
list(GET _driveferry_trailers 0 _driveferry_trailer)
string(REGEX MATCH "[0-9]+ [A-Z][a-z][a-z] [0-9][0-9][0-9][0-9]" DRIVEFERRY_DOC_DATE
       "${_driveferry_trailer}")
set(_driveferry_doc_dir ${PROJECT_BINARY_DIR}/packaging)
set(_driveferry_man ${_driveferry_doc_dir}/driveferry.8.gz)
set(_driveferry_changelog ${_driveferry_doc_dir}/changelog.gz)
# The page's parts come from the operators' pages docs/man-sources lists.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man-sources)
file(STRINGS ${PROJECT_SOURCE_DIR}/docs/man-sources _driveferry_man_pages)
add_custom_command(OUTPUT ${_driveferry_man}
  COMMAND ${CMAKE_COMMAND} -DACTION=man -DAWK=${DRIVEFERRY_AWK}
          -DSOURCES=${PROJECT_SOURCE_DIR}/docs/man-sources -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DTEMPLATE=${PROJECT_SOURCE_DIR}/packaging/driveferry.8.in
          -DSCRIPT=${PROJECT_SOURCE_DIR}/packaging/readme2man.awk
          -DVERSION=${PROJECT_VERSION} "-DDATE=${DRIVEFERRY_DOC_DATE}" -DOUT=${_driveferry_man}
          -P ${PROJECT_SOURCE_DIR}/packaging/make_doc.cmake
  DEPENDS ${_driveferry_man_pages} docs/man-sources packaging/driveferry.8.in
          packaging/readme2man.awk packaging/make_doc.cmake
          packaging/changelog
  COMMENT "Building the manual page driveferry(8) from README.md and docs/operators" VERBATIM)
add_custom_command(OUTPUT ${_driveferry_changelog}
  COMMAND ${CMAKE_COMMAND} -DACTION=gzip -DIN=${PROJECT_SOURCE_DIR}/packaging/changelog
          -DOUT=${_driveferry_changelog} -P ${PROJECT_SOURCE_DIR}/packaging/make_doc.cmake
  DEPENDS packaging/changelog packaging/make_doc.cmake VERBATIM)
add_custom_target(driveferry_docs ALL DEPENDS ${_driveferry_man} ${_driveferry_changelog})

# --- install layout ---------------------------------------------------------------
install(TARGETS driveferry RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT worker)
# The compiler's version notes (.comment, .note) serve no one at run time;
# Debian's packaging tools drop them too.
if(CMAKE_OBJCOPY)
  install(CODE "
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/driveferry\"
      RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR \"objcopy of the installed driveferry failed\")
    endif()
  " COMPONENT worker)
endif()
# postinst copies the example from here: /usr/share/doc may be left out of
# an installation (dpkg path-exclude), so nothing may depend on it.
install(FILES packaging/conf.yaml DESTINATION ${CMAKE_INSTALL_DATADIR}/driveferry
        COMPONENT worker)
install(FILES README.md packaging/copyright ${_driveferry_changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT worker)
# The README's links lead into docs/: the operators' pages go beside it (the
# developers' are for a source tree).
install(FILES docs/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT worker)
install(DIRECTORY docs/operators DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT worker
        FILES_MATCHING PATTERN "*.md")
install(FILES ${_driveferry_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT worker)
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME driveferry COMPONENT worker)

# The unit names the binary by its full path, which is only known when
# installing: `--prefix` and cpack choose it then, not at configure time.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(_driveferry_bindir "${CMAKE_INSTALL_BINDIR}")
else()
  set(_driveferry_bindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_DOCDIR}")
  set(_driveferry_docdir "${CMAKE_INSTALL_DOCDIR}")
else()
  set(_driveferry_docdir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}")
endif()
install(CODE "
  set(DRIVEFERRY_BINDIR \"${_driveferry_bindir}\")
  set(DRIVEFERRY_DOCDIR \"${_driveferry_docdir}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/driveferry.service.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/driveferry.service\" @ONLY)
" COMPONENT worker)
install(FILES ${PROJECT_BINARY_DIR}/packaging/driveferry.service
        DESTINATION lib/systemd/system COMPONENT worker)
install(FILES packaging/sysusers.conf DESTINATION lib/sysusers.d RENAME driveferry.conf
        COMPONENT worker)

# The emulator needs cpp-httplib at run time; it stays out of the package.
if(TARGET driveferry-emulator)
  install(TARGETS driveferry-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT emulator)
endif()

# --- the .deb -----------------------------------------------------------------------
set(CPACK_PACKAGE_NAME driveferry)
set(CPACK_PACKAGE_VENDOR "driveferry developers")
set(CPACK_PACKAGE_CONTACT "${DRIVEFERRY_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DRIVEFERRY_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "moves a file-hosting site's upload tasks into OneDrive")
set(CPACK_PACKAGE_DESCRIPTION
    "A background worker that polls a file-hosting site's task server for upload\n"
    "tasks, reads each task's file from the site's storage directory and uploads\n"
    "it to OneDrive through Microsoft Graph.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)

# The DEB generator stages absolute destinations by itself, so no
# CPACK_SET_DESTDIR: that would package under the configure-time prefix
# (/usr/local) instead of /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL worker)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME driveferry)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Library dependencies with versions from dpkg-shlibdeps (dpkg-dev): whatever
# the binary links (libcurl, yaml-cpp, libsystemd, ...) is named from its
# ELF header, so the list cannot go stale. The package test fails where a
# library is missing from Depends. Without dpkg-dev the fixed list below is
# a fallback only.
# ca-certificates: Graph and most task servers are reached over TLS.
# systemd | adduser: postinst makes the service user with either.
find_program(DRIVEFERRY_SHLIBDEPS dpkg-shlibdeps)
if(DRIVEFERRY_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, systemd | adduser")
else()
  message(WARNING "dpkg-shlibdeps (dpkg-dev) not found: the package's Depends are a fixed list")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6, libgcc-s1, libstdc++6, libcurl4, libyaml-cpp0.7, libsystemd0, libicu72, ca-certificates, systemd | adduser")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# --- ctest -L package ---------------------------------------------------------------
# Here rather than in tests/, so that it exists in a release build directory
# configured with -DBUILD_TESTING=OFF too. The fixture builds just the
# binary and the documents, never the test suites or the emulator.
enable_testing()
add_test(NAME package_build
  COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target driveferry driveferry_docs)
set_tests_properties(package_build PROPERTIES LABELS package FIXTURES_SETUP driveferry_package)
add_test(NAME package
  COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/check_package.sh ${PROJECT_BINARY_DIR})
set_tests_properties(package PROPERTIES LABELS package FIXTURES_REQUIRED driveferry_package
                     TIMEOUT 600)
add_test(NAME package_manpage COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/check_manpage.sh)
set_tests_properties(package_manpage PROPERTIES LABELS package)
