# Runs quillon_export as a user would: --help, an output of another kind, then the sample scene
# as LAS and as LAZ, each checked by laz-perf; the files' format bytes and header offsets; a
# scene given alone, exported beside itself; the scene as its own output; a run without node;
# then scenes and outputs the library refuses, each told in one line with status 1; the check
# script given a file it cannot read or a file without --summary.
# cmake -DEXE=<quillon_export> -DSCENE=<scene.ql> -DMAKE_REFUSED=<quillon_export_make_refused_scenes>
#       -DCHECK_SCRIPT=<check_export.js> -DOUT=<folder> -P check_example.cmake
function(run expected_code)
  execute_process(COMMAND ${EXE} ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code STREQUAL "${expected_code}")
    message(FATAL_ERROR "quillon_export ${ARGN}: exit ${code}, expected ${expected_code}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY "${OUT}")
run(0 --help)
if(NOT out MATCHES "^usage: quillon_export .*\\.las.*\\.laz")
  message(FATAL_ERROR "--help printed:\n${out}")
endif()
foreach(name out.txt out.la out)
  run(2 "${SCENE}" "${OUT}/${name}")
  if(NOT err MATCHES "^usage: quillon_export" OR EXISTS "${OUT}/${name}")
    message(FATAL_ERROR "output ${name}: no usage line, or a file was written\n${err}")
  endif()
endforeach()

# Format byte 2: uncompressed LAS; 0x82: LAZ. Offsets of a scene without an output transform
# are +0.0 (no sign bit set).
foreach(form las:02 laz:82)
  string(REPLACE ":" ";" form "${form}")
  list(GET form 0 ext)
  list(GET form 1 byte)
  set(file "${OUT}/sample.${ext}")
  file(REMOVE "${file}")
  run(0 "${SCENE}" "${file}")
  if(NOT out MATCHES "EXPORT OK: [1-9][0-9]* points, bounds")
    message(FATAL_ERROR "${ext}: no EXPORT OK line\n${out}\n${err}")
  endif()
  file(READ "${file}" format OFFSET 104 LIMIT 1 HEX)
  if(NOT format STREQUAL byte)
    message(FATAL_ERROR "${ext}: format byte ${format}, expected ${byte}")
  endif()
  file(READ "${file}" offsets OFFSET 155 LIMIT 24 HEX)
  if(NOT offsets STREQUAL "000000000000000000000000000000000000000000000000")
    message(FATAL_ERROR "${ext}: header offsets ${offsets}, expected three +0.0")
  endif()
endforeach()

# A scene given alone is exported beside itself as LAZ, its ending replaced.
set(given "${OUT}/given")
file(REMOVE_RECURSE "${given}")
file(MAKE_DIRECTORY "${given}")
file(COPY_FILE "${SCENE}" "${given}/room.ql")
run(0 "${given}/room.ql")
if(NOT out MATCHES "\nexported [^\n]*/given/room\\.laz \\(LAZ\\)\n" OR NOT out MATCHES "EXPORT OK: [1-9]"
   OR NOT EXISTS "${given}/room.laz")
  message(FATAL_ERROR "room.ql alone: not exported to room.laz beside it\n${out}\n${err}")
endif()

# The scene as its own output, named explicitly (a scene whose name ends in .las) or by default
# (one ending in .laz given alone): one line, status 1, the scene byte for byte as it was.
foreach(case "scene.las|scene.las" "scan.laz")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 scene)
  list(TRANSFORM case PREPEND "${given}/")
  file(COPY_FILE "${SCENE}" "${given}/${scene}")
  file(SHA256 "${given}/${scene}" before)
  run(1 ${case})
  file(SHA256 "${given}/${scene}" after)
  string(REPLACE "." "\\." pattern "${scene}")
  if(NOT err MATCHES "^export refused: [^\n]*/${pattern} is the scene itself[^\n]*\n$" OR NOT before STREQUAL after)
    message(FATAL_ERROR "${scene} onto itself: no refusal line, or the scene changed\n${out}\n${err}")
  endif()
endforeach()

# Without node the export is written but cannot be checked: one line naming the file, status 1.
file(MAKE_DIRECTORY "${OUT}/empty_path")
file(REMOVE "${OUT}/unchecked.las")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${OUT}/empty_path" ${EXE} "${SCENE}" "${OUT}/unchecked.las"
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT code EQUAL 1 OR NOT EXISTS "${OUT}/unchecked.las"
   OR NOT err MATCHES "^node was not found: [^\n]*/unchecked\\.las was written but cannot be checked with laz-perf\n$")
  message(FATAL_ERROR "without node: exit ${code}, expected 1, the file and one line\n${out}\n${err}")
endif()

# Refused scenes and outputs: status 1, one line on stderr naming the scene (or the output) and
# the cause, no file left beside the output.
set(refused "${OUT}/refused")
file(REMOVE_RECURSE "${refused}")
file(MAKE_DIRECTORY "${refused}/folder.las")
execute_process(COMMAND ${MAKE_REFUSED} "${refused}" RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "writing the refused scenes: exit ${code}")
endif()
foreach(case
    "block33.ql|out.las|^cannot read [^\n]*/block33\\.ql: the reader's consistency check failed \\([^\n]*[^ \n]\\)\n$"
    "arithmetic_photo.ql|out.laz|^cannot read [^\n]*/arithmetic_photo\\.ql: the reader's consistency check failed \\([^\n]*[^ \n]\\)\n$"
    "nan_pose.ql|out.las|^export refused: [^\n]*/nan_pose\\.ql gives the export nothing to write from [^\n]*\n$"
    "nan_pose.ql|missing/out.las|^export refused: the folder [^\n]*/missing does not exist\n$"
    "nan_pose.ql|folder.las|^export refused: [^\n]*/folder\\.las is not a regular file\n$")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 scene)
  list(GET case 1 output)
  list(GET case 2 expected)
  run(1 "${refused}/${scene}" "${refused}/${output}")
  if(NOT err MATCHES "${expected}")
    message(FATAL_ERROR "${scene} to ${output}: stderr does not match ${expected}\n${err}")
  endif()
  file(GLOB left "${refused}/out.*")
  if(left)
    message(FATAL_ERROR "${scene} to ${output}: left ${left}")
  endif()
endforeach()

# A scene whose second frame cannot be read (its colour section cut short): that frame is named
# in one line on stderr and passed over; the first is exported and checked, status 0.
run(0 "${refused}/unreadable_frame.ql" "${refused}/frames.las")
if(NOT err MATCHES "^frame 1 of [^\n]*/unreadable_frame\\.ql cannot be read: the reader's consistency check failed \\([^\n]*[^ \n]\\); the export passes it over\n$"
   OR NOT out MATCHES "EXPORT OK: [1-9][0-9]* points")
  message(FATAL_ERROR "unreadable_frame.ql: no line naming frame 1, or no export of frame 0\n${out}\n${err}")
endif()

# The check confirms the file only by exiting with 0 after a line beginning with EXPORT OK: a
# script that prints something else and exits with 0, or prints EXPORT OK and exits with 1,
# gives status 1 and one line saying that the file was written but not confirmed; the script's
# own output is passed on.
file(WRITE "${OUT}/hello.js" "console.log('hello');\n")
file(WRITE "${OUT}/ok_then_fails.js" "console.log('EXPORT OK: 1 points, bounds 0 0 0 0 0 0');\nprocess.exitCode = 1;\n")
foreach(case "hello.js|hello|printed no EXPORT OK line" "ok_then_fails.js|EXPORT OK: 1 points|exited with status 1")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 script)
  list(GET case 1 printed)
  list(GET case 2 why)
  file(REMOVE "${OUT}/unconfirmed.las")
  run(1 "${SCENE}" "${OUT}/unconfirmed.las" "${OUT}/${script}")
  string(REPLACE "." "\\." script_pattern "${script}")
  if(NOT err MATCHES "^[^\n]*/unconfirmed\\.las was written but not confirmed: [^\n]*/${script_pattern} ${why}\n$"
     OR NOT out MATCHES "\n${printed}[^\n]*\n$" OR NOT EXISTS "${OUT}/unconfirmed.las")
    message(FATAL_ERROR "check script ${script}: exit 1 expected with one line, its output and the file\n${out}\n${err}")
  endif()
endforeach()

# The check script on its own, as the README shows it: a missing file, or a file given without
# --summary, is one line and status 1.
find_program(NODE node REQUIRED)
foreach(args "--summary|${OUT}/missing.las" "${OUT}/sample.las")
  string(REPLACE "|" ";" args "${args}")
  execute_process(COMMAND ${NODE} ${CHECK_SCRIPT} ${args} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 1 OR NOT err MATCHES "^check_export\\.js: [^\n]+\n$" OR NOT out STREQUAL "")
    message(FATAL_ERROR "check_export.js ${args}: exit ${code}, expected 1 and one line\n${out}\n${err}")
  endif()
endforeach()
