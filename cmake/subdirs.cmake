# add_all_subdirectories(): adds every direct sub-folder that holds a CMakeLists.txt, in name order.
function(add_all_subdirectories)
  file(GLOB children RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(dir "${child}" DIRECTORY)
    add_subdirectory("${dir}")
  endforeach()
endfunction()

# kovra_unit_test(<name> SOURCES <files...> LIBS <targets...>): one GoogleTest program, registered with CTest.
# Built as a unity build: up to eight of its files in one translation unit, which parses the heavy
# headers once for all eight, so names at file scope must not clash between the files of a program.
# GoogleTest, nlohmann/json and the common standard headers come from the suite's shared
# precompiled header (kovra_test_pch in tests/unit).
function(kovra_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(TARGET kovra_test_pch)
    target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(${name} REUSE_FROM kovra_test_pch)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${T_LABELS}")
endfunction()
