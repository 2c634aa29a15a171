# vmtender's own cost over a long supervised run against the stand-ins.
if(TARGET vmtender AND TARGET quelk-client AND TARGET vbox_manage AND TARGET vmt_client_standin)
  vmt_bench(driver_supervision_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_supervision.cpp
    DEPS vmt_client_standin)
  if(TARGET driver_supervision_bench)
    add_dependencies(driver_supervision_bench vmtender quelk-client vbox_manage vbox_headless)
  endif()
endif()
