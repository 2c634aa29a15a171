# Runs at install time ("cmake --install", cpack): the docs that name installed paths are
# written for the prefix being installed to, which only then is known. The source texts
# name the package's layout under /usr.
foreach(var VMT_SOURCE_DIR VMT_BINARY_DIR VMT_GZIP VMT_DOC_DIR VMT_STANDIN_DIR VMT_BIN_DIR
    VMT_MAN_DIR VMT_DATA_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "InstallDocs.cmake: ${var} is not set")
  endif()
endforeach()
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(work "${VMT_BINARY_DIR}/prefixed-docs")
file(MAKE_DIRECTORY "${work}")

# The same text with the package's paths turned into this install's.
function(vmt_prefixed source out)
  file(READ "${source}" text)
  string(REPLACE "/usr/lib/vmtender/standin" "${prefix}/${VMT_STANDIN_DIR}" text "${text}")
  string(REPLACE "/usr/share/doc/vmtender" "${prefix}/${VMT_DOC_DIR}" text "${text}")
  string(REPLACE "/usr/bin/" "${prefix}/${VMT_BIN_DIR}/" text "${text}")
  foreach(shell bash zsh)
    string(REPLACE "/usr/share/${shell}" "${prefix}/${VMT_DATA_DIR}/${shell}" text "${text}")
  endforeach()
  file(WRITE "${out}" "${text}")
endfunction()

vmt_prefixed("${VMT_SOURCE_DIR}/packaging/README.md" "${work}/README.md")
vmt_prefixed("${VMT_SOURCE_DIR}/packaging/examples-README.md" "${work}/examples-README.md")
file(INSTALL "${work}/README.md" DESTINATION "${prefix}/${VMT_DOC_DIR}")
file(INSTALL "${work}/examples-README.md" DESTINATION "${prefix}/${VMT_DOC_DIR}/examples"
  RENAME README.md)
# Man pages go compressed, as Debian ships them (gzip -n: no name or time inside).
foreach(page vmtender.1 quelk-client.1)
  vmt_prefixed("${VMT_SOURCE_DIR}/docs/${page}" "${work}/${page}")
  execute_process(COMMAND "${VMT_GZIP}" -9 -n -c "${work}/${page}"
    OUTPUT_FILE "${work}/${page}.gz" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${page}: ${failed}")
  endif()
  file(INSTALL "${work}/${page}.gz" DESTINATION "${prefix}/${VMT_MAN_DIR}/man1")
endforeach()
