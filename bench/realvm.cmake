# The host's cost of supervising a real running machine (VirtualBox that runs
# machines, VMT_REAL_VM), vmtender beside a plain showvminfo loop. A plain program:
# one fixed stretch of real time is the measurement.
if(VMT_BUILD_BENCH AND TARGET vmtender AND TARGET quelk-client)
  add_executable(realvm_supervision_bench ${CMAKE_CURRENT_LIST_DIR}/realvm_supervision.cpp)
  target_link_libraries(realvm_supervision_bench PRIVATE vmt_flags)
  target_compile_definitions(realvm_supervision_bench PRIVATE VMT_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VMT_STANDIN_BIN="${VMT_STANDIN_BIN}" VMT_BIN="${VMT_BIN}")
  set_target_properties(realvm_supervision_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY
    ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(realvm_supervision_bench vmtender quelk-client)
endif()
