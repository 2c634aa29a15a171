# Parsers of VBoxManage output and of the VM log used by run control, snapshots,
# queries and the log tests.
foreach(target showvminfo statistics hostinfo snapshot_list vm_log)
  vmt_fuzzer(vmcontrol_b_${target} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vmcontrol_b_${target}.cpp
    DEPS vmt_vmcontrol)
endforeach()
