# Where things go: the data files in the build tree (the same place below
# the build folder as below an installation prefix), the install rules, the
# pkg-config file, the service unit and the Debian package.
#
#   bin/opcli, bin/vemsd
#   <libdir>/libcreatesit.so, libplatform.so, libopcli_support.so
#   <libdir>/pkgconfig/createsit.pc
#   include/createsit/createsit.h          the four exported entries, the anchor record
#   share/createsit/                       message file, attribute files, HTML, store schema
#                                          and seed, servers.conf, hub list, affinity table,
#                                          sample export files (export/*.xml)
#   lib/systemd/system/vemsd.service, lib/sysusers.d/vemsd.conf
set(CSIT_DATA_SUBDIR ${CMAKE_INSTALL_DATADIR}/createsit)

# --- data/ copied to share/createsit/ of the build tree, where the programs
# look for it beside their bin/ folder.
file(GLOB_RECURSE csit_data_files CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/data ${CMAKE_SOURCE_DIR}/data/*)
set(csit_staged)
foreach(f ${csit_data_files})
  set(to ${CMAKE_BINARY_DIR}/${CSIT_DATA_SUBDIR}/${f})
  add_custom_command(OUTPUT ${to}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/data/${f} ${to}
    DEPENDS ${CMAKE_SOURCE_DIR}/data/${f})
  list(APPEND csit_staged ${to})
endforeach()
add_custom_target(csit_data ALL DEPENDS ${csit_staged})
if(TARGET vemsd)
  add_dependencies(vemsd csit_data)
endif()

# --- install rules
install(TARGETS opcli vemsd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS createsit platform opcli_support LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/data/ DESTINATION ${CSIT_DATA_SUBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/framework/kuicreatesitErr.xml ${CMAKE_SOURCE_DIR}/framework/kuiexportsitErr.xml
        DESTINATION ${CSIT_DATA_SUBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/createsit/createsit.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/createsit)

# pkg-config: the prefix is found from the file's own place, so the file is
# right wherever the tree is installed (a prefix, the package's /usr).
file(RELATIVE_PATH csit_pc_up /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" csit_pc_up "${csit_pc_up}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/createsit.pc.in ${CMAKE_BINARY_DIR}/createsit.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/createsit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The service unit names vemsd by its installed path, which is known only
# when installing (the package installs below /usr whatever the build's prefix).
install(CODE "
  set(CSIT_VEMSD \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vemsd\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/vemsd.service.in\" \"${CMAKE_BINARY_DIR}/packaging/vemsd.service\" @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/packaging/vemsd.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vemsd.sysusers DESTINATION lib/sysusers.d RENAME vemsd.conf)

# --- the Debian package: cpack -G DEB in the build folder.
set(CPACK_PACKAGE_NAME createsit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "createsit")
set(CPACK_PACKAGE_CONTACT "createsit maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "creates situations on a hub monitoring server; SOAP gateway host vemsd")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# Dependencies come from the binaries' libraries; the package's own
# libraries are found in its own tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/${CMAKE_INSTALL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR DEB)
include(CPack)
