# One static library per module under src/, one test binary per module under tests/.

# tessellor_module(<name> SOURCES ... DEPS ...): the static library tessellor_<name>.
function(tessellor_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tessellor_${name} STATIC ${M_SOURCES})
  target_include_directories(tessellor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tessellor_${name} PUBLIC ${M_DEPS})
endfunction()

# tessellor_test(<name> SOURCES ... DEPS ... [LABELS ...] [PROPERTIES ...]): a GoogleTest binary
# registered with CTest as one test.
function(tessellor_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND test_${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "TESSELLOR_BIN=$<TARGET_FILE:tessellor>;TESSELLOR_TESTDATA=${PROJECT_SOURCE_DIR}/tests/testdata"
    TIMEOUT 300)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${T_PROPERTIES})
  endif()
endfunction()
