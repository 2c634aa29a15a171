# Channel round trip, the timer thread's idle cost, and the init data reader.
vmt_bench(runtime_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_bench.cpp DEPS vmt_runtime)
