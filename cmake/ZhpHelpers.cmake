# Small helpers shared by every library, test and benchmark folder.

# Whether the folder <folder> under src/ (and its tests and benchmarks) is part of this build.
function(zhp_lib_enabled folder out)
  if(ZHP_LIBS STREQUAL "" OR folder IN_LIST ZHP_ENABLED_FOLDERS)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# zhp_fuzz_uninstrumented(target ...): in the fuzz build, these targets' own objects are compiled
# without the coverage hooks and sanitizers (they still link with instrumented ones). For code that
# is not ours to fuzz (the framework, generated protocol code): the fuzz programs fuzz our readers,
# and the instrumentation doubles to quadruples these objects' compile time, which a two-core
# machine's first build feels most.
function(zhp_fuzz_uninstrumented)
  if(NOT ZHP_FUZZ)
    return()
  endif()
  foreach(target ${ARGN})
    get_target_property(options ${target} COMPILE_OPTIONS)
    list(FILTER options EXCLUDE REGEX "^-fsanitize|^-fno-sanitize|^-g$")
    set_property(TARGET ${target} PROPERTY COMPILE_OPTIONS ${options})
  endforeach()
endfunction()

# zhp_needs(target ...): the calling folder builds on these targets. In a full build (ZHP_LIBS empty)
# a missing one is a configure error naming it, so that nothing (the program above all) drops out of
# the build with the rest green; in a partial build the folder is left out. A macro, so that its
# return() leaves the calling folder.
macro(zhp_needs)
  set(zhp_needs_missing "")
  foreach(zhp_needs_target ${ARGN})
    if(NOT TARGET ${zhp_needs_target})
      list(APPEND zhp_needs_missing ${zhp_needs_target})
    endif()
  endforeach()
  if(zhp_needs_missing)
    if(ZHP_LIBS STREQUAL "")
      string(REPLACE ";" ", " zhp_needs_missing "${zhp_needs_missing}")
      file(RELATIVE_PATH zhp_needs_folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
      message(FATAL_ERROR "${zhp_needs_folder} needs the target(s) ${zhp_needs_missing}, which this full build "
        "did not make")
    endif()
    return()
  endif()
endmacro()

# Warnings for our own code only (generated code gets its own flags).
function(zhp_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# zhp_library(name SOURCES ... LINK ... PRIVATE_LINK ...): one library per folder, public headers in
# include/. Links to our own libraries must be allowed by the dependency graph (cmake/ZhpGraph.cmake).
function(zhp_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;PRIVATE_LINK" ${ARGN})
  zhp_graph_check(${name} ${ARG_LINK} ${ARG_PRIVATE_LINK})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_LINK} PRIVATE ${ARG_PRIVATE_LINK})
  zhp_warnings(${name})
  # Most of a source's compile time goes on the headers it parses (the framework, gRPC, protobuf, the
  # C++ library), so a library compiles in batches of sources, each batch one translation unit: a
  # fresh build takes about a third of the time for our libraries. C sources (quick, and private by
  # file) and a source that must set macros before its first header (SKIP_UNITY_BUILD_INCLUSION in
  # its folder) stay alone.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # A batch includes its sources, so GCC takes an anonymous type in a class of one for a header's.
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
  foreach(source ${ARG_SOURCES})
    if(source MATCHES "\\.c$")
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# zhp_tests(prefix LINK ...): one GoogleTest executable per *_test.cpp in the calling
# folder, so a broken file in one suite never stops the others from building.
# zhp_tsan_suppressions(target): in ThreadSanitizer builds, links the suppressions of reports from
# inside the uninstrumented system libraries into a test program or test peer.
function(zhp_tsan_suppressions target)
  if(ZHP_TSAN)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/tsan_suppressions.cpp)
  endif()
endfunction()

# Called at the end of a peer-test folder: each of its tests learns its own TIMEOUT
# (ZHP_TEST_TIMEOUT), which the test kit's set-up steps may use up to (a window manager, a tray),
# and within which it takes a measurement the machine disturbed again.
function(zhp_peer_test_timeouts)
  get_directory_property(names TESTS)
  foreach(name IN LISTS names)
    get_test_property(${name} TIMEOUT seconds)
    if(seconds)
      set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ZHP_TEST_TIMEOUT=${seconds})
    endif()
  endforeach()
endfunction()

function(zhp_tests prefix)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(stem ${src} NAME_WE)
    set(target ${prefix}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LINK} zhp_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    zhp_warnings(${target})
    target_compile_definitions(${target} PRIVATE
      ZHP_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZHP_BINARY_DIR="${CMAKE_BINARY_DIR}")
    zhp_tsan_suppressions(${target})
    # One variable only: gtest_discover_tests flattens a list of ENVIRONMENT entries.
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "ZHP_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endfunction()

# zhp_xvfb_suites(prefix LINK ...): one program per xvfb/*_test.cpp, for suites that need a display
# (message boxes, hover, a real drag), each run as a whole on an Xvfb display of its own (xvfb_suite.py: xvfb-run -a gave
# suites started together the same display). Without Xvfb every case skips (no display): the entry shows as skipped.
function(zhp_xvfb_suites prefix)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  find_program(XVFB_SERVER Xvfb)
  file(GLOB suites CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/xvfb/*_test.cpp)
  foreach(src IN LISTS suites)
    get_filename_component(stem ${src} NAME_WE)
    set(target ${prefix}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LINK} zhp_test_support GTest::gtest GTest::gtest_main Threads::Threads)
    zhp_warnings(${target})
    zhp_tsan_suppressions(${target})
    if(XVFB_SERVER)
      add_test(NAME ${target} COMMAND ${ZHP_SUITE_STATUS} /usr/bin/python3 ${ZHP_XVFB_SUITE} 1280x1024x24
                                      $<TARGET_FILE:${target}>)
    else()
      add_test(NAME ${target} COMMAND ${ZHP_SUITE_STATUS} $<TARGET_FILE:${target}>)
    endif()
    set_tests_properties(${target} PROPERTIES SKIP_RETURN_CODE 77)
    if(ZHP_ASAN_UBSAN)
      # The X client libraries keep allocations to the end and are unloaded before the leak check
      # could name them; the headless suites keep leak checking.
      set_tests_properties(${target} PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
    endif()
  endforeach()
endfunction()

# zhp_benchmarks(prefix LINK ...): one Google Benchmark program per *_bench.cpp.
function(zhp_benchmarks prefix)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  foreach(src IN LISTS benches)
    get_filename_component(stem ${src} NAME_WE)
    set(target bench_${prefix}_${stem})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${ARG_LINK} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
    zhp_warnings(${target})
  endforeach()
endfunction()

# zhp_fuzz_test(NAME name TIMEOUT seconds COMMAND script args...): a bounded libFuzzer run whose
# script builds its target with clang in a build of its own beside the main build, inside the test
# (zhp_fuzz_target below builds it once, in the build, and is the one to use). Sanitizer
# builds add none (their compiler flags do not mix with the fuzz build's). Without clang the test
# is still there and skips saying why, and configure warns once: a build that CI runs (where a skip
# fails the run) cannot lose its fuzz tests without a word.
function(zhp_fuzz_test)
  cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "COMMAND" ${ARGN})
  if(ZHP_FUZZ OR ZHP_ASAN_UBSAN OR ZHP_TSAN)
    return()
  endif()
  zhp_fuzz_clang(clang_found)
  if(clang_found)
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_COMMAND})
  else()
    zhp_fuzz_skip(${ARG_NAME})
  endif()
  # The first run compiles its libraries with three jobs: ctest is told, so that the tests beside
  # it keep their processors.
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS fuzz PROCESSORS 3)
endfunction()

# zhp_fuzz_target(NAME <test name> TARGET <program> SOURCES <file>... [LINK <target>...]
#                 [INCLUDES <dir>...] [MAX_LEN <bytes>] [SECONDS <n>] [INPUT_SECONDS <n>]
#                 [ENVIRONMENT <VAR=value>...]):
# a libFuzzer program over a reader of outside input and the bounded test that runs it.
# The program is built once, with everything it links, in the clang build beside the main build
# (build/fuzz, ZHP_FUZZ=ON), which the main build makes as its target zhp_fuzz (zhp_fuzz_programs
# below); the test only runs it: its seeds (written by the program when ZHP_FUZZ_WRITE_SEEDS names a
# folder), then SECONDS (20) of fuzzing with inputs up to MAX_LEN (4096) bytes, with ENVIRONMENT.
# One input may take INPUT_SECONDS (10) before libFuzzer calls it a hang: more for a program whose
# inputs stand for files at a bound of megabytes, which the sanitizers read in seconds.
# Sanitizer builds add neither (their compiler flags do not mix with the fuzz build's). Without
# clang the test is still there and skips saying why, and configure warns once: a build that CI runs
# (where a skip fails the run) cannot lose its fuzz tests without a word.
set(ZHP_FUZZ_BUILD_DIR ${CMAKE_BINARY_DIR}/fuzz CACHE INTERNAL "The clang build of the fuzz programs")
function(zhp_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME;TARGET;MAX_LEN;SECONDS;INPUT_SECONDS" "SOURCES;LINK;INCLUDES;ENVIRONMENT"
                        ${ARGN})
  if(NOT ARG_INPUT_SECONDS)
    set(ARG_INPUT_SECONDS 10)
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  if(ZHP_FUZZ)
    add_executable(${ARG_TARGET} ${ARG_SOURCES})
    target_link_libraries(${ARG_TARGET} PRIVATE ${ARG_LINK})
    target_include_directories(${ARG_TARGET} PRIVATE ${ARG_INCLUDES})
    target_link_options(${ARG_TARGET} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${ARG_TARGET} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    zhp_warnings(${ARG_TARGET})
    return()
  endif()
  if(ZHP_ASAN_UBSAN OR ZHP_TSAN)
    return()
  endif()
  zhp_fuzz_clang(clang_found)
  if(clang_found)
    set_property(GLOBAL APPEND PROPERTY ZHP_FUZZ_TARGETS ${ARG_TARGET})
    add_test(NAME ${ARG_NAME} COMMAND ${CMAKE_SOURCE_DIR}/tests/support/fuzz/run-fuzz
             ${ZHP_FUZZ_BUILD_DIR}/bin/${ARG_TARGET} ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET} ${ARG_SECONDS}
             ${ARG_MAX_LEN} -timeout=${ARG_INPUT_SECONDS})
    if(ARG_ENVIRONMENT)
      set_tests_properties(${ARG_NAME} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
  else()
    zhp_fuzz_skip(${ARG_NAME})
  endif()
  # The program's start, its seeds and its sanitizers' report on a fault come on top of the seconds.
  math(EXPR timeout "${ARG_SECONDS} + 120")
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT ${timeout} LABELS fuzz)
endfunction()

# Whether clang-14 (or a clang) is there to build the fuzz programs.
function(zhp_fuzz_clang out)
  find_program(ZHP_CLANG NAMES clang-14 clang)
  find_program(ZHP_CLANGXX NAMES clang++-14 clang++)
  if(ZHP_CLANG AND ZHP_CLANGXX)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# The fuzz test <name> without clang: it skips saying why, and configure warns once.
function(zhp_fuzz_skip name)
  set(why "clang-14 is not installed, so the libFuzzer targets cannot be built (scripts/setup installs it)")
  add_test(NAME ${name} COMMAND /bin/sh -c "echo 'SKIP: ${why}'; exit 77")
  # Only here: libFuzzer itself ends with 77 when it finds a fault.
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  get_property(warned GLOBAL PROPERTY ZHP_FUZZ_WITHOUT_CLANG_WARNED)
  if(NOT warned)
    message(WARNING "${why}: the fuzz tests skip, and a run that forbids skips (ZHP_NO_SKIPS=1, CI) fails.")
    set_property(GLOBAL PROPERTY ZHP_FUZZ_WITHOUT_CLANG_WARNED TRUE)
  endif()
endfunction()

# zhp_fuzz_programs(): after every folder, the main build's target zhp_fuzz (part of a full build)
# that builds every program zhp_fuzz_target named, in one clang build of the same libraries in
# build/fuzz: what several programs link (JUCE, the cloud library) is compiled once for all.
function(zhp_fuzz_programs)
  get_property(targets GLOBAL PROPERTY ZHP_FUZZ_TARGETS)
  if(ZHP_FUZZ OR NOT targets)
    return()
  endif()
  string(REPLACE ";" "," libs "${ZHP_LIBS}")
  add_custom_target(zhp_fuzz ALL
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/fuzz/build-fuzz ${CMAKE_SOURCE_DIR} ${ZHP_FUZZ_BUILD_DIR}
            --libs=${libs} ${targets}
    COMMENT "Building the fuzz programs with clang in ${ZHP_FUZZ_BUILD_DIR}"
    VERBATIM)
endfunction()
