# Cost of one VBoxManage invocation against popen() and a bare posix_spawn.
vmt_bench(vmcontrol_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vmcontrol_bench.cpp
  DEPS vmt_vmcontrol)
