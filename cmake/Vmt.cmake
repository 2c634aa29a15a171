# Common flags and small helpers shared by every directory.

add_library(vmt_flags INTERFACE)
configure_file(${CMAKE_SOURCE_DIR}/cmake/vmt_version.h.in ${CMAKE_BINARY_DIR}/generated/vmt_version.h @ONLY)
target_include_directories(vmt_flags INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_compile_options(vmt_flags INTERFACE -Wall -Wextra)
if(VMT_WERROR)
  target_compile_options(vmt_flags INTERFACE -Werror)
endif()
target_compile_definitions(vmt_flags INTERFACE _GNU_SOURCE)

# More warnings for the product itself (the libraries under src/ and vmtender)
# than for tests, stand-ins and benchmarks: formats that are not literals
# (printf formats are everywhere here), names that shadow others, C-style
# casts, and classes with virtual functions but no virtual destructor.
set(VMT_PRODUCT_DIR ${CMAKE_SOURCE_DIR}/src)
set(VMT_PRODUCT_WARNINGS
  $<$<COMPILE_LANGUAGE:CXX>:-Wformat=2 -Wshadow -Wnon-virtual-dtor -Wold-style-cast>)
find_package(Threads REQUIRED)
target_link_libraries(vmt_flags INTERFACE Threads::Threads)

# Everything linked in, glibc too, as a static PIE: no library version of the build
# host is needed where it runs, and the runtime's exported names keep their dynamic symbols.
if(VMT_PORTABLE)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fPIE)
  add_link_options(-static-pie)
endif()

if(VMT_SANITIZE)
  add_compile_options(-fsanitize=${VMT_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VMT_SANITIZE})
endif()
if(VMT_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# vmt_library(NAME SOURCES... DEPS ...); the product's libraries (under src/)
# get VMT_PRODUCT_WARNINGS.
function(vmt_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC vmt_flags ${A_DEPS})
  cmake_path(IS_PREFIX VMT_PRODUCT_DIR "${CMAKE_CURRENT_SOURCE_DIR}" in_product)
  if(in_product)
    target_compile_options(${name} PRIVATE ${VMT_PRODUCT_WARNINGS})
  endif()
endfunction()

# vmt_test(NAME SOURCES... DEPS ... [LABELS ...] [TIMEOUT S] [RESOURCE_LOCK L]): a GoogleTest
# binary registered with CTest; tests that share a resource lock run one at a time.
function(vmt_test name)
  cmake_parse_arguments(A "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT VMT_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE vmt_flags ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VMT_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VMT_BINARY_DIR="${CMAKE_BINARY_DIR}"
    VMT_STANDIN_BIN="${VMT_STANDIN_BIN}" VMT_BIN="${VMT_BIN}")
  set(props ENVIRONMENT "VMT_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_TIMEOUT)
    list(APPEND props TIMEOUT ${A_TIMEOUT})
  endif()
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${props})
endfunction()

# vmt_fuzzer(NAME SOURCE DEPS ...): a libFuzzer target; its seeds live in fuzz/corpus/NAME.
function(vmt_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VMT_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE vmt_flags ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# vmt_bench(NAME SOURCES... DEPS ...): a Google Benchmark program.
function(vmt_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VMT_BUILD_BENCH)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE vmt_flags ${A_DEPS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE VMT_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VMT_STANDIN_BIN="${VMT_STANDIN_BIN}" VMT_BIN="${VMT_BIN}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
