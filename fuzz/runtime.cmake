# The init data reader and the timer thread's handling of client messages.
foreach(target init_data messages)
  vmt_fuzzer(runtime_${target} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/runtime_${target}.cpp DEPS vmt_runtime)
endforeach()
