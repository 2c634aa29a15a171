# Per-poll cost of the VM log refresh with a small and a large VM log.
vmt_bench(vmcontrol_logs_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/vmcontrol_logs_bench.cpp DEPS vmt_vmcontrol)
