# What a machine's disk holds: shared by the stand-in's VM process and
# quelk-client's job checker, so either directory may define it first.
if(NOT TARGET vbox_disk_kind)
  add_library(vbox_disk_kind STATIC ${CMAKE_CURRENT_LIST_DIR}/disk_kind.cpp)
  target_link_libraries(vbox_disk_kind PUBLIC vmt_flags)
  target_include_directories(vbox_disk_kind PUBLIC ${CMAKE_CURRENT_LIST_DIR})
endif()
