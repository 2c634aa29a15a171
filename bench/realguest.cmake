# A real Linux guest under QEMU through the stand-in: boot, save state, snapshot, idle cost.
vmt_bench(realguest_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/realguest_bench.cpp DEPS vmt_support)
