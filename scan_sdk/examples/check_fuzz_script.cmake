# scripts/fuzz-sdk.sh refuses a target it does not have before it configures, builds or fuzzes
# anything: status 2, one line naming the target and listing the known ones, and no build
# folder made.
# cmake -DSCRIPT=<fuzz-sdk.sh> -DOUT=<folder> -P check_fuzz_script.cmake
set(build "${OUT}/fuzz_build")
file(REMOVE_RECURSE "${build}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "ORD_FUZZ_BUILD=${build}" bash "${SCRIPT}" 3 1 facade bogus
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(NOT code EQUAL 2 OR NOT out STREQUAL ""
   OR NOT err MATCHES "^fuzz-sdk\\.sh: unknown target 'bogus'; the targets are: [^\n]*facade[^\n]*scene_reader[^\n]*\n$")
  message(FATAL_ERROR "fuzz-sdk.sh 3 1 facade bogus: exit ${code}, expected 2 and one line\n${out}\n${err}")
endif()
if(EXISTS "${build}")
  message(FATAL_ERROR "fuzz-sdk.sh made ${build} for an unknown target")
endif()
