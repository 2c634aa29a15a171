# Process-table scan against ps, and MD5 throughput.
vmt_bench(support_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/support_bench.cpp DEPS vmt_support)
