# Install rules and the Debian package: "cmake --install" and "cpack -G DEB".
# Programs go to bin; the VirtualBox stand-in to a directory of its own, so it
# never shadows a real VBoxManage unless put first on PATH by hand.
include(GNUInstallDirs)

# Whoever builds a release for others names themselves here (-DVMT_PACKAGE_MAINTAINER=...).
set(VMT_PACKAGE_MAINTAINER "QUELK developers <quelk-developers@example.org>" CACHE STRING
  "Maintainer field of the Debian package")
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

# The package's README says how to run the samples with the installed programs; the
# source tree's README and the real-guest sample need scripts the package does not hold.
install(FILES docs/job-file.md DESTINATION ${VMT_DOC_INSTALL_DIR})
install(FILES packaging/copyright DESTINATION ${VMT_DOC_INSTALL_DIR})
install(FILES standins/client/README.md DESTINATION ${VMT_DOC_INSTALL_DIR} RENAME quelk-client.md)
install(FILES standins/vbox/FAULTS.md DESTINATION ${VMT_DOC_INSTALL_DIR} RENAME standin-faults.md)
install(DIRECTORY examples DESTINATION ${VMT_DOC_INSTALL_DIR} USE_SOURCE_PERMISSIONS
  PATTERN real_guest EXCLUDE PATTERN README.md EXCLUDE)

# Shell completion for both programs, where bash-completion and zsh look for it.
install(FILES packaging/completion/quelk-client.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quelk-client)
install(FILES packaging/completion/vmtender.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vmtender)
install(FILES packaging/completion/_quelk-client
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

# The package's changelog in Debian's form (CHANGELOG.md, shipped beside it, says what
# changed); its date comes from SOURCE_DATE_EPOCH when set, so a rebuild is the same.
string(TIMESTAMP vmt_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/compressed/changelog
  "vmtender (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}; CHANGELOG.md lists what changed.\n\n"
  " -- ${VMT_PACKAGE_MAINTAINER}  ${vmt_changelog_date}\n")
# Debian ships changelogs and man pages compressed (gzip -n: no name or time inside).
find_program(VMT_GZIP gzip REQUIRED)
set(vmt_compressed "")
foreach(doc ${CMAKE_BINARY_DIR}/compressed/changelog)
  get_filename_component(name ${doc} NAME)
  set(out ${CMAKE_BINARY_DIR}/compressed/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${VMT_GZIP} -9 -n -c ${doc} > ${out}
    DEPENDS ${doc} VERBATIM)
  list(APPEND vmt_compressed ${out})
endforeach()
add_custom_target(vmt_compressed_docs ALL DEPENDS ${vmt_compressed})
# The README, the samples' README and the man pages name the paths of the prefix they
# are installed to ("cmake --install --prefix /usr/local" as much as the package's /usr).
install(CODE "
  set(VMT_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(VMT_BINARY_DIR \"${CMAKE_BINARY_DIR}\")
  set(VMT_GZIP \"${VMT_GZIP}\")
  set(VMT_DOC_DIR \"${VMT_DOC_INSTALL_DIR}\")
  set(VMT_STANDIN_DIR \"${VMT_STANDIN_INSTALL_DIR}\")
  set(VMT_BIN_DIR \"${CMAKE_INSTALL_BINDIR}\")
  set(VMT_MAN_DIR \"${CMAKE_INSTALL_MANDIR}\")
  set(VMT_DATA_DIR \"${CMAKE_INSTALL_DATADIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/InstallDocs.cmake\")")
install(FILES ${CMAKE_BINARY_DIR}/compressed/changelog.gz CHANGELOG.md
  DESTINATION ${VMT_DOC_INSTALL_DIR})
# Static-PIE programs look to lintian like shared libraries that name no libraries: they
# are meant to need none.
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME vmtender)

set(CPACK_PACKAGE_NAME vmtender)
set(CPACK_PACKAGE_VENDOR "QUELK")
set(CPACK_PACKAGE_CONTACT "${VMT_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "vmtender runs one job of the QUELK volunteer-computing client inside a\n"
  "VirtualBox virtual machine. The package also holds quelk-client, a stand-in\n"
  "for the QUELK client to try a VM job by hand, and a VirtualBox stand-in in\n"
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
