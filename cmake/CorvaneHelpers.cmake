# Helpers shared by every folder of the build. Every source, test and seed folder is named: a file that is
# missing is a configure or build error, never a feature quietly left out.
#
# Skips: CTest reports a test that skipped as skipped, not as passed (GoogleTest's "[  SKIPPED ]", unittest's
# "OK (skipped=N)"), and .ci/run fails when any test skipped.

# What a GoogleTest program prints for a skipped test, and what unittest prints when a run that passed
# skipped some tests (a failed run stays failed).
set(CORVANE_GTEST_SKIP_REGEX "\\[  SKIPPED \\]")
set(CORVANE_PYTHON_SKIP_REGEX "OK \\(skipped=[0-9]+")

# Order of a test run: CTest starts the tests of highest COST first when it has no timings of earlier runs
# (a fresh clone, CI). A test that runs for more than a few seconds sets COST to about its seconds, so that
# it starts among the first and never last, leaving the other processors idle until it ends.

# corvane_unity_build(<targets...>)
# Compiles a library's sources in batches of CORVANE_UNITY_BATCH_SIZE, each batch one translation unit: the
# headers that they share (the standard library, spdlog, fmt, Boost) are read, and their templates
# instantiated and optimised, once per batch instead of once per source, which takes well under half the
# time of compiling the sources one by one. A source whose file-local names clash with those of another
# source is compiled alone: its library's CMakeLists.txt sets SKIP_UNITY_BUILD_INCLUSION on it, and the
# ThreadSanitizer twin (corvane_tsan_twin) does the same. CORVANE_UNITY_BUILD=OFF compiles every source on
# its own (which also shows a source that uses a header it does not include).
option(CORVANE_UNITY_BUILD "Compile the libraries' sources in batches, each batch one translation unit" ON)
set(CORVANE_UNITY_BATCH_SIZE 8 CACHE STRING "Sources of a library compiled as one translation unit")
function(corvane_unity_build)
    foreach(target IN LISTS ARGN)
        set_target_properties(${target} PROPERTIES UNITY_BUILD ${CORVANE_UNITY_BUILD}
            UNITY_BUILD_BATCH_SIZE ${CORVANE_UNITY_BATCH_SIZE})
    endforeach()
endfunction()

# corvane_gtest_program(<target>)
# Compiles the own sources of a GoogleTest program (a target already) as every test program's are: optimised
# for building and debugging (CORVANE_TEST_PROGRAM_OPTIMIZATION, -Og), since the code under test, in the
# libraries they link, keeps the optimisation of the deliverables; and with GoogleTest's header precompiled,
# once for all of them (the build of corvane_gtest_pch makes it): they have the same compiler options, and
# the definitions in which they differ are not read by that header; a program that differed would fail to
# build (-Winvalid-pch).
set(CORVANE_TEST_PROGRAM_OPTIMIZATION "-Og" CACHE STRING "Optimisation of the GoogleTest programs' own sources")
function(corvane_gtest_program target)
    if(NOT TARGET corvane_gtest_pch)
        add_executable(corvane_gtest_pch EXCLUDE_FROM_ALL "${PROJECT_SOURCE_DIR}/tests/support/gtest_pch.cpp")
        target_link_libraries(corvane_gtest_pch PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
        target_compile_options(corvane_gtest_pch PRIVATE ${CORVANE_TEST_PROGRAM_OPTIMIZATION})
        target_precompile_headers(corvane_gtest_pch PRIVATE <gtest/gtest.h>)
    endif()
    target_compile_options(${target} PRIVATE ${CORVANE_TEST_PROGRAM_OPTIMIZATION})
    target_precompile_headers(${target} REUSE_FROM corvane_gtest_pch)
endfunction()

# corvane_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [PREFIX <text>]
#                   [COST <seconds>])
# A GoogleTest program (corvane_gtest_program) whose tests CTest lists one by one (each name after PREFIX,
# when given; each skip is marked by the discovery; COST, when given, is each test's).
function(corvane_add_gtest name)
    cmake_parse_arguments(ARG "" "PREFIX;COST" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    corvane_gtest_program(${name})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CORVANE_TEST_BIN_DIR}")
    set(cost "")
    if(ARG_COST)
        set(cost COST ${ARG_COST})
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${ARG_PREFIX}"
        WORKING_DIRECTORY "${CORVANE_TEST_BIN_DIR}"
        PROPERTIES LABELS "unit;${ARG_LABELS}" TIMEOUT 300 SKIP_REGULAR_EXPRESSION "${CORVANE_GTEST_SKIP_REGEX}"
            ${cost})
endfunction()

# corvane_add_gtests(<prefix> TESTS <files...> [SOURCES <shared files...>] [LIBS <targets...>] [LABELS <labels...>])
# One GoogleTest program per file of TESTS, named <prefix>_<file stem> (core_accessor_bus_test for
# accessor_bus_test.cpp with prefix core); SOURCES are compiled into each of them.
function(corvane_add_gtests prefix)
    cmake_parse_arguments(ARG "" "" "TESTS;SOURCES;LIBS;LABELS" ${ARGN})
    foreach(src IN LISTS ARG_TESTS)
        get_filename_component(stem "${src}" NAME_WE)
        corvane_add_gtest(${prefix}_${stem} SOURCES "${src}" ${ARG_SOURCES} LIBS ${ARG_LIBS} LABELS ${ARG_LABELS})
    endforeach()
endfunction()

# corvane_add_gtest_run(<target> [NAME <test name>] [ARGS <arguments...>] [LABELS <labels...>] [TIMEOUT <seconds>]
#                       [ENVIRONMENT <VAR=value...>])
# Runs a GoogleTest program that is already a target as one CTest test (programs whose tests share one
# process, such as a simulated drive started once); skips are marked.
function(corvane_add_gtest_run target)
    cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "ARGS;LABELS;ENVIRONMENT" ${ARGN})
    if(NOT ARG_NAME)
        set(ARG_NAME ${target})
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_test(NAME ${ARG_NAME} COMMAND ${target} ${ARG_ARGS})
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
        SKIP_REGULAR_EXPRESSION "${CORVANE_GTEST_SKIP_REGEX}")
    if(ARG_ENVIRONMENT)
        set_tests_properties(${ARG_NAME} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
endfunction()

# corvane_add_benchmark(<name> SOURCES <files...> [LIBS <targets...>])
# A Google Benchmark program; CTest runs it once, briefly, so that it keeps building and running.
# Run it by hand for real figures.
function(corvane_add_benchmark name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CORVANE_TEST_BIN_DIR}")
    add_test(NAME ${name} COMMAND ${name} --benchmark_min_time=0.01)
    set_tests_properties(${name} PROPERTIES LABELS "benchmark" TIMEOUT 300)
endfunction()

# corvane_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>] SEEDS <seed name>)
# A fuzz target defining LLVMFuzzerTestOneInput; every target joins the target corvane_fuzzers and CTest
# runs it briefly (label "fuzz"). Its seeds are the files of fuzz_seeds/<seed name>/ beside the
# CMakeLists.txt that adds it (a few real inputs, as the simulated peers send them); a target without
# its seed folder is a configure error, and the driver refuses a seed folder that is missing or holds no
# file when it runs (the folder is read then, so a seed added later needs no new configure).
# - Default (gcc): a small driver (cmake/fuzz_driver.cpp) runs every seed file, then a bounded number of
#   seeds with a few bytes changed and of random inputs, from a fixed random seed.
# - CORVANE_LIBFUZZER (clang, a tree of its own, scripts/fuzz): the whole tree is built with
#   -fsanitize=fuzzer-no-link,address,undefined (root CMakeLists.txt), so the parsers in the linked
#   libraries are instrumented too; the target links libFuzzer and runs CORVANE_FUZZ_SECONDS seconds from
#   the seed folder, writing what it finds into a corpus folder of the build tree, never the sources.
set(CORVANE_FUZZ_SECONDS 5 CACHE STRING "Seconds that CTest runs each libFuzzer target (CORVANE_LIBFUZZER)")
add_custom_target(corvane_fuzzers)
function(corvane_add_fuzzer name)
    cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;LIBS" ${ARGN})
    set(seeds "${CMAKE_CURRENT_SOURCE_DIR}/fuzz_seeds/${ARG_SEEDS}")
    if(NOT ARG_SEEDS OR NOT IS_DIRECTORY "${seeds}")
        message(FATAL_ERROR "corvane_add_fuzzer(${name}): no seed folder ${seeds}")
    endif()
    # Every target logs nothing (tests/support/fuzz_quiet.cpp) and, without libFuzzer, runs through the
    # driver: both compiled once for all targets, as object libraries made by the first target.
    if(NOT TARGET corvane_fuzz_quiet)
        add_library(corvane_fuzz_quiet OBJECT "${PROJECT_SOURCE_DIR}/tests/support/fuzz_quiet.cpp")
        target_link_libraries(corvane_fuzz_quiet PRIVATE corvane_common)
        if(NOT CORVANE_LIBFUZZER)
            add_library(corvane_fuzz_driver OBJECT "${PROJECT_SOURCE_DIR}/cmake/fuzz_driver.cpp")
        endif()
    endif()
    if(CORVANE_LIBFUZZER)
        add_executable(${name} ${ARG_SOURCES})
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        set(corpus "${CMAKE_BINARY_DIR}/fuzz-corpus/${name}")
        file(MAKE_DIRECTORY "${corpus}")
        add_test(NAME ${name} COMMAND ${name} -max_total_time=${CORVANE_FUZZ_SECONDS} -rss_limit_mb=2048
            -print_final_stats=1 "${corpus}" ${seeds})
    else()
        add_executable(${name} ${ARG_SOURCES})
        target_link_libraries(${name} PRIVATE corvane_fuzz_driver)
        add_test(NAME ${name} COMMAND ${name} 20000 ${seeds})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 300)
    target_link_libraries(${name} PRIVATE corvane_fuzz_quiet ${ARG_LIBS} corvane_common Threads::Threads)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CORVANE_TEST_BIN_DIR}")
    add_dependencies(corvane_fuzzers ${name})
endfunction()

# corvane_add_python_test(<name> <test file> [LABELS <labels...>] [ENVIRONMENT <VAR=value...>])
# A unittest module run by pyenv's Python 3.12 with the deliverables' folder and tests/ on its path; a run
# that skipped any test is reported as skipped.
function(corvane_add_python_test name file)
    cmake_parse_arguments(ARG "" "" "LABELS;ENVIRONMENT" ${ARGN})
    get_filename_component(abs "${file}" ABSOLUTE)
    # Reading the module's first byte makes a missing test file a configure error, not a test that fails
    # to import later.
    file(READ "${abs}" first_byte LIMIT 1)
    get_filename_component(dir "${abs}" DIRECTORY)
    get_filename_component(module "${abs}" NAME_WE)
    add_test(NAME ${name} COMMAND "${Python3_EXECUTABLE}" -m unittest -v ${module} WORKING_DIRECTORY "${dir}")
    set_tests_properties(${name} PROPERTIES
        LABELS "python;${ARG_LABELS}" TIMEOUT 600 SKIP_REGULAR_EXPRESSION "${CORVANE_PYTHON_SKIP_REGEX}"
        ENVIRONMENT "PYTHONPATH=${CORVANE_OUTPUT_DIR}:${PROJECT_SOURCE_DIR}/tests;CORVANE_OUTPUT_DIR=${CORVANE_OUTPUT_DIR};CORVANE_TEST_BIN_DIR=${CORVANE_TEST_BIN_DIR};PYTHONDONTWRITEBYTECODE=1;${CORVANE_SANITIZER_PYTHON_ENVIRONMENT};${ARG_ENVIRONMENT}")
endfunction()

# The objects and C functions that every plug-in exports, and nothing else (no libstdc++, spdlog or Boost
# symbol): the entry objects that the host looks up, the component-object client's identifiers and entry
# points, and the host's timer and raw Ethernet functions bound by name, with the references on their
# groups. The hardware accessor object is added per plug-in (ACCESSOR), and a plug-in's own further C
# functions with EXPORTS.
set(CORVANE_PLUGIN_EXPORTS
    pluginMeta pluginApi pluginOd pluginEnd
    IID_IUnknown IID_IFunctionBinder IID_IMicrosecondTimers IID_IPosixMicrosecondTimers IID_INetworkAdapters
    IID_IEnumNetworkAdapters IID_ISocket IID_IEthernetSocket
    IsSameGUID CvCreateInstance PlatformGetErrorText
    referenceUsecTimers dereferenceUsecTimers
    castTimePointToUsec startUsecTimer isUsecTimerExpired getRelativeTimePoint getRelativeTimeAsUsec
    evalElapsedTimeUsec sleepUsec waitUsec posixUSleep posixNanoSleep
    referenceEthernetAPI dereferenceEthernetAPI
    ethernetGetLastErrorDesc ethernetConnect ethernetDisconnect ethernetRead ethernetWrite)

# The folder that `cmake --install <build> --prefix <dir>` fills: the extension module, its proxy module
# and the plug-ins side by side, so that PYTHONPATH=<dir> runs a program (the core loads its plug-ins
# from the folder of the extension module).
set(CORVANE_INSTALL_DIR "." CACHE STRING "Folder under the install prefix that receives the deliverables")

# corvane_add_plugin(<bus name> SOURCES <files...> [LIBS <targets...>] [ACCESSOR <symbol>] [EXPORTS <symbols...>]
#                    [EXPORT_PATTERNS <patterns...>])
# A plug-in deliverable: libcorvanem_<bus name>.so in the deliverables' folder, installed beside the
# extension module. It exports CORVANE_PLUGIN_EXPORTS, its accessor object (hardwareAccessor unless
# ACCESSOR names another) and the extra C symbols of EXPORTS, through a version script that hides
# everything else; each of them must be defined (the link pulls it from the static libraries). A plug-in
# that exports a whole C library by its name prefixes (the EtherCAT master's ecx_*) gives EXPORT_PATTERNS:
# they are exported where the library's objects are linked in, and not pulled one by one.
# tests/build/test_exports.py lists what each deliverable must export: a new plug-in adds its row there.
function(corvane_add_plugin bus)
    cmake_parse_arguments(ARG "" "ACCESSOR" "SOURCES;LIBS;EXPORTS;EXPORT_PATTERNS" ${ARGN})
    if(NOT ARG_ACCESSOR)
        set(ARG_ACCESSOR hardwareAccessor)
    endif()
    set(target corvanem_${bus})
    add_library(${target} SHARED ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE corvane_plugin_framework corvane_common ${ARG_LIBS})
    set_target_properties(${target} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY "${CORVANE_OUTPUT_DIR}"
        OUTPUT_NAME corvanem_${bus})

    set(exports ${CORVANE_PLUGIN_EXPORTS} ${ARG_ACCESSOR} ${ARG_EXPORTS})
    list(JOIN exports ";\n        " globals)
    foreach(pattern IN LISTS ARG_EXPORT_PATTERNS)
        string(APPEND globals ";\n        ${pattern}")
    endforeach()
    set(map "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
    file(CONFIGURE OUTPUT "${map}" CONTENT "{\n    global:\n        ${globals};\n    local: *;\n};\n" @ONLY)
    list(TRANSFORM exports PREPEND "-Wl,--undefined=" OUTPUT_VARIABLE pulled)
    # A plug-in stays loaded until the process ends (-z nodelete), even when the loader's handle is
    # dropped: the module loggers that it registers in the process-wide logger registry hold sinks whose
    # code is the plug-in's, and the registry lets go of them only at exit.
    target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,-z,nodelete "-Wl,--version-script=${map}"
        ${pulled})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
    install(TARGETS ${target} LIBRARY DESTINATION "${CORVANE_INSTALL_DIR}")
endfunction()

# corvane_tsan_twin(<target> TWINS <targets...> [DEFINITIONS <definitions...>])
# <target>_tsan: the same library or program built with ThreadSanitizer, for the ThreadSanitizer tests of a
# tree that is not sanitized throughout (tests/tsan/). It has the sources, include folders, definitions,
# compile and link options of <target> (read when this is called, so <target> is complete by then) and links
# what <target> links, each library of TWINS replaced by its twin, so that every source is compiled once with
# ThreadSanitizer however many of the tests link it. A program's twin lands beside the test programs.
# EXCLUDE_FROM_ALL: built when a target that is built needs it.
# Optimised at -O1, as ThreadSanitizer advises: every memory access that the optimised code makes is
# checked, and -O1 drops fewer of them than -O2 does. Line tables (-g1) are all that its reports read
# (file, line and inlined frames); the full debug information only cost build time.
set(CORVANE_TSAN_FLAGS -fsanitize=thread -O1 -g1)
function(corvane_tsan_twin target)
    cmake_parse_arguments(ARG "" "" "TWINS;DEFINITIONS" ${ARGN})
    get_target_property(type ${target} TYPE)
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(absolute "")
    foreach(source IN LISTS sources)
        if(NOT source MATCHES "^\\$<" AND NOT IS_ABSOLUTE "${source}")
            set(source "${dir}/${source}")
        endif()
        list(APPEND absolute "${source}")
    endforeach()
    set(twin ${target}_tsan)
    if(type STREQUAL "EXECUTABLE")
        add_executable(${twin} EXCLUDE_FROM_ALL ${absolute})
        set_target_properties(${twin} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CORVANE_TEST_BIN_DIR}")
    elseif(type STREQUAL "SHARED_LIBRARY")
        add_library(${twin} SHARED EXCLUDE_FROM_ALL ${absolute})
        set_target_properties(${twin} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${CORVANE_TEST_BIN_DIR}")
    else()
        add_library(${twin} STATIC EXCLUDE_FROM_ALL ${absolute})
    endif()
    # Straight copies; the directory's own compile options and include folders are already in <target>'s.
    foreach(property IN ITEMS INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_OPTIONS
            INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS
            INTERFACE_LINK_OPTIONS ENABLE_EXPORTS UNITY_BUILD UNITY_BUILD_BATCH_SIZE PRECOMPILE_HEADERS)
        get_target_property(value ${target} ${property})
        if(value)
            set_property(TARGET ${twin} PROPERTY ${property} "${value}")
        else()
            set_property(TARGET ${twin} PROPERTY ${property})
        endif()
    endforeach()
    # A source property is its folder's: the sources that <target>'s folder compiles alone are compiled
    # alone in the twin's as well.
    foreach(source IN LISTS absolute)
        get_source_file_property(alone "${source}" DIRECTORY "${dir}" SKIP_UNITY_BUILD_INCLUSION)
        if(alone)
            set_source_files_properties("${source}" TARGET_DIRECTORY ${twin} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
    endforeach()
    target_compile_options(${twin} PRIVATE ${CORVANE_TSAN_FLAGS})
    target_compile_definitions(${twin} PRIVATE ${ARG_DEFINITIONS})
    # A GoogleTest program's twin reads GoogleTest's header precompiled as well, by the twin of the program
    # that precompiles it (same options: the program's own, then ThreadSanitizer's).
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(reused)
        if(NOT TARGET ${reused}_tsan)
            corvane_tsan_twin(${reused})
        endif()
        target_precompile_headers(${twin} REUSE_FROM ${reused}_tsan)
    endif()
    target_link_options(${twin} PRIVATE -fsanitize=thread)
    # What it links, with the twins in place of their originals (a static library's private dependencies
    # stand in its interface as $<LINK_ONLY:...>).
    foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(libraries ${target} ${property})
        if(NOT libraries)
            continue()
        endif()
        foreach(library IN LISTS ARG_TWINS)
            list(TRANSFORM libraries REPLACE "^${library}$" "${library}_tsan")
            list(TRANSFORM libraries REPLACE "^\\$<LINK_ONLY:${library}>$" "$<LINK_ONLY:${library}_tsan>")
        endforeach()
        set_property(TARGET ${twin} PROPERTY ${property} "${libraries}")
    endforeach()
endfunction()
