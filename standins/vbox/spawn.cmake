# Starting helper programs: shared by the stand-in's VM process and quelk-client, so
# either directory may define it first.
if(NOT TARGET vbox_spawn)
  add_library(vbox_spawn STATIC ${CMAKE_CURRENT_LIST_DIR}/spawn_program.cpp)
  target_link_libraries(vbox_spawn PUBLIC vmt_flags)
  target_include_directories(vbox_spawn PUBLIC ${CMAKE_CURRENT_LIST_DIR})
endif()
