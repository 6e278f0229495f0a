# Runs scripts/node/check_export.js as a user calls it, on the sample scene's LAS and LAZ export
# (written here by quillon_export) and on copies of them changed byte by byte:
# - files read in pieces: any piece size gives the same verdict and line, a fault in a later
#   piece or chunk is found, and the folder mode compares every chunk with its records;
# - point counts whose file size passes 32 bits, and chunk tables that do not add up;
# - inputs that are not regular files (a FIFO must not block), each one line and status 1;
# - exports.json files that are JSON but not a list of exports, each one line and status 1;
# - wrong calls: the usage line (or the wrong setting) and status 2.
# cmake -DEXE=<quillon_export> -DSCENE=<scene.ql> -DCHECK_SCRIPT=<check_export.js> -DOUT=<folder>
#       -P check_script_cases.cmake
cmake_minimum_required(VERSION 3.21)  # file(COPY_FILE), empty list elements kept
find_program(NODE node REQUIRED)
set(piece_env CHECK_EXPORT_PIECE_RECORDS)

# Runs the check script with the given arguments; code, out and err as it left them. A run that
# blocks (a FIFO read) ends by the timeout, far beyond what an honest run takes.
function(check)
  execute_process(COMMAND ${NODE} ${CHECK_SCRIPT} ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out
                  ERROR_VARIABLE err TIMEOUT 60)
  set(code "${code}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect what expected_code out_pattern err_pattern)
  if(NOT code STREQUAL "${expected_code}" OR NOT out MATCHES "${out_pattern}" OR NOT err MATCHES "${err_pattern}")
    message(FATAL_ERROR "${what}: exit ${code}, expected ${expected_code} with stdout matching ${out_pattern}"
                        " and stderr matching ${err_pattern}\nstdout:\n${out}\nstderr:\n${err}")
  endif()
endfunction()

# Writes dst from src's bytes, changed by JavaScript working on the Buffer b; what the snippet
# prints is left in `printed`.
function(patch src dst js)
  execute_process(COMMAND ${NODE} -e "const fs = require('fs'); let b = fs.readFileSync(process.argv[1]); ${js}; fs.writeFileSync(process.argv[2], b);"
                  "${src}" "${dst}" RESULT_VARIABLE rc OUTPUT_VARIABLE printed ERROR_VARIABLE e)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "patching ${dst}: exit ${rc}\n${e}")
  endif()
  string(STRIP "${printed}" printed)
  set(printed "${printed}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}/tmp")
set(ENV{TMPDIR} "${OUT}/tmp")
unset(ENV{${piece_env}})
foreach(ext las laz)
  execute_process(COMMAND ${EXE} "${SCENE}" "${OUT}/sample.${ext}" RESULT_VARIABLE code
                  OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 120)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "exporting sample.${ext}: exit ${code}\n${out}\n${err}")
  endif()
endforeach()
check(--summary "${OUT}/sample.las")
expect("sample.las" 0 "^EXPORT OK: ([0-9]+) points, bounds [^\n]*\n$" "^$")
set(reference "${out}")
string(REGEX MATCH "^EXPORT OK: ([0-9]+)" count "${out}")
set(count "${CMAKE_MATCH_1}")
math(EXPR chunks "(${count} + 49999) / 50000")
if(chunks LESS 3)
  message(FATAL_ERROR "the sample has ${count} points: too few for several LAZ chunks")
endif()

# Pieces of one record, of 7 (no divisor of the count) and of the default size: the same line.
# The LAZ file is read a chunk at a time.
foreach(piece 1 7 default)
  if(piece STREQUAL "default")
    unset(ENV{${piece_env}})
  else()
    set(ENV{${piece_env}} ${piece})
  endif()
  foreach(ext las laz)
    check(--summary "${OUT}/sample.${ext}")
    if(NOT code EQUAL 0 OR NOT out STREQUAL reference OR NOT err STREQUAL "")
      message(FATAL_ERROR "sample.${ext} in pieces of ${piece}: exit ${code}, expected 0 and\n${reference}\nstdout:\n${out}\nstderr:\n${err}")
    endif()
  endforeach()
endforeach()

# A fault in a later piece or chunk is found: a LAS record near the end moved out of the
# header's bounds; in the folder mode, a LAS record near the end that differs from the LAZ
# file's, and a byte of the LAZ file's last chunk changed, each named by its record's index.
set(ENV{${piece_env}} 7)
math(EXPR late "${count} - 5")
patch("${OUT}/sample.las" "${OUT}/far_x.las" "b.writeInt32LE(2147483647, 235 + 26 * ${late})")
check(--summary "${OUT}/far_x.las")
expect("a record out of bounds in a later piece" 1
       "^EXPORT FAILED: [^\n]*/far_x\\.las\n  LAS: x bounds \\[[^\n]*\\], records span \\[[^\n]*, 21474836\\.47\\]\n$" "^$")

set(pair "${OUT}/pair")
file(MAKE_DIRECTORY "${pair}")
file(WRITE "${pair}/exports.json" "[{\"name\": \"sample\"}]\n")
file(COPY_FILE "${OUT}/sample.las" "${pair}/sample.las")
file(COPY_FILE "${OUT}/sample.laz" "${pair}/sample.laz")
check("${pair}")
expect("the pair in pieces of 7" 0 "^ok   sample \\(${count} points, ${chunks} chunks\\)\n1 passed, 0 failed\n$" "^$")
patch("${OUT}/sample.las" "${pair}/sample.las" "b[235 + 26 * ${late} + 12] ^= 1")
check("${pair}")
expect("a LAS record near the end changed" 1
       "^FAIL sample\n     record ${late} differs: decoded [0-9a-f]+\n0 passed, 1 failed\n$" "^$")
file(COPY_FILE "${OUT}/sample.las" "${pair}/sample.las" ONLY_IF_DIFFERENT)
patch("${OUT}/sample.laz" "${pair}/sample.laz" "const t = Number(b.readBigInt64LE(335)); b[t - 100] ^= 0x5a")
check("${pair}")
expect("a byte of the last chunk changed" 1 "^FAIL sample\n     record ([0-9]+) differs: [^\n]*\n0 passed, 1 failed\n$" "^$")
string(REGEX MATCH "record ([0-9]+)" differs "${out}")
math(EXPR last_chunk "(${chunks} - 1) * 50000")
if(CMAKE_MATCH_1 LESS last_chunk)
  message(FATAL_ERROR "a byte of the last chunk changed: record ${CMAKE_MATCH_1} differs, not one of the last chunk")
endif()
unset(ENV{${piece_env}})

# Counts that the 32-bit size arithmetic gets wrong: 2^31 more points make 26 * count + 235
# come back to the file's size modulo 2^32. The LAS size and the LAZ chunk count are compared
# exactly.
math(EXPR wrapped "${count} + 2147483648")
math(EXPR wrapped_size "235 + 26 * ${count}")
math(EXPR wrapped_chunks "(${wrapped} + 49999) / 50000")
foreach(case "las|LAS: file size ${wrapped_size} for ${wrapped} points" "laz|LAZ: ${chunks} chunks, expected ${wrapped_chunks}")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 ext)
  list(GET case 1 line)
  patch("${OUT}/sample.${ext}" "${OUT}/wrapped.${ext}" "b.writeUInt32LE(${wrapped}, 107)")
  check(--summary "${OUT}/wrapped.${ext}")
  expect("${ext} with ${wrapped} points" 1 "^EXPORT FAILED: [^\n]*\n  ${line}\n$" "^$")
endforeach()

# Chunk tables: moved 4 bytes on (the chunk byte counts it holds add up to 4 bytes fewer than
# the file has before it), and cut short.
patch("${OUT}/sample.laz" "${OUT}/moved_table.laz"
      "const t = Number(b.readBigInt64LE(335)); b = Buffer.concat([b.subarray(0, t), Buffer.alloc(4), b.subarray(t)]); b.writeBigInt64LE(BigInt(t + 4), 335); console.log(t - 343)")
set(chunk_bytes "${printed}")
math(EXPR moved_bytes "${chunk_bytes} + 4")
check(--summary "${OUT}/moved_table.laz")
expect("a chunk table moved on" 1
       "^EXPORT FAILED: [^\n]*\n  LAZ: the chunk table's ${chunks} chunks take ${chunk_bytes} bytes, the file has ${moved_bytes} [^\n]*\n$" "^$")
patch("${OUT}/sample.laz" "${OUT}/cut_table.laz" "b = b.subarray(0, Number(b.readBigInt64LE(335)) + 10)")
check(--summary "${OUT}/cut_table.laz")
expect("a chunk table cut short" 1
       "^EXPORT FAILED: [^\n]*\n  LAZ: the chunk table ends before its ${chunks} chunks are read\n$" "^$")

# Only regular files are read: a FIFO (opened by nobody else: reading it would block), a link
# to /dev/zero and a folder are one line each; a link to a regular file is read.
set(odd "${OUT}/odd")
file(MAKE_DIRECTORY "${odd}/folder.las")
execute_process(COMMAND mkfifo "${odd}/fifo.las" "${odd}/exports.json" RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "mkfifo: exit ${code}")
endif()
file(CREATE_LINK /dev/zero "${odd}/zero.laz" SYMBOLIC)
file(CREATE_LINK "${OUT}/sample.las" "${odd}/link.las" SYMBOLIC)
foreach(case "--summary|${odd}/fifo.las|fifo\\.las: a FIFO, not a regular file"
             "--summary|${odd}/zero.laz|zero\\.laz: a device, not a regular file"
             "--summary|${odd}/folder.las|folder\\.las: a folder, not a file"
             "${odd}|exports\\.json: a FIFO, not a regular file")
  string(REPLACE "|" ";" case "${case}")
  list(POP_BACK case why)
  check(${case})
  expect("${case}" 1 "^$" "^check_export\\.js: cannot read [^\n]*/${why}\n$")
endforeach()
file(REMOVE "${odd}/exports.json")
file(WRITE "${odd}/exports.json" "[{\"name\": \"fifo\"}]\n")
check("${odd}")
expect("a FIFO as an export of the folder" 1 "^$" "^check_export\\.js: cannot read [^\n]*/fifo\\.las: a FIFO, not a regular file\n$")
check(--summary "${odd}/link.las")
if(NOT code EQUAL 0 OR NOT out STREQUAL reference)
  message(FATAL_ERROR "a link to sample.las: exit ${code}\n${out}\n${err}")
endif()

# exports.json that is JSON but not a list of exports, or no JSON: one line naming the file and
# what is wrong, nothing on stdout.
set(manifests "${OUT}/manifests")
file(MAKE_DIRECTORY "${manifests}")
foreach(case
    "{\"name\": \"sample\"}|{\"name\":\"sample\"} is not a list of exports"
    "\"sample\"|\"sample\" is not a list of exports"
    "null|null is not a list of exports"
    "[null]|export 1 of 1 is null, not an object with a name"
    "[\"sample\"]|export 1 of 1 is \"sample\", not an object with a name"
    "[[\"sample\"]]|export 1 of 1 is \\[\"sample\"\\], not an object with a name"
    "[{\"name\": \"sample\"}, {}]|export 2 of 2: name is missing, expected"
    "[{\"name\": 5}]|export 1 of 1: name is 5, expected"
    "[{\"name\": \"\"}]|export 1 of 1: name is \"\", expected"
    "[{\"name\": \"sample\", \"offset\": [0, 0]}]|export 1 of 1 \\(sample\\): offset is \\[0,0\\], expected three numbers"
    "[{\"name\": \"sample\", \"offset\": [0, 0, 0, 0]}]|offset is \\[0,0,0,0\\], expected three numbers"
    "[{\"name\": \"sample\", \"offset\": [0, 0, \"0\"]}]|offset is \\[0,0,\"0\"\\], expected three numbers"
    "[{\"name\": \"sample\", \"offset\": null}]|offset is null, expected three numbers"
    "[{\"name\": \"sample\", \"offset\": {\"x\": 0}}]|offset is {\"x\":0}, expected three numbers"
    "{\"name\": \"sample\"|")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 json)
  list(GET case 1 why)
  file(WRITE "${manifests}/exports.json" "${json}\n")
  check("${manifests}")
  expect("exports.json ${json}" 1 "^$" "^check_export\\.js: [^\n]*/exports\\.json: [^\n]*${why}[^\n]*\n$")
endforeach()

# Wrong calls: the usage line, or what is wrong with the piece setting, and status 2.
foreach(case "|usage: " "--summary|usage: " "--summary|a|b|usage: " "a|b|usage: "
             "0|--summary|${OUT}/sample.las|${piece_env}=0: expected a whole number"
             "x7|--summary|${OUT}/sample.las|${piece_env}=x7: expected a whole number")
  string(REPLACE "|" ";" case "${case}")
  list(POP_BACK case why)
  if(why MATCHES "^${piece_env}")
    list(POP_FRONT case piece)
    set(ENV{${piece_env}} "${piece}")
  endif()
  check(${case})
  unset(ENV{${piece_env}})
  expect("check_export.js ${case}" 2 "^$" "^${why}[^\n]*\n$")
endforeach()
