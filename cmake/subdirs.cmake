# add_all_subdirectories(): adds every direct sub-folder that holds a CMakeLists.txt, in name order.
function(add_all_subdirectories)
  file(GLOB children RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(dir "${child}" DIRECTORY)
    add_subdirectory("${dir}")
  endforeach()
endfunction()

# How a test uses the machine, for the scheduling of scripts/test. A test that uses the CPU holds
# one of the run's "cpu" slots (RESOURCE_GROUPS; scripts/test gives as many as it has jobs). A test
# that mostly waits (timers, sockets, child processes, the console under Xvfb) holds none and runs
# beside them; such tests are the long ones, so they start first (COST). ctest without a resource
# file ignores the slots.
set(KOVRA_CPU_TEST_PROPERTIES RESOURCE_GROUPS "cpu:1")
set(KOVRA_WAITING_TEST_PROPERTIES COST 1000)

# kovra_cpu_tests(<tests...>) and kovra_waiting_tests(<tests...>): tests of add_test, as above.
function(kovra_cpu_tests)
  set_tests_properties(${ARGN} PROPERTIES ${KOVRA_CPU_TEST_PROPERTIES})
endfunction()
function(kovra_waiting_tests)
  set_tests_properties(${ARGN} PROPERTIES ${KOVRA_WAITING_TEST_PROPERTIES})
endfunction()

# kovra_unit_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [WAITS]): one
# GoogleTest program, registered with CTest; WAITS when its tests mostly wait (see above).
# Built as a unity build: up to eight of its files in one translation unit, which parses the heavy
# headers once for all eight, so names at file scope must not clash between the files of a program.
# GoogleTest, nlohmann/json and the common standard headers come from the suite's shared
# precompiled header (kovra_test_pch in tests/unit).
function(kovra_unit_test name)
  cmake_parse_arguments(T "WAITS" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(TARGET kovra_test_pch)
    target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(${name} REUSE_FROM kovra_test_pch)
  endif()
  if(T_WAITS)
    set(properties ${KOVRA_WAITING_TEST_PROPERTIES})
  else()
    set(properties ${KOVRA_CPU_TEST_PROPERTIES})
  endif()
  # (An empty value would vanish from the list and leave its name without one.)
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${properties})
endfunction()
