#!/usr/bin/env node
// Checks the LAS and LAZ files exported by the scan SDK with laz-perf, an independent LAZ
// decoder.
//
// usage: node check_export.js <folder>
//   Every <name>.laz listed in <folder>/exports.json ([{"name": ..., "offset": [x, y, z]}],
//   the offset optional) is decoded and must give exactly the records of <name>.las exported
//   from the same scene; the header fields of both files are checked (version, format, record
//   length, count, scales, offsets, bounds, identifiers, today's UTC creation date, point
//   offset, the LASzip record and chunk table). The SDK's export tests write such a folder.
// usage: node check_export.js --summary <file.las|file.laz>
//   Checks one exported file, LAS or LAZ as its header's format byte says (a LAZ file decoded
//   by laz-perf), its creation date a day of its year and not after today (UTC), and prints
//   "EXPORT OK: <n> points, bounds ..." when its records agree with its header.
'use strict';

const fs = require('fs');
const path = require('path');
let createLazPerf;
try {
  ({ createLazPerf } = require('laz-perf'));
} catch (e) {
  console.error(`laz-perf is not installed (${e.code || e.message}): run \`npm ci\` in ${__dirname}`);
  process.exit(1);
}

// A failure the script reports in one line with its own words, not as a stack trace.
class InputError extends Error {}

const USAGE = 'usage: node check_export.js <folder> | --summary <file.las|file.laz>';

// A command line the script does not take: the usage line and status 2.
class UsageError extends InputError {
  constructor() {
    super(USAGE);
  }
}

// The bytes of a file the command line names; a missing or unreadable file is one line.
function readInput(file) {
  try {
    return fs.readFileSync(file);
  } catch (e) {
    const why = { ENOENT: 'no such file', EACCES: 'permission denied', EISDIR: 'a folder, not a file' }[e.code];
    throw new InputError(`cannot read ${file}: ${why || e.code || e.message}`);
  }
}

const CHUNK = 50000;
const LASZIP_PAYLOAD = Buffer.from(
  ('0200 0000 0202 0000 00000000 50C30000 FFFFFFFFFFFFFFFF FFFFFFFFFFFFFFFF' +
   ' 0200 0600 1400 0200 0800 0600 0200').replace(/ /g, ''), 'hex');

function text(buf, offset, width) {
  const s = buf.subarray(offset, offset + width);
  const nul = s.indexOf(0);
  return s.subarray(0, nul < 0 ? width : nul).toString('latin1');
}

function header(f) {
  const h = {
    signature: f.subarray(0, 4).toString('latin1'),
    major: f.readUInt8(24), minor: f.readUInt8(25),
    system: text(f, 26, 32), software: text(f, 58, 32),
    day: f.readUInt16LE(90), year: f.readUInt16LE(92),
    headerSize: f.readUInt16LE(94), pointOffset: f.readUInt32LE(96), vlrs: f.readUInt32LE(100),
    format: f.readUInt8(104), recordLength: f.readUInt16LE(105), count: f.readUInt32LE(107),
    scale: [], offset: [], max: [], min: [],
  };
  for (let a = 0; a < 3; a++) {
    h.scale.push(f.readDoubleLE(131 + 8 * a));
    h.offset.push(f.readDoubleLE(155 + 8 * a));
    h.max.push(f.readDoubleLE(179 + 16 * a));
    h.min.push(f.readDoubleLE(187 + 16 * a));
  }
  return h;
}

// Day of year (1 January = 1) and year of a time, in UTC.
function utcDay(ms) {
  const d = new Date(ms);
  const start = Date.UTC(d.getUTCFullYear(), 0, 1);
  return { day: Math.floor((ms - start) / 86400000) + 1, year: d.getUTCFullYear() };
}

// Why a creation date is not one a file can carry, or null: the day must be one of its year
// (1 January is day 1) and not after today. The writer dates its files in UTC, so a file made
// today anywhere is dated today UTC at the latest.
function creationDateProblem(day, year, today) {
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  if (day < 1 || day > (leap ? 366 : 365)) return `is not a day of that year (1 to ${leap ? 366 : 365})`;
  if (year > today.year || (year === today.year && day > today.day))
    return `is in the future (today is day ${today.day} of ${today.year}, UTC)`;
  return null;
}

// Bounds of 26-byte records in file coordinates (0 without records).
function recordBounds(records, count, h) {
  const min = [0, 0, 0], max = [0, 0, 0];
  for (let i = 0; i < count; i++) {
    for (let a = 0; a < 3; a++) {
      const v = records.readInt32LE(26 * i + 4 * a) * h.scale[a] + h.offset[a];
      if (i === 0 || v < min[a]) min[a] = v;
      if (i === 0 || v > max[a]) max[a] = v;
    }
  }
  return { min, max };
}

let lazPerf = null;
async function decoderModule() {
  if (!lazPerf) lazPerf = await createLazPerf();
  return lazPerf;
}

// All records of a LAZ file, decoded by laz-perf.
async function decode(laz, fail) {
  const M = await decoderModule();
  const filePtr = M._malloc(laz.length);
  M.HEAPU8.set(laz, filePtr);
  const reader = new M.LASZip();
  const pt = M._malloc(26);
  try {
    reader.open(filePtr, laz.length);
    const n = reader.getCount();
    if (reader.getPointFormat() !== 2) fail(`laz-perf: point format ${reader.getPointFormat()}`);
    if (reader.getPointLength() !== 26) fail(`laz-perf: point length ${reader.getPointLength()}`);
    const out = Buffer.alloc(26 * n);
    for (let i = 0; i < n; i++) {
      reader.getPoint(pt);
      out.set(M.HEAPU8.subarray(pt, pt + 26), 26 * i);
    }
    return out;
  } catch (e) {
    lazPerf = null;
    fail(`laz-perf failed: ${String(e.message || e).slice(0, 120)}`);
    return null;
  } finally {
    reader.delete();
    M._free(pt);
    M._free(filePtr);
  }
}

function checkHeader(f, h, what, expect, fail) {
  const eq = (got, want, field) => {
    if (got !== want) fail(`${what}: ${field} is ${got}, expected ${want}`);
  };
  eq(h.signature, 'LASF', 'signature');
  eq(h.major, 1, 'version major');
  eq(h.minor, 3, 'version minor');
  eq(h.system, 'Unknown', 'system identifier');
  eq(h.software, 'Pelko', 'generating software');
  if (expect.days) {
    if (!expect.days.some((d) => d.day === h.day && d.year === h.year))
      fail(`${what}: creation day ${h.day} of ${h.year}, expected today (UTC)`);
  } else {
    const problem = creationDateProblem(h.day, h.year, utcDay(expect.now));
    if (problem) fail(`${what}: creation day ${h.day} of ${h.year} ${problem}`);
  }
  eq(h.headerSize, 235, 'header size');
  eq(h.recordLength, 26, 'record length');
  for (let a = 0; a < 3; a++) {
    eq(h.scale[a], 0.01, `scale ${'xyz'[a]}`);
    if (expect.offset) eq(h.offset[a], expect.offset[a], `offset ${'xyz'[a]}`);
  }
  eq(f.readBigUInt64LE(227), 0n, 'waveform offset');
}

function checkBounds(h, records, what, fail) {
  const b = recordBounds(records, h.count, h);
  for (let a = 0; a < 3; a++) {
    if (Math.abs(h.min[a] - b.min[a]) > 1e-9 || Math.abs(h.max[a] - b.max[a]) > 1e-9)
      fail(`${what}: ${'xyz'[a]} bounds [${h.min[a]}, ${h.max[a]}], records span [${b.min[a]}, ${b.max[a]}]`);
  }
  return b;
}

function checkLazLayout(laz, h, fail) {
  if (h.format !== 0x82) fail(`LAZ: format byte ${h.format}, expected 130`);
  if (h.pointOffset !== 335) fail(`LAZ: point offset ${h.pointOffset}, expected 335`);
  if (h.vlrs !== 1) fail(`LAZ: VLR count ${h.vlrs}`);
  if (text(laz, 237, 16) !== 'laszip encoded' || laz.readUInt16LE(253) !== 22204 || laz.readUInt16LE(255) !== 46)
    fail('LAZ: LASzip record header');
  if (!laz.subarray(289, 335).equals(LASZIP_PAYLOAD)) fail('LAZ: LASzip record payload (chunk size 50000)');
  const table = Number(laz.readBigInt64LE(335));
  const chunks = Math.ceil(h.count / CHUNK);
  if (table < 343 || table + 8 > laz.length) fail(`LAZ: chunk table pointer ${table} outside the file`);
  else if (laz.readUInt32LE(table + 4) !== chunks) fail(`LAZ: ${laz.readUInt32LE(table + 4)} chunks, expected ${chunks}`);
  return chunks;
}

// The uncompressed layout: format 2, no VLR, the records right after the 235-byte header.
function checkLasLayout(las, h, fail) {
  if (h.format !== 2) fail(`LAS: format byte ${h.format}, expected 2`);
  if (h.pointOffset !== 235) fail(`LAS: point offset ${h.pointOffset}, expected 235`);
  if (h.vlrs !== 0) fail(`LAS: VLR count ${h.vlrs}`);
  if (las.length !== 235 + 26 * h.count) fail(`LAS: file size ${las.length} for ${h.count} points`);
}

async function checkPair(dir, c, days, fail) {
  const las = readInput(path.join(dir, `${c.name}.las`));
  const laz = readInput(path.join(dir, `${c.name}.laz`));
  const hs = header(las), hz = header(laz);
  checkHeader(las, hs, 'LAS', { days, offset: c.offset }, fail);
  checkHeader(laz, hz, 'LAZ', { days, offset: c.offset }, fail);
  checkLasLayout(las, hs, fail);
  if (hz.count !== hs.count) fail(`LAZ count ${hz.count}, LAS count ${hs.count}`);
  const chunks = checkLazLayout(laz, hz, fail);
  // The header blocks differ only in point offset, VLR count and format byte.
  const a = Buffer.from(las.subarray(0, 235)), b = Buffer.from(laz.subarray(0, 235));
  for (const buf of [a, b]) buf.fill(0, 96, 105);
  if (!a.equals(b)) fail('LAS and LAZ headers differ beyond offset, VLR count and format');

  const records = las.subarray(235, 235 + 26 * hs.count);
  checkBounds(hs, records, 'LAS', fail);
  const decoded = await decode(laz, fail);
  if (decoded) {
    if (decoded.length !== records.length) fail(`laz-perf decoded ${decoded.length / 26} points, LAS has ${hs.count}`);
    else if (!decoded.equals(records)) {
      for (let i = 0; i < hs.count; i++) {
        if (Buffer.compare(decoded.subarray(26 * i, 26 * i + 26), records.subarray(26 * i, 26 * i + 26)) !== 0) {
          fail(`record ${i} differs: decoded ${decoded.subarray(26 * i, 26 * i + 26).toString('hex')}`);
          break;
        }
      }
    }
  }
  return { count: hs.count, chunks };
}

async function summary(file) {
  const problems = [];
  const fail = (m) => problems.push(m);
  const f = readInput(file);
  let b = null, h = null;
  if (f.length < 235) {
    fail(`${f.length} bytes: shorter than a LAS header`);
  } else {
    h = header(f);
    // Bit 7 of the format byte marks the compressed form.
    const compressed = (h.format & 0x80) !== 0;
    const what = compressed ? 'LAZ' : 'LAS';
    // A file checked days after its export is as good as it was: its date need only be real.
    checkHeader(f, h, what, { now: Date.now() }, fail);
    let records = null;
    if (compressed) {
      checkLazLayout(f, h, fail);
      records = await decode(f, fail);
      if (records && records.length !== 26 * h.count)
        fail(`laz-perf decoded ${records.length / 26} points, header says ${h.count}`);
    } else {
      checkLasLayout(f, h, fail);
      if (f.length === 235 + 26 * h.count) records = f.subarray(235);
    }
    if (records && records.length === 26 * h.count) b = checkBounds(h, records, what, fail);
  }
  if (problems.length || !b) {
    console.log(`EXPORT FAILED: ${file}`);
    for (const p of problems) console.log(`  ${p}`);
    process.exit(1);
  }
  const fixed = (v) => v.map((x) => x.toFixed(2)).join(', ');
  console.log(`EXPORT OK: ${h.count} points, bounds (${fixed(b.min)}) - (${fixed(b.max)})`);
}

async function main() {
  const args = process.argv.slice(2);
  if (args[0] === '--summary') {
    if (args.length !== 2) throw new UsageError();
    return summary(args[1]);
  }
  const dir = args[0];
  if (args.length !== 1) throw new UsageError();
  let stat = null;
  try {
    stat = fs.statSync(dir);
  } catch (e) {
    throw new InputError(`cannot read ${dir}: ${e.code === 'ENOENT' ? 'no such folder' : e.code || e.message}`);
  }
  if (!stat.isDirectory()) throw new InputError(`${dir} is a file: check one exported file with --summary ${dir}`);
  let cases;
  try {
    cases = JSON.parse(readInput(path.join(dir, 'exports.json')).toString('utf8'));
  } catch (e) {
    throw e instanceof InputError ? e : new InputError(`${path.join(dir, 'exports.json')}: ${e.message}`);
  }
  // Files written just before midnight may carry yesterday's date.
  const now = Date.now();
  const days = [utcDay(now), utcDay(now - 3600000)];
  let passed = 0, failed = 0;
  for (const c of cases) {
    const problems = [];
    const r = await checkPair(dir, c, days, (msg) => problems.push(msg));
    if (problems.length === 0) {
      passed++;
      console.log(`ok   ${c.name} (${r.count} points, ${r.chunks} chunks)`);
    } else {
      failed++;
      console.log(`FAIL ${c.name}`);
      for (const p of problems) console.log(`     ${p}`);
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && passed > 0 ? 0 : 1);
}

main().catch((e) => {
  if (e instanceof UsageError) {
    console.error(USAGE);
    process.exit(2);
  }
  if (e instanceof InputError) {
    console.error(`check_export.js: ${e.message}`);
    process.exit(1);
  }
  console.error(e);
  process.exit(1);
});
