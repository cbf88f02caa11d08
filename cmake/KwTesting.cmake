include(${CMAKE_CURRENT_LIST_DIR}/KwPch.cmake)

# Helpers that every folder uses to add its tests, benchmarks and fuzz targets.
#
#   kw_add_gtest(NAME n LABEL folder SOURCES ... LIBS ... [TIMEOUT s] [ENV K=V ...])
#       GoogleTest executable with the project's test main (private XDG folders, offscreen Qt).
#       Left out when GoogleTest is not installed. Labelled peer as well when n is in KW_PEER_TESTS.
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

# Tests that spend their time on peers (office suites, Python readers, name and mail servers,
# delivery agents) carry the label peer besides their folder's, so that `ctest -LE peer` is a quick
# loop over the rest; make test runs them all.
set(KW_PEER_TESTS
  spreadsheet_XLSWriterTests spreadsheet_CorpusRoundTripTests spreadsheet_CorpusTests
  spreadsheet_ValidationTests spreadsheet_DrawingTests spreadsheet_FormulaPeerTests
  spreadsheet_PeersTests spreadsheet_ReaderTests
  email_EmailServerTests email_DeliveryTests email_SmtpTests email_SocketTests email_DnsTests
  email_PostfixTests email_ctMIMETests
  mailer_CampSaveQTests mailer_SmtpQTests mailer_QmDataTests mailer_AddrQTests mailer_FilterQTests
  mailer_QmScanTests mailer_MainQTests mailer_OutlQTests mailer_NameQTests mailer_ImportQTests
  mailer_AdBkQTests mailer_MailSetupQTests
  platform_MailStoreTests platform_SubmitTests platform_AddrBookTests platform_DeliveredMaildirTests)

# The labels of test `name`: its folder's, and peer when it is one of KW_PEER_TESTS.
function(kw_test_labels name label out)
  set_property(GLOBAL APPEND PROPERTY KW_TESTS_MADE ${name})
  if(name IN_LIST KW_PEER_TESTS)
    set(${out} "${label};peer" PARENT_SCOPE)
  else()
    set(${out} "${label}" PARENT_SCOPE)
  endif()
endfunction()

# Called once every folder has added its tests: a name in KW_PEER_TESTS that no folder made (a test
# renamed or gone) is reported, so that the quick loop does not silently take a peer test in.
function(kw_check_peer_tests)
  if(KW_FUZZ OR NOT TARGET kwtestmain)
    return()
  endif()
  get_property(made GLOBAL PROPERTY KW_TESTS_MADE)
  foreach(t ${KW_PEER_TESTS})
    if(NOT t IN_LIST made)
      message(WARNING "KW_PEER_TESTS names ${t}, which is no test of this build")
    endif()
  endforeach()
endfunction()

# intercept_tls_get_addr=0: the leak checker's own record of dynamic TLS blocks guesses a block's
# bounds from the bytes before it when the block starts 16 bytes into a page, reads garbage there
# on this C library and crashes at exit, depending only on where the heap happened to put the
# block. Without it those blocks are found as the heap memory they are, through each thread's
# TLS.
set(KW_TEST_ENV
  "QT_QPA_PLATFORM=offscreen"
  "KW_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "KW_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}"
  "KW_PYTHON=/usr/bin/python3"
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0"
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# The ctest entry of test program `name`: run as built, with the folder's labels, the test
# environment and its extra variables `env`, and a limit of `timeout` seconds (600 when empty).
function(kw_register_test name label timeout env)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT timeout)
    set(timeout 600)
  endif()
  kw_test_labels(${name} ${label} labels)
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
    ENVIRONMENT "${KW_TEST_ENV};${env}")
endfunction()

# The test main (kwtestmain, platform/testing) is linked by name: folders added before it, such
# as platform/base whose library it links, have their tests too.
function(kw_add_gtest)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(KW_FUZZ OR NOT TARGET GTest::gtest OR NOT TARGET GTest::gmock)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kwtestmain GTest::gtest GTest::gmock)
  kw_use_pch(${T_NAME} KIND gtest)
  kw_register_test(${T_NAME} "${T_LABEL}" "${T_TIMEOUT}" "${T_ENV}")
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
  if("GTest::gtest" IN_LIST T_LIBS)
    kw_use_pch(${T_NAME} KIND qtest GTEST)
  else()
    kw_use_pch(${T_NAME} KIND qtest)
  endif()
  kw_register_test(${T_NAME} "${T_LABEL}" "${T_TIMEOUT}" "${T_ENV}")
endfunction()

function(kw_add_bench)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;ARGS" ${ARGN})
  if(KW_FUZZ)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kwtestsupport)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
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

#   kw_folder_library(NAME lib LABEL label [SOURCES ...] [LIBS ...] [TEST_LIBS ...])
#       The usual folder: a static library of the folder's *.cpp (of SOURCES, when given, for a
#       folder that builds more than one library), one GoogleTest program for each
#       tests/*Tests.cpp, and the tools/, fuzz/ and qtests/ sub-folders when they have a
#       CMakeLists.txt. Every other tests/*.cpp (the folder's test support) is compiled once, into
#       the static library lib_testsupport, which each test program links; the folder's tests/ is
#       on its include path. Other folders' tests and benchmarks link it too; it is built only for
#       what links it.
function(kw_folder_library)
  cmake_parse_arguments(F "" "NAME;LABEL" "SOURCES;LIBS;TEST_LIBS" ${ARGN})
  if(F_SOURCES)
    set(srcs ${F_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  add_library(${F_NAME} STATIC ${srcs})
  target_include_directories(${F_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${F_NAME} PUBLIC ${F_LIBS})
  if("Qt6::Widgets" IN_LIST F_LIBS)
    kw_use_pch(${F_NAME} KIND widgets)
  endif()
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
  set(test_libs ${F_NAME} ${F_TEST_LIBS})
  if(support AND NOT KW_FUZZ)
    add_library(${F_NAME}_testsupport STATIC EXCLUDE_FROM_ALL ${support})
    target_include_directories(${F_NAME}_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${F_NAME}_testsupport PUBLIC ${F_NAME} ${F_TEST_LIBS} kwtestsupport)
    if(TARGET GTest::gtest)
      target_link_libraries(${F_NAME}_testsupport PUBLIC GTest::gtest)
    endif()
    list(APPEND test_libs ${F_NAME}_testsupport)
  endif()
  foreach(t ${mains})
    get_filename_component(n ${t} NAME_WE)
    kw_add_gtest(NAME ${F_LABEL}_${n} LABEL ${F_LABEL} SOURCES ${t} LIBS ${test_libs})
  endforeach()
  foreach(sub tools fuzz qtests)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt)
      add_subdirectory(${sub})
    endif()
  endforeach()
endfunction()
