# vmtender's own cost over a supervised run against the stand-ins, beside the
# plain floor of the same fixed work.
if(TARGET vmtender AND TARGET quelk-client AND TARGET vbox_manage AND TARGET vmt_client_standin)
  if(VMT_BUILD_BENCH)
    add_executable(supervision_floor ${CMAKE_CURRENT_LIST_DIR}/supervision_floor.cpp)
    target_link_libraries(supervision_floor PRIVATE vmt_flags)
    set_target_properties(supervision_floor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VMT_BIN})
  endif()
  vmt_bench(driver_supervision_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_supervision.cpp
    DEPS vmt_client_standin vmt_vmcontrol)
  if(TARGET driver_supervision_bench)
    add_dependencies(driver_supervision_bench vmtender quelk-client vbox_manage vbox_headless
      supervision_floor)
  endif()
endif()
