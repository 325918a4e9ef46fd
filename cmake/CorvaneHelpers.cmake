# Helpers shared by every folder of the build.

# corvane_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [PREFIX <text>])
# A GoogleTest program whose tests CTest lists one by one (each name after PREFIX, when given).
function(corvane_add_gtest name)
    cmake_parse_arguments(ARG "" "PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CORVANE_TEST_BIN_DIR}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${ARG_PREFIX}"
        WORKING_DIRECTORY "${CORVANE_TEST_BIN_DIR}"
        PROPERTIES LABELS "unit;${ARG_LABELS}" TIMEOUT 300)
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

# corvane_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>] [SEEDS <folder>])
# A fuzz target defining LLVMFuzzerTestOneInput. Built with clang and CORVANE_LIBFUZZER it is a libFuzzer
# program; otherwise a small driver runs every file of the seed folder, then a bounded number of seeds
# with a few bytes changed and of random inputs, run by CTest.
option(CORVANE_LIBFUZZER "Link fuzz targets with libFuzzer (needs clang)" OFF)
function(corvane_add_fuzzer name)
    cmake_parse_arguments(ARG "" "SEEDS" "SOURCES;LIBS" ${ARGN})
    if(CORVANE_LIBFUZZER)
        add_executable(${name} ${ARG_SOURCES})
        target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
    else()
        add_executable(${name} ${ARG_SOURCES} "${PROJECT_SOURCE_DIR}/cmake/fuzz_driver.cpp")
        if(ARG_SEEDS)
            add_test(NAME ${name} COMMAND ${name} 20000 "${ARG_SEEDS}")
        else()
            add_test(NAME ${name} COMMAND ${name} 20000)
        endif()
        set_tests_properties(${name} PROPERTIES LABELS "fuzz" TIMEOUT 300)
    endif()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CORVANE_TEST_BIN_DIR}")
endfunction()

# corvane_add_python_test(<name> <test file> [LABELS <labels...>] [ENVIRONMENT <VAR=value...>])
# A unittest module run by pyenv's Python 3.12 with the deliverables' folder and tests/ on its path.
function(corvane_add_python_test name file)
    cmake_parse_arguments(ARG "" "" "LABELS;ENVIRONMENT" ${ARGN})
    get_filename_component(abs "${file}" ABSOLUTE)
    get_filename_component(dir "${abs}" DIRECTORY)
    get_filename_component(module "${abs}" NAME_WE)
    add_test(NAME ${name} COMMAND "${Python3_EXECUTABLE}" -m unittest -v ${module} WORKING_DIRECTORY "${dir}")
    set_tests_properties(${name} PROPERTIES
        LABELS "python;${ARG_LABELS}" TIMEOUT 600
        ENVIRONMENT "PYTHONPATH=${CORVANE_OUTPUT_DIR}:${PROJECT_SOURCE_DIR}/tests;CORVANE_OUTPUT_DIR=${CORVANE_OUTPUT_DIR};CORVANE_TEST_BIN_DIR=${CORVANE_TEST_BIN_DIR};PYTHONDONTWRITEBYTECODE=1;${ARG_ENVIRONMENT}")
endfunction()

# corvane_add_plugin(<bus name> SOURCES <files...> [LIBS <targets...>])
# A plug-in deliverable: libcorvanem_<bus name>.so in the deliverables' folder.
function(corvane_add_plugin bus)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    set(target corvanem_${bus})
    add_library(${target} SHARED ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE corvane_plugin_framework corvane_common ${ARG_LIBS})
    set_target_properties(${target} PROPERTIES
        LIBRARY_OUTPUT_DIRECTORY "${CORVANE_OUTPUT_DIR}"
        OUTPUT_NAME corvanem_${bus})
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()

# corvane_glob_gtests(<prefix> LIBS <targets...>)
# Every *_test.cpp in the calling folder becomes its own test program <prefix>_<file stem>.
function(corvane_glob_gtests prefix)
    cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
    foreach(src IN LISTS sources)
        get_filename_component(stem "${src}" NAME_WE)
        corvane_add_gtest(${prefix}_${stem} SOURCES "${src}" LIBS ${ARG_LIBS} LABELS ${ARG_LABELS})
    endforeach()
endfunction()
