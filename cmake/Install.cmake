# Install rules and the Debian package: "cmake --install" and "cpack -G DEB".
# Programs go to bin; the VirtualBox stand-in to a directory of its own, so it
# never shadows a real VBoxManage unless put first on PATH by hand.
include(GNUInstallDirs)

set(VMT_STANDIN_INSTALL_DIR lib/vmtender/standin)
set(VMT_DOC_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/doc/vmtender)

foreach(program vmtender quelk-client)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
foreach(program vbox_manage vbox_headless)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${VMT_STANDIN_INSTALL_DIR})
  endif()
endforeach()
if(TARGET vbox_manage)
  install(FILES ${VMT_STANDIN_BIN}/VBoxGuestAdditions.iso DESTINATION ${VMT_STANDIN_INSTALL_DIR})
endif()

install(FILES README.md CHANGELOG.md docs/job-file.md DESTINATION ${VMT_DOC_INSTALL_DIR})
install(FILES standins/client/README.md DESTINATION ${VMT_DOC_INSTALL_DIR} RENAME quelk-client.md)
install(FILES standins/vbox/FAULTS.md DESTINATION ${VMT_DOC_INSTALL_DIR} RENAME standin-faults.md)
install(DIRECTORY examples DESTINATION ${VMT_DOC_INSTALL_DIR} USE_SOURCE_PERMISSIONS)
install(FILES docs/vmtender.1 docs/quelk-client.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME vmtender)
set(CPACK_PACKAGE_VENDOR "QUELK")
set(CPACK_PACKAGE_CONTACT "QUELK developers <quelk@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "vmtender runs one job of the QUELK volunteer-computing client inside a VirtualBox\n"
  "virtual machine. The package also holds quelk-client, a stand-in for the QUELK\n"
  "client to try a VM job by hand, and a VirtualBox stand-in in\n"
  "/usr/${VMT_STANDIN_INSTALL_DIR} to try sample jobs without VirtualBox.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "virtualbox")
# A portable build needs no shared library; otherwise dpkg-shlibdeps (dpkg-dev) names them.
find_program(VMT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT VMT_PORTABLE AND VMT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_GENERATOR DEB)
include(CPack)
