# Helpers that every folder uses to add its tests, benchmarks and fuzz targets.
#
#   kw_add_gtest(NAME n LABEL folder SOURCES ... LIBS ... [TIMEOUT s] [ENV K=V ...])
#       GoogleTest executable with the project's test main (private XDG folders, offscreen Qt).
#       Left out when GoogleTest is not installed.
#   kw_add_qtest(NAME n LABEL folder SOURCES ... LIBS ... [TIMEOUT s])
#       Qt Test executable for windows; the source ends with KW_QTEST_MAIN(TestClass). Left out
#       when it links GoogleTest and GoogleTest is not installed.
#   kw_add_bench(NAME n SOURCES ... LIBS ... [ARGS ...])
#       Benchmark: `make bench` runs it at full size (label bench); `make test` runs it once at a
#       small size with KW_BENCH_QUICK=1 (label bench-smoke) so that it keeps working.
#   kw_add_fuzz(NAME n SOURCES ... LIBS ... [SEEDS dir ...])
#       libFuzzer target, built only with -DKW_FUZZ=ON; runs for $KW_FUZZ_SECONDS over its seeds.
#       With $KW_FUZZ_SEED and $KW_FUZZ_RUNS set (make test's smoke run) the run is repeatable: a
#       fixed seed, a bounded number of inputs, the seeds (every input that once failed among them)
#       and a fresh working corpus; unset, the search is random and as long as the time allows.

set(KW_TEST_ENV
  "QT_QPA_PLATFORM=offscreen"
  "KW_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "KW_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}"
  "KW_PYTHON=/usr/bin/python3"
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

function(kw_add_gtest)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(KW_FUZZ OR NOT TARGET kwtestmain)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kwtestmain GTest::gtest GTest::gmock)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${KW_TEST_ENV};${T_ENV}")
endfunction()

function(kw_add_qtest)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(KW_FUZZ)
    return()
  endif()
  foreach(lib ${T_LIBS})
    if(lib MATCHES "^GTest::" AND NOT TARGET ${lib})
      return()
    endif()
  endforeach()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kwtestsupport Qt6::Test Qt6::Widgets)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "${KW_TEST_ENV};${T_ENV}")
endfunction()

function(kw_add_bench)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;ARGS" ${ARGN})
  if(KW_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kwtestsupport)
  if(TARGET benchmark::benchmark)
    target_link_libraries(${T_NAME} PRIVATE benchmark::benchmark)
  endif()
  if(KW_SANITIZE)
    add_test(NAME ${T_NAME}_smoke COMMAND ${T_NAME} ${T_ARGS})
    set_tests_properties(${T_NAME}_smoke PROPERTIES LABELS "bench-smoke" TIMEOUT 600
      ENVIRONMENT "${KW_TEST_ENV};KW_BENCH_QUICK=1")
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS})
    set_tests_properties(${T_NAME} PROPERTIES LABELS "bench" RUN_SERIAL TRUE
      ENVIRONMENT "${KW_TEST_ENV}")
  endif()
endfunction()

function(kw_add_fuzz)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;SEEDS" ${ARGN})
  if(NOT KW_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  target_link_options(${T_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${T_NAME})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}.corpus)
  add_test(NAME ${T_NAME}
    COMMAND sh -c "if [ -n \"\${KW_FUZZ_SEED:-}\" ]; then rm -rf '${work}'; fi; mkdir -p '${work}' && exec \"$0\" -seed=\${KW_FUZZ_SEED:-0} -runs=\${KW_FUZZ_RUNS:--1} -max_total_time=\${KW_FUZZ_SECONDS:-20} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 '${work}' \"$@\""
            $<TARGET_FILE:${T_NAME}> ${T_SEEDS})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "fuzz" TIMEOUT 0
    ENVIRONMENT "${KW_TEST_ENV}")
endfunction()

#   kw_folder_library(NAME lib LABEL label [LIBS ...] [TEST_LIBS ...])
#       The usual folder: a static library of the folder's *.cpp, one GoogleTest program for each
#       tests/*Tests.cpp (every other tests/*.cpp is compiled into each of them), and the tools/,
#       fuzz/ and qtests/ sub-folders when they have a CMakeLists.txt.
function(kw_folder_library)
  cmake_parse_arguments(F "" "NAME;LABEL" "LIBS;TEST_LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_library(${F_NAME} STATIC ${srcs})
  target_include_directories(${F_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${F_NAME} PUBLIC ${F_LIBS})
  file(GLOB all_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  set(mains "")
  set(support "")
  foreach(t ${all_tests})
    if(t MATCHES "Tests\\.cpp$")
      list(APPEND mains ${t})
    else()
      list(APPEND support ${t})
    endif()
  endforeach()
  foreach(t ${mains})
    get_filename_component(n ${t} NAME_WE)
    kw_add_gtest(NAME ${F_LABEL}_${n} LABEL ${F_LABEL} SOURCES ${t} ${support} LIBS ${F_NAME} ${F_TEST_LIBS})
  endforeach()
  foreach(sub tools fuzz qtests)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt)
      add_subdirectory(${sub})
    endif()
  endforeach()
endfunction()
