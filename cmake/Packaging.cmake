# Installation where Debian expects things, a systemd unit, and two .debs:
# the gateway (vornique) and the simulated card host (vornique-host-sim).
# The simulated host is a package of its own and its library lives in a
# private folder, so that installing it never makes it the host a gateway
# finds: the packaged service loads only the library VEDE_API_LIBRARY names.
set(VORNIQUE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Where the systemd unit is installed")

set(VORNIQUE_GATEWAY_PACKAGE vornique)
set(VORNIQUE_HOSTSIM_PACKAGE vornique-host-sim)
# The stand-in host library, in a folder of its own out of the loader's
# search path (so no ldconfig either), beside the architecture's libraries.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(VORNIQUE_HOSTSIM_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/${VORNIQUE_GATEWAY_PACKAGE})
else()
  set(VORNIQUE_HOSTSIM_LIBDIR ${CMAKE_INSTALL_LIBDIR}/${VORNIQUE_GATEWAY_PACKAGE})
endif()
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME gateway)

foreach(target vornique-server vornique-client vornique-setup vornique)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gateway)
  endif()
endforeach()
if(TARGET vede-host-sim)
  install(TARGETS vede-host-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT hostsim)
endif()
if(TARGET vede_api)
  install(TARGETS vede_api LIBRARY DESTINATION ${VORNIQUE_HOSTSIM_LIBDIR} COMPONENT hostsim)
endif()

# The unit and the settings file name installed paths, so they are made when
# installing: the .deb installs under /usr, a plain install under the prefix.
install(CODE "
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(VORNIQUE_HOSTSIM_LIBRARY \"\${CMAKE_INSTALL_PREFIX}/${VORNIQUE_HOSTSIM_LIBDIR}/libvede_api.so\")
  set(VORNIQUE_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/${VORNIQUE_GATEWAY_PACKAGE}\")
  set(VORNIQUE_HOSTSIM_PACKAGE \"${VORNIQUE_HOSTSIM_PACKAGE}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/vornique-server.service.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/installed/vornique-server.service\" @ONLY)
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/vornique-server.default.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/installed/vornique-server\" @ONLY)
" COMPONENT gateway)
install(FILES ${PROJECT_BINARY_DIR}/packaging/installed/vornique-server.service
        DESTINATION ${VORNIQUE_SYSTEMD_UNIT_DIR} COMPONENT gateway)
# Under /etc whatever the prefix: the site's settings, kept across upgrades.
install(FILES ${PROJECT_BINARY_DIR}/packaging/installed/vornique-server DESTINATION /etc/default
        COMPONENT gateway)

# Each package's doc folder carries its copyright and changelog (compressed
# as Debian wants them) beside its own documents.
set(VORNIQUE_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)
add_custom_command(OUTPUT ${VORNIQUE_PACKAGING_OUT}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VORNIQUE_PACKAGING_OUT}
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${VORNIQUE_PACKAGING_OUT}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
set(VORNIQUE_PACKAGING_FILES ${VORNIQUE_PACKAGING_OUT}/changelog.gz)

foreach(component gateway hostsim)
  string(TOUPPER ${component} upper)
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VORNIQUE_${upper}_PACKAGE})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${VORNIQUE_PACKAGING_OUT}/changelog.gz
          DESTINATION ${docdir} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/operations.md
              ${PROJECT_SOURCE_DIR}/docs/protocol.md ${PROJECT_SOURCE_DIR}/docs/transaction-journal.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VORNIQUE_GATEWAY_PACKAGE} COMPONENT gateway)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/monitoring/
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VORNIQUE_GATEWAY_PACKAGE}/monitoring COMPONENT gateway)
install(FILES ${PROJECT_SOURCE_DIR}/tools/vede/README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VORNIQUE_HOSTSIM_PACKAGE} COMPONENT hostsim)

# Manual pages: made from each program's --help where help2man is found (the
# package check needs them), written by hand for the window, which takes only
# the toolkit's options.
find_program(VORNIQUE_HELP2MAN help2man)
set(VORNIQUE_MANDIR ${VORNIQUE_PACKAGING_OUT}/man)
add_custom_command(OUTPUT ${VORNIQUE_MANDIR}/vornique.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VORNIQUE_MANDIR}
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/man/vornique.1 > ${VORNIQUE_MANDIR}/vornique.1.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/vornique.1
  VERBATIM)
if(TARGET vornique)
  list(APPEND VORNIQUE_PACKAGING_FILES ${VORNIQUE_MANDIR}/vornique.1.gz)
  install(FILES ${VORNIQUE_MANDIR}/vornique.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT gateway)
endif()
if(VORNIQUE_HELP2MAN)
  set(summary_vornique-server "gift and stored-value card gateway without a window")
  set(summary_vornique-setup "merchant parameters, lanes and transaction journal of a Vornique gateway")
  set(summary_vornique-client "point-of-sale test and load client for a Vornique gateway")
  set(summary_vede-host-sim "simulated card host for testing a Vornique gateway")
  foreach(program vornique-server vornique-setup vornique-client vede-host-sim)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${VORNIQUE_MANDIR}/${program}.1)
    # Run by name from its own folder, so the page shows the name, not a path.
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VORNIQUE_MANDIR}
      COMMAND ${CMAKE_COMMAND} -E env "PATH=$<TARGET_FILE_DIR:${program}>:/usr/bin:/bin"
              ${VORNIQUE_HELP2MAN} --no-info --no-discard-stderr --section=1
              --version-string=${PROJECT_VERSION} "--name=${summary_${program}}" --output=${page} ${program}
      COMMAND gzip -9nf ${page}
      DEPENDS ${program}
      VERBATIM)
    list(APPEND VORNIQUE_PACKAGING_FILES ${page}.gz)
    set(component gateway)
    if(program STREQUAL "vede-host-sim")
      set(component hostsim)
    endif()
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endforeach()
else()
  message(STATUS "help2man not found: the packages get no manual pages of the command-line programs")
endif()
add_custom_target(packaging-files ALL DEPENDS ${VORNIQUE_PACKAGING_FILES})

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME ${VORNIQUE_GATEWAY_PACKAGE})
set(CPACK_PACKAGE_VENDOR "Vornique")
set(CPACK_PACKAGE_CONTACT "Vornique maintainers <maintainers@vornique.invalid>")
# Each package's description starts with its own synopsis line: a package
# summary would be put in front of both.
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL gateway hostsim)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SOURCE ${VORNIQUE_GATEWAY_PACKAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME ${VORNIQUE_GATEWAY_PACKAGE})
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SUGGESTS ${VORNIQUE_HOSTSIM_PACKAGE})
# Synopsis, then the text; an empty line separates paragraphs.
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION "Gateway server for gift and stored-value cards
Point-of-sale lanes log in over TCP and send encrypted requests (issue, sale,
return, reload, balance and their voids); the gateway validates and queues
them, forwards them one at a time to the card host through the host vendor's
library, and answers each lane. Includes the headless server run by systemd,
the operator window, the setup tool and a point-of-sale test client.

The service loads only the host library named by VEDE_API_LIBRARY in
/etc/default/vornique-server.")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/conffiles;${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm;${PROJECT_SOURCE_DIR}/packaging/debian/postrm")

set(CPACK_DEBIAN_HOSTSIM_PACKAGE_NAME ${VORNIQUE_HOSTSIM_PACKAGE})
set(CPACK_DEBIAN_HOSTSIM_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_HOSTSIM_DESCRIPTION "Simulated card host for testing a Vornique gateway
A stand-in for the card host vendor's library (libvede_api.so) that approves
from a local ledger, and vede-host-sim, the same host as a TCP server with
faults on demand. For demonstrations, sandboxes and tests only: no real card
is charged. The library is installed out of the loader's search path; a
gateway uses it only when VEDE_API_LIBRARY names it.")
include(CPack)
