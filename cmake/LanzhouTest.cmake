# lanzhou_add_test(NAME name SOURCES a.cc ... LIBS lib ... [LABELS l ...] [RESOURCE_LOCK r ...]
#                  [FIXTURES_REQUIRED f ...])
# Builds one GoogleTest program and registers its cases with CTest. Tests that share a
# process-wide resource (the program's single-instance name, say) name it in RESOURCE_LOCK
# so that ctest -j never runs two of them at once; FIXTURES_REQUIRED names CTest fixtures
# (tests that make what every case needs, run once before them).
function(lanzhou_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;FIXTURES_REQUIRED" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  set(extra_properties)
  if(T_RESOURCE_LOCK)
    list(APPEND extra_properties RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_FIXTURES_REQUIRED)
    list(APPEND extra_properties FIXTURES_REQUIRED "${T_FIXTURES_REQUIRED}")
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 600 ${extra_properties}
               ENVIRONMENT "LANZHOU_SOURCE_DIR=${CMAKE_SOURCE_DIR};LANZHOU_BINARY_DIR=${CMAKE_BINARY_DIR};QT_QPA_PLATFORM=offscreen")
endfunction()

# lanzhou_needs_middleware(target)
# For a test or benchmark that runs the real libCLIENT.so against a real lanzhou-middleware:
# both are built before it.
function(lanzhou_needs_middleware target)
  add_dependencies(${target} lz_client lanzhou-middleware)
endfunction()
