# Install layout and the Debian package.
#
#   cmake --install build --prefix /usr/local   binaries, example conf.yaml, unit
#   (cd build && cpack -G DEB)                   driveferry_<version>_<arch>.deb
include(GNUInstallDirs)

install(TARGETS driveferry RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT worker)
install(FILES packaging/conf.yaml README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT worker)
install(FILES packaging/driveferry.service DESTINATION lib/systemd/system COMPONENT worker)
install(FILES packaging/sysusers.conf DESTINATION lib/sysusers.d RENAME driveferry.conf
        COMPONENT worker)
# The emulator needs cpp-httplib at run time; it stays out of the package.
if(TARGET driveferry-emulator)
  install(TARGETS driveferry-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT emulator)
endif()
# The live configuration goes into the package only: a plain `cmake --install`
# must not overwrite a host's /etc.
install(FILES packaging/conf.yaml DESTINATION /etc/driveferry
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        COMPONENT etc EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME driveferry)
set(CPACK_PACKAGE_VENDOR "driveferry developers")
set(CPACK_PACKAGE_CONTACT "driveferry developers <driveferry@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "moves a file-hosting site's upload tasks into OneDrive")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL worker etc)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libcurl4, libyaml-cpp0.7, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
