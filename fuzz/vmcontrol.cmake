# Parsers of VBoxManage output in the command runner and the registration
# checks, and the command builder.
foreach(target result_code command uuid)
  vmt_fuzzer(vmcontrol_${target} SOURCES ${CMAKE_CURRENT_LIST_DIR}/vmcontrol_${target}.cpp
    DEPS vmt_vmcontrol)
endforeach()
