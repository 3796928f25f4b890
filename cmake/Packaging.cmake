# Install layout and the Debian package.
#
#   cmake --install build --prefix /usr/local   binaries, example conf.yaml, unit
#   (cd build && cpack -G DEB)                   driveferry_<version>_<arch>.deb
#
# The package holds the worker, its unit, its system user and a live
# /etc/driveferry/conf.yaml; the emulator is for development and stays out.
include(GNUInstallDirs)

install(TARGETS driveferry RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT worker)
install(FILES packaging/conf.yaml README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT worker)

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

# The live configuration goes into the package only: a plain `cmake --install`
# must not overwrite a host's /etc. It holds the task server token, hence no
# access for others; postinst gives its group to the service user.
install(FILES packaging/conf.yaml DESTINATION /etc/driveferry
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        COMPONENT etc EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME driveferry)
set(CPACK_PACKAGE_VENDOR "driveferry developers")
set(CPACK_PACKAGE_CONTACT "driveferry developers <driveferry@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "moves a file-hosting site's upload tasks into OneDrive")
set(CPACK_PACKAGE_DESCRIPTION
    "A background worker that polls a file-hosting site's task server for upload\n"
    "tasks, reads each task's file from the site's storage directory and uploads\n"
    "it to OneDrive through Microsoft Graph.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)

# One package from the two components. The DEB generator stages absolute
# destinations (/etc) by itself, so no CPACK_SET_DESTDIR: that would package
# under the configure-time prefix (/usr/local) instead of /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL worker etc)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_NAME driveferry)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)

# Library dependencies with versions from dpkg-shlibdeps (dpkg-dev) when it is
# there; the fixed list names the same packages without versions.
# ca-certificates: Graph and most task servers are reached over TLS.
# systemd | adduser: postinst makes the service user with either.
find_program(DRIVEFERRY_SHLIBDEPS dpkg-shlibdeps)
if(DRIVEFERRY_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, systemd | adduser")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6, libgcc-s1, libstdc++6, libcurl4, libyaml-cpp0.7, ca-certificates, systemd | adduser")
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
