# Common flags, dependencies and helpers for every target of the project.
include_guard(GLOBAL)

# Exact single-precision results: no contraction into FMA, never fast-math.
add_compile_options(-Wall -Wextra -ffp-contract=off -fno-fast-math)
if(ORD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ORD_FUZZ)
  # Every library of a fuzz build gives the fuzz targets coverage feedback and sanitizer checks;
  # the fuzz programs themselves add the libFuzzer driver (ord_add_fuzz).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ORD_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# ord_link_no_undefined(<target>): links a shared library with every symbol resolved, so that a
# missing dependency fails the build rather than the caller's load. Clang's sanitizer runtimes
# (fuzz builds, or a clang sanitizer build) come only with the executable that loads the library,
# so there the library's references to them stay open and the check is left out.
function(ord_link_no_undefined target)
  if(ORD_FUZZ OR ((ORD_SANITIZE OR ORD_TSAN) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()

set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/lib")

# Project-local caches filled by scripts/setup.sh.
set(ORD_CACHE_DIR "${PROJECT_SOURCE_DIR}/.cache" CACHE PATH "Folder of downloaded runtime files")
set(ORD_ONNXRUNTIME_LIB "${ORD_CACHE_DIR}/onnxruntime-1.23.2/libonnxruntime.so.1"
    CACHE FILEPATH "ONNX Runtime shared library used by the tests")
set(ORD_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python with onnx and numpy")
set(Python3_EXECUTABLE "${ORD_PYTHON}" CACHE FILEPATH "" FORCE)

# Qt's Gui package looks for xkbcommon as an optional dependency of its private module alone
# (Qt6::GuiPrivate, which no target here links); Debian's Qt packages do not bring its headers,
# and each find_package(Qt6 ... Gui) then printed "Could NOT find XKB". That look-up is skipped
# (-DCMAKE_DISABLE_FIND_PACKAGE_XKB=OFF keeps it).
if(NOT DEFINED CMAKE_DISABLE_FIND_PACKAGE_XKB)
  set(CMAKE_DISABLE_FIND_PACKAGE_XKB ON)
endif()

find_package(GTest REQUIRED)
include(GoogleTest)
if(ORD_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# ord_add_gtest(<name> LABEL <label> SOURCES ... [LIBS ...] [INCLUDES ...] [WHOLE] [ENV k=v ...] [TIMEOUT s]
#               [FIXTURES <ctest fixture>])
# Builds a GoogleTest executable and registers its tests with CTest under <label>.
# WHOLE registers the executable as one CTest test (for suites with costly shared fixtures).
# FIXTURES makes each of its tests require that CTest fixture (files a setup test writes).
function(ord_add_gtest name)
  cmake_parse_arguments(A "WHOLE" "LABEL;TIMEOUT;FIXTURES" "SOURCES;LIBS;ENV;INCLUDES" ${ARGN})
  if(NOT A_LABEL)
    message(FATAL_ERROR "ord_add_gtest(${name}): LABEL is required")
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads ${A_LIBS})
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
  set(env "ORD_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "ORD_BINARY_DIR=${CMAKE_BINARY_DIR}"
          "ORD_ONNXRUNTIME_LIB=${ORD_ONNXRUNTIME_LIB}" "ORD_PYTHON=${ORD_PYTHON}"
          "QT_QPA_PLATFORM=offscreen" ${A_ENV})
  if(A_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${env}")
    if(A_FIXTURES)
      set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED ${A_FIXTURES})
    endif()
  else()
    # Listing a sanitizer-built program's tests can take seconds on a busy machine (loading a
    # large binary); CMake's default of 5 s then fails the whole run before any test starts.
    set(fixture_property "")
    if(A_FIXTURES)
      set(fixture_property FIXTURES_REQUIRED ${A_FIXTURES})
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 TEST_LIST ${name}_TESTS
      PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${fixture_property})
    # gtest_discover_tests splits a list-valued property into separate arguments, so the
    # environment is applied by a script that CTest runs after discovery.
    set(env_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cmake")
    file(WRITE "${env_file}"
      "foreach(t IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT \"${env}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_file}")
  endif()
endfunction()

# ord_add_bench(<name> SOURCES ... [LIBS ...] [OWN_MAIN]): a Google Benchmark program (not a
# CTest test). It runs its benchmarks through ord_bench::runBenchmarks (bench/support), which
# exits with 1 when a case errored (SkipWithError) or nothing matched, so a benchmark that
# cannot run fails its program. The shared main calls it; an OWN_MAIN program does its own
# start-up and then calls it.
function(ord_add_bench name)
  cmake_parse_arguments(A "OWN_MAIN" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT ORD_BENCH)
    return()
  endif()
  set(support "${PROJECT_SOURCE_DIR}/bench/support")
  if(NOT TARGET ord_bench_support)
    add_library(ord_bench_support STATIC "${support}/RunBenchmarks.cpp")
    target_include_directories(ord_bench_support PUBLIC "${support}")
    target_link_libraries(ord_bench_support PUBLIC benchmark::benchmark)
  endif()
  if(NOT A_OWN_MAIN)
    list(APPEND A_SOURCES "${support}/bench_main.cpp")
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ord_bench_support benchmark::benchmark Threads::Threads ${A_LIBS})
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
endfunction()

# ord_add_fuzz(<name> SOURCES ... [LIBS ...]): a libFuzzer target, built with ORD_FUZZ (clang).
function(ord_add_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  if(NOT ORD_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(A_INCLUDES)
    target_include_directories(${name} PRIVATE ${A_INCLUDES})
  endif()
  set_property(GLOBAL APPEND PROPERTY ORD_FUZZ_TARGETS ${name})
endfunction()
