# Runs quillon_export as a user would: --help, an output of another kind, then the sample scene
# as LAS and as LAZ, each checked by laz-perf; the files' format bytes and header offsets; a
# scene given alone, exported beside itself; the scene as its own output; whatever stands at
# the name beside the output that once held the open's log, left alone; a missing output folder
# and a TMPDIR where no folder can be made; a run without node;
# then scenes and outputs the library refuses, each told in one line with status 1; frames the
# export passes over, each named, and scenes of which no frame is exported; check scripts that
# do not confirm; the check script given a file it cannot read, a file without --summary, or
# files of other creation dates; a check whose output cannot be routed to the example; memory
# running out. Every run keeps its temporary files under a TMPDIR of the test's own, found
# empty at the end.
# cmake -DEXE=<quillon_export> -DSCENE=<scene.ql> -DMAKE_REFUSED=<quillon_export_make_refused_scenes>
#       -DFAILING_SPAWN_ACTIONS=<module> -DSANITIZED=<ON|OFF> -DCHECK_SCRIPT=<check_export.js>
#       -DOUT=<folder> -P check_example.cmake
# A run that hangs (a FIFO read, a check that never ends) fails after two minutes instead of
# holding the test; a run that ends returns at once.
function(run expected_code)
  execute_process(COMMAND ${EXE} ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  if(NOT code STREQUAL "${expected_code}")
    message(FATAL_ERROR "quillon_export ${ARGN}: exit ${code}, expected ${expected_code}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY "${OUT}")
set(tmp "${OUT}/tmp")
file(REMOVE_RECURSE "${tmp}")
file(MAKE_DIRECTORY "${tmp}")
set(ENV{TMPDIR} "${tmp}")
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

# The open's log goes to a private temporary folder, never beside the output: whatever stands
# at <output>.open.log (the name it once had) is neither written, read, printed nor removed,
# and the run prints what a run without it prints. The stand-ins: a user's file, a symbolic
# link to one, an empty folder, a FIFO (reading it would block), a hard link to the scene
# (printing it would dump the scene), and the scene itself under that name.
set(logname "${OUT}/logname")
function(fresh_logname_folder)
  file(REMOVE_RECURSE "${logname}")
  file(MAKE_DIRECTORY "${logname}")
  file(COPY_FILE "${SCENE}" "${logname}/scene.ql")
endfunction()
fresh_logname_folder()
run(0 "${logname}/scene.ql" "${logname}/scan.las")
set(reference "${out}")
if(NOT reference MATCHES "\n  Read QL success\\.\n" OR NOT reference MATCHES "EXPORT OK: [1-9]")
  message(FATAL_ERROR "the reference run printed no open summary or no EXPORT OK\n${out}\n${err}")
endif()
foreach(standin file symlink folder fifo hardlink scene)
  fresh_logname_folder()
  set(log "${logname}/scan.las.open.log")
  set(scene "${logname}/scene.ql")
  if(standin STREQUAL "file")
    file(WRITE "${log}" "my notes\n")
  elseif(standin STREQUAL "symlink")
    file(WRITE "${logname}/target.txt" "my notes\n")
    file(CREATE_LINK "target.txt" "${log}" SYMBOLIC)
  elseif(standin STREQUAL "folder")
    file(MAKE_DIRECTORY "${log}")
  elseif(standin STREQUAL "fifo")
    execute_process(COMMAND mkfifo "${log}" RESULT_VARIABLE code)
    if(NOT code EQUAL 0)
      message(FATAL_ERROR "mkfifo ${log}: exit ${code}")
    endif()
  elseif(standin STREQUAL "hardlink")
    file(CREATE_LINK "${scene}" "${log}")
  else()
    file(RENAME "${scene}" "${log}")
    set(scene "${log}")
  endif()
  file(SHA256 "${SCENE}" scene_sum)
  run(0 "${scene}" "${logname}/scan.las")
  string(REPLACE "${scene}" "${logname}/scene.ql" printed "${out}")
  if(NOT printed STREQUAL reference OR NOT err STREQUAL "")
    message(FATAL_ERROR "${standin} at scan.las.open.log: the run differs from one without it\n${out}\n${err}")
  endif()
  if(standin STREQUAL "symlink" AND NOT IS_SYMLINK "${log}")
    message(FATAL_ERROR "the symbolic link at scan.las.open.log was removed")
  elseif(standin STREQUAL "folder" AND NOT IS_DIRECTORY "${log}")
    message(FATAL_ERROR "the empty folder at scan.las.open.log was removed")
  elseif(standin STREQUAL "fifo")
    execute_process(COMMAND test -p "${log}" RESULT_VARIABLE code)
    if(NOT code EQUAL 0)
      message(FATAL_ERROR "the FIFO at scan.las.open.log was removed")
    endif()
  elseif(NOT EXISTS "${log}")
    message(FATAL_ERROR "the ${standin} at scan.las.open.log was removed")
  endif()
  if(standin STREQUAL "file" OR standin STREQUAL "symlink")
    file(READ "${log}" kept)
    if(NOT kept STREQUAL "my notes\n")
      message(FATAL_ERROR "${standin} at scan.las.open.log: the user's file now holds\n${kept}")
    endif()
  elseif(standin STREQUAL "hardlink" OR standin STREQUAL "scene")
    file(SHA256 "${log}" kept_sum)
    if(NOT kept_sum STREQUAL scene_sum)
      message(FATAL_ERROR "the scene at scan.las.open.log changed")
    endif()
  endif()
endforeach()

# An output folder that does not exist: the open's summary is printed all the same, then the
# refusal.
run(1 "${SCENE}" "${OUT}/no_such_folder/out.las")
if(NOT out MATCHES "\n  Read QL success\\.\nframes: 4\n$"
   OR NOT err MATCHES "^export refused: the folder [^\n]*/no_such_folder does not exist\n$")
  message(FATAL_ERROR "missing output folder: no open summary, or no refusal line\n${out}\n${err}")
endif()

# A TMPDIR where no folder can be made: one line says the open has no log, and the export goes
# on as without it.
set(ENV{TMPDIR} "${OUT}/no_such_tmp")
file(REMOVE "${OUT}/no_log.las")
run(0 "${SCENE}" "${OUT}/no_log.las")
set(ENV{TMPDIR} "${tmp}")
if(NOT err MATCHES "^no log of the open: no private folder can be made under [^\n]*/no_such_tmp \\([^\n]*\\)\n$"
   OR NOT out MATCHES "^open [^\n]*: 0\nframes: 4\n" OR NOT out MATCHES "EXPORT OK: [1-9]" OR EXISTS "${OUT}/no_such_tmp")
  message(FATAL_ERROR "TMPDIR missing: expected one line on stderr and the export\n${out}\n${err}")
endif()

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
# the cause, no file left beside the output. The scene's export pose is checked before the output.
set(refused "${OUT}/refused")
if(EXISTS "${refused}/append.las")
  execute_process(COMMAND chattr -a "${refused}/append.las" OUTPUT_QUIET ERROR_QUIET)
endif()
file(REMOVE_RECURSE "${refused}")
file(MAKE_DIRECTORY "${refused}/folder.las")
execute_process(COMMAND ${MAKE_REFUSED} "${refused}" RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "writing the refused scenes: exit ${code}")
endif()
string(REPEAT "n" 296 long_name)
set(no_pose "^export refused: [^\n]*/nan_pose\\.ql gives the export nothing to write from \\(no finite export pose\\)\n$")
foreach(case
    "block33.ql|out.las|^cannot read [^\n]*/block33\\.ql: the reader's consistency check failed \\([^\n]*[^ \n]\\)\n$"
    "arithmetic_photo.ql|out.laz|^cannot read [^\n]*/arithmetic_photo\\.ql: the reader's consistency check failed \\([^\n]*[^ \n]\\)\n$"
    "nan_pose.ql|out.las|${no_pose}"
    "nan_pose.ql|missing/out.las|${no_pose}"
    "room.ql|missing/out.las|^export refused: the folder [^\n]*/missing does not exist\n$"
    "room.ql|folder.las|^export refused: [^\n]*/folder\\.las is not a regular file\n$"
    "room.ql|${long_name}.las|^export refused: [^\n]*/${long_name}\\.las cannot be written: File name too long\n$")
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

# An append-only output (where chattr can set it: the file system and the user's rights): the
# system's reason, and the file as it was.
set(append_only "${refused}/append.las")
file(WRITE "${append_only}" "kept")
execute_process(COMMAND chattr +a "${append_only}" RESULT_VARIABLE code OUTPUT_QUIET ERROR_QUIET)
if(code EQUAL 0)
  execute_process(COMMAND ${EXE} "${refused}/room.ql" "${append_only}" RESULT_VARIABLE code
                  OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  execute_process(COMMAND chattr -a "${append_only}" RESULT_VARIABLE cleared)
  file(READ "${append_only}" kept)
  if(NOT code EQUAL 1 OR NOT kept STREQUAL "kept" OR NOT cleared EQUAL 0
     OR NOT err MATCHES "^export refused: [^\n]*/append\\.las cannot be written: Operation not permitted\n$")
    message(FATAL_ERROR "append-only output: exit ${code}, expected 1 with one line and the file kept\n${err}")
  endif()
else()
  message(STATUS "chattr +a is refused here: the append-only output is not tried")
endif()

# An output that is a symbolic link to nothing: the export creates no file through it.
file(CREATE_LINK "${refused}/nowhere.las" "${refused}/dangling.las" SYMBOLIC)
run(1 "${SCENE}" "${refused}/dangling.las")
if(NOT err MATCHES "^export refused: [^\n]*/dangling\\.las is a symbolic link to nothing[^\n]*\n$"
   OR EXISTS "${refused}/nowhere.las")
  message(FATAL_ERROR "output linked to nothing: no refusal line, or a file made through the link\n${err}")
endif()
file(REMOVE "${refused}/dangling.las")

# Frames the export passes over are named on stderr, one line each, in frame order; the others
# are exported (a camera of 64 x 64 over the good frame's 64 x 48 images among them, exported as
# the good frame is), and their points counted in good frames' worth (room.ql's one frame). When
# no frame is exported the file of no points is written and stays, and one more line says so;
# status 1.
run(0 "${refused}/room.ql" "${refused}/room.las")
if(NOT out MATCHES "EXPORT OK: ([1-9][0-9]*) points")
  message(FATAL_ERROR "room.ql: no EXPORT OK line\n${out}\n${err}")
endif()
set(frame_points ${CMAKE_MATCH_1})
set(over "; the export passes it over\n")
set(small_colour "has a colour image of 60 x 45, under half its depth image of 128 x 96${over}")
foreach(case
    "unreadable_frame.ql|0|1|^frame 1 of [^\n]*/unreadable_frame\\.ql cannot be read: the reader's consistency check failed \\([^\n]*[^ \n]\\)${over}$"
    "misfit_camera.ql|0|1|^$"
    "good_and_misfit.ql|0|2|^$"
    "passed_over.ql|0|1|^frame 1 of [^\n]*/passed_over\\.ql cannot be read: [^\n]*[^ \n]${over}frame 2 of [^\n]* has no usable camera \\(openFrame status 8\\)${over}frame 3 of [^\n]* has no depth image${over}frame 4 of [^\n]* ${small_colour}$"
    "no_readable_frame.ql|1|0|^frame 0 of [^\n]*/no_readable_frame\\.ql cannot be read: [^\n]*[^ \n]${over}[^\n]*/frames\\.las was written without points: no frame of [^\n]*/no_readable_frame\\.ql can be exported\n$"
    "nothing_exported.ql|1|0|^frame 0 of [^\n]*/nothing_exported\\.ql has no depth image${over}frame 1 of [^\n]* ${small_colour}[^\n]*/frames\\.las was written without points: no frame of [^\n]*/nothing_exported\\.ql can be exported\n$")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 scene)
  list(GET case 1 expected_code)
  list(GET case 2 frames)
  list(GET case 3 expected)
  file(REMOVE "${refused}/frames.las")
  run(${expected_code} "${refused}/${scene}" "${refused}/frames.las")
  math(EXPR points "${frames} * ${frame_points}")
  if(NOT err MATCHES "${expected}" OR NOT EXISTS "${refused}/frames.las"
     OR (expected_code EQUAL 0 AND NOT out MATCHES "EXPORT OK: ${points} points")
     OR (expected_code EQUAL 1 AND out MATCHES "EXPORT OK"))
    message(FATAL_ERROR "${scene}: expected the frames named as ${expected} and ${points} points\n${out}\n${err}")
  endif()
endforeach()

# The check confirms the file only by exiting with 0 after an EXPORT OK line (followed by ':',
# a space or the line's end): a script that prints something else and exits with 0, prints a
# line that merely begins with those letters, or prints EXPORT OK and exits with 1, gives
# status 1 and one line saying that the file was written but not confirmed; the script's own
# output is passed on. A bare EXPORT OK as the last output, without a newline, confirms.
file(WRITE "${OUT}/hello.js" "console.log('hello');\n")
file(WRITE "${OUT}/okay.js" "console.log('EXPORT OKAY? no: nothing was checked');\n")
file(WRITE "${OUT}/ok_then_fails.js" "console.log('EXPORT OK: 1 points, bounds 0 0 0 0 0 0');\nprocess.exitCode = 1;\n")
file(WRITE "${OUT}/bare_ok.js" "process.stdout.write('checked\\nEXPORT OK');\n")
run(0 "${SCENE}" "${OUT}/unconfirmed.las" "${OUT}/bare_ok.js")
if(NOT out MATCHES "\nEXPORT OK$" OR NOT err STREQUAL "")
  message(FATAL_ERROR "check script bare_ok.js: a bare EXPORT OK line not taken as the confirmation\n${out}\n${err}")
endif()
foreach(case "hello.js|hello|printed no EXPORT OK line" "okay.js|EXPORT OKAY\\? no|printed no EXPORT OK line"
             "ok_then_fails.js|EXPORT OK: 1 points|exited with status 1")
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

# A file checked days after its export is as good as it was: --summary takes any real creation
# day up to today (UTC), and refuses a day its year does not have or one in the future. The
# files are the sample's LAS export with the day and year of the header (bytes 90 to 93)
# patched.
string(TIMESTAMP this_year "%Y" UTC)
math(EXPR next_year "${this_year} + 1")
foreach(case "100|2024|0" "366|2024|0" "366|2000|0" "1|1990|0"
             "366|2023|1|is not a day of that year \\(1 to 365\\)" "366|1900|1|is not a day of that year"
             "0|2024|1|is not a day of that year \\(1 to 366\\)" "1|${next_year}|1|is in the future \\(today is day")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 day)
  list(GET case 1 year)
  list(GET case 2 expected_code)
  set(dated "${OUT}/dated_${day}_${year}.las")
  execute_process(COMMAND ${NODE} -e "const fs = require('fs'); const b = fs.readFileSync(process.argv[1]); b.writeUInt16LE(${day}, 90); b.writeUInt16LE(${year}, 92); fs.writeFileSync(process.argv[2], b);"
                  "${OUT}/sample.las" "${dated}" RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "patching ${dated}: exit ${code}")
  endif()
  execute_process(COMMAND ${NODE} ${CHECK_SCRIPT} --summary "${dated}" RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected_code EQUAL 0)
    set(expected "^EXPORT OK: [1-9][0-9]* points")
  else()
    list(GET case 3 why)
    set(expected "^EXPORT FAILED: [^\n]*\n  LAS: creation day ${day} of ${year} ${why}[^\n]*\n$")
  endif()
  if(NOT code EQUAL expected_code OR NOT out MATCHES "${expected}")
    message(FATAL_ERROR "check_export.js --summary, day ${day} of ${year}: exit ${code}, expected ${expected_code}\n${out}\n${err}")
  endif()
endforeach()

# The check's output cannot be routed to the example (posix_spawn_file_actions_adddup2 fails,
# preloaded to do so): the file is written, one line says it cannot be checked, status 1, and the
# check is not run (hello.js would print hello).
file(REMOVE "${OUT}/unrouted.las")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "LD_PRELOAD=${FAILING_SPAWN_ACTIONS}"
                        "ASAN_OPTIONS=$ENV{ASAN_OPTIONS}:verify_asan_link_order=0"
                        ${EXE} "${SCENE}" "${OUT}/unrouted.las" "${OUT}/hello.js"
                RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
if(NOT code EQUAL 1 OR NOT EXISTS "${OUT}/unrouted.las" OR out MATCHES "hello"
   OR NOT err MATCHES "^[^\n]*/unrouted\\.las was written but cannot be checked: the check's output cannot be redirected \\(Cannot allocate memory\\)\n$")
  message(FATAL_ERROR "adddup2 failing: exit ${code}, expected 1 and one line, the check not run\n${out}\n${err}")
endif()

# Memory running out anywhere in the example: one line on stderr, status 1, and the private
# folder of the open's log removed. The runs have an address-space limit: from the least that
# lets the example start (found first, past the limits where system libraries fail while
# loading) up 16 MiB in steps of 512 KiB, beyond what the sample's export needs; and the open of
# a scene of a 32 MiB photo, failing while the folder is there. Without node on the
# PATH no check runs: a run that does not run out of memory ends by saying node was not found.
# Sanitizer builds take a vast address space and end the process on memory they cannot have:
# they are left out.
if(NOT SANITIZED)
  find_program(PRLIMIT prlimit REQUIRED)
  function(run_limited kib)
    math(EXPR bytes "${kib} * 1024")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${OUT}/empty_path" ${PRLIMIT} --as=${bytes} ${EXE} ${ARGN}
                    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
    set(code "${code}" PARENT_SCOPE)
    set(out "${out}" PARENT_SCOPE)
    set(err "${err}" PARENT_SCOPE)
  endfunction()
  # The least limit (to 256 KiB) at which --help runs cleanly.
  set(low 16384)
  set(high 4194304)
  run_limited(${high} --help)
  if(NOT code EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "--help under a limit of 4 GiB: exit ${code}\n${err}")
  endif()
  math(EXPR gap "${high} - ${low}")
  while(gap GREATER 256)
    math(EXPR middle "(${low} + ${high}) / 2")
    run_limited(${middle} --help)
    if(code EQUAL 0 AND err STREQUAL "")
      set(high ${middle})
    else()
      set(low ${middle})
    endif()
    math(EXPR gap "${high} - ${low}")
  endwhile()
  set(out_of_memory "^cannot export [^\n]*: out of memory\n$")
  set(ran_out 0)
  math(EXPR first "${high} + 1024")
  math(EXPR last "${first} + 16384")
  foreach(kib RANGE ${first} ${last} 512)
    run_limited(${kib} "${SCENE}" "${OUT}/limited.las")
    file(GLOB left "${tmp}/*")
    if(NOT code EQUAL 1 OR left OR NOT (err MATCHES "${out_of_memory}"
       OR err MATCHES "^node was not found: [^\n]*/limited\\.las was written but cannot be checked with laz-perf\n$"))
      message(FATAL_ERROR "limit ${kib} KiB: exit ${code}, expected 1 with one line, TMPDIR empty (${left})\n${out}\n${err}")
    endif()
    if(err MATCHES "${out_of_memory}")
      math(EXPR ran_out "${ran_out} + 1")
    endif()
  endforeach()
  if(ran_out EQUAL 0)
    message(FATAL_ERROR "no limit from ${first} to ${last} KiB ran the example out of memory")
  endif()
  foreach(beyond 1024 16384)
    math(EXPR kib "${high} + ${beyond}")
    run_limited(${kib} "${refused}/large_photo.ql" "${OUT}/limited.las")
    file(GLOB left "${tmp}/*")
    if(NOT code EQUAL 1 OR left OR NOT err MATCHES "^cannot export [^\n]*/large_photo\\.ql: out of memory\n$"
       OR out MATCHES "open ")
      message(FATAL_ERROR "large photo under ${kib} KiB: exit ${code}, expected 1 with one line in the open, TMPDIR empty (${left})\n${out}\n${err}")
    endif()
  endforeach()
endif()

# No run left a file or folder in the temporary folder.
file(GLOB left "${tmp}/*")
if(left)
  message(FATAL_ERROR "left in TMPDIR: ${left}")
endif()
