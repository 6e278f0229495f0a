# Runs the console example of host/README.md exactly as it is written there, on the sample
# cloud the build writes. The line names paths from the project folder, build/... among them;
# it runs in a scratch folder where build/ links to this build folder (whatever its name) and
# the other folders it names to the project's, so that every word stays as written. It must
# exit with 0, warn of nothing and save the files the README names beside the sample.
# cmake -DSOURCE_DIR=<project> -DBINARY_DIR=<build> -P check_console_example.cmake
file(STRINGS "${SOURCE_DIR}/host/README.md" example REGEX "^build/bin/ordalis_console .*-LOAD ")
list(LENGTH example count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "host/README.md: ${count} console example lines, expected one")
endif()
separate_arguments(command UNIX_COMMAND "${example}")

# The scratch folder holds nothing but the links, which are unlinked one by one (never
# removed recursively, which must not reach through them).
set(scratch "${BINARY_DIR}/console_readme_example")
function(clear_scratch)
  file(GLOB links "${scratch}/*")
  foreach(link IN LISTS links)
    if(IS_SYMLINK "${link}")
      file(REMOVE "${link}")
    endif()
  endforeach()
endfunction()
clear_scratch()
file(MAKE_DIRECTORY "${scratch}")
file(CREATE_LINK "${BINARY_DIR}" "${scratch}/build" SYMBOLIC)
foreach(word IN LISTS command)
  if(word MATCHES "^([^-/][^/]*)/")
    set(top "${CMAKE_MATCH_1}")
    if(NOT EXISTS "${scratch}/${top}")
      file(CREATE_LINK "${SOURCE_DIR}/${top}" "${scratch}/${top}" SYMBOLIC)
    endif()
  endif()
endforeach()

# The results the README names: every build/host/sample/*.bin it quotes but the loaded sample.
file(READ "${SOURCE_DIR}/host/README.md" readme)
string(REGEX MATCHALL "`build/host/sample/[^`]+\\.bin`" quoted "${readme}")
list(REMOVE_DUPLICATES quoted)
list(REMOVE_ITEM quoted "`build/host/sample/fwf_sample.bin`")
if(NOT quoted)
  message(FATAL_ERROR "host/README.md names no result of the console example")
endif()
set(results)
foreach(q IN LISTS quoted)
  string(REGEX REPLACE "^`(.*)`$" "${scratch}/\\1" file "${q}")
  list(APPEND results "${file}")
  file(REMOVE "${file}")
endforeach()

execute_process(COMMAND ${command} WORKING_DIRECTORY "${scratch}"
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code STREQUAL "0" OR NOT err STREQUAL "")
  message(FATAL_ERROR "${example}\nexit ${code}\n${out}\n${err}")
endif()
foreach(file IN LISTS results)
  string(FIND "${out}" "Saved '${file}'" said)
  if(NOT EXISTS "${file}" OR said EQUAL -1)
    message(FATAL_ERROR "${example}\n${file} was not saved\n${out}")
  endif()
endforeach()
clear_scratch()
