# The process stat line parser and the bounded text helpers.
vmt_fuzzer(support_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/support_text.cpp DEPS vmt_support)
