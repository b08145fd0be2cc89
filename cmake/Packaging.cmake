# Installation where Debian expects things, a systemd unit, and a .deb.
set(VORNIQUE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Where the systemd unit is installed")

foreach(target vornique-server vornique-client vornique-setup vede-host-sim vornique)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET vede_api)
  install(TARGETS vede_api LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# The unit names the programs by their installed paths, so it is made when
# installing: the .deb installs under /usr, a plain install under the prefix.
install(CODE "
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(CMAKE_INSTALL_FULL_LIBDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_FULL_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/vornique-server.service.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/installed/vornique-server.service\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/packaging/installed/vornique-server.service
        DESTINATION ${VORNIQUE_SYSTEMD_UNIT_DIR})
# Under /etc whatever the prefix: the site's settings, kept across upgrades.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/vornique-server.default DESTINATION /etc/default
        RENAME vornique-server)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/operations.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/vede/README.md)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/vede/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.vede-host.md)
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vornique")
set(CPACK_PACKAGE_VENDOR "Vornique")
set(CPACK_PACKAGE_CONTACT "Vornique maintainers <maintainers@vornique.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Gateway server for gift and stored-value cards")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
include(CPack)
