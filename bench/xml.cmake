# XML reader throughput over an init-data-sized document, from memory and a FILE.
vmt_bench(xml_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xml_bench.cpp DEPS vmt_xml)
