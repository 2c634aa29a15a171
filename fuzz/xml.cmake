# The tag scan and typed readers, and the host, preferences and proxy parsers.
foreach(target reader host_info global_prefs proxy_info)
  vmt_fuzzer(xml_${target} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xml_${target}.cpp DEPS vmt_xml)
endforeach()
