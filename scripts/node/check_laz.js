#!/usr/bin/env node
// Cross-checks the LAZ files of our LAS/LAZ writer with laz-perf, an
// independent LAZ decoder: every <name>.laz in the folder is decoded and each
// 26-byte record compared with the uncompressed <name>.las written from the
// same points; the header fields of both files are compared with cases.json.
//
// usage: node check_laz.js <folder>
'use strict';

const fs = require('fs');
const path = require('path');
// Without the reference decoder nothing can be checked: say so and fail.
let createLazPerf;
try {
  ({ createLazPerf } = require('laz-perf'));
} catch (e) {
  console.error(`laz-perf is not installed (${e.code || e.message}): run \`npm ci\` in ${__dirname}`);
  process.exit(1);
}

const LASZIP_PAYLOAD = Buffer.from(
  ('0200 0000 0202 0000 00000000 50C30000 FFFFFFFFFFFFFFFF FFFFFFFFFFFFFFFF' +
   ' 0200 0600 1400 0200 0800 0600 0200').replace(/ /g, ''), 'hex');

function text(buf, offset, width) {
  const s = buf.subarray(offset, offset + width);
  const nul = s.indexOf(0);
  return s.subarray(0, nul < 0 ? width : nul).toString('latin1');
}

function checkCommonHeader(f, c, what, fail) {
  const eq = (got, want, field) => {
    if (got !== want) fail(`${what}: ${field} is ${got}, expected ${want}`);
  };
  eq(f.subarray(0, 4).toString('latin1'), 'LASF', 'signature');
  eq(f.readUInt16LE(4), c.fileSourceId, 'file source id');
  eq(f.readUInt16LE(6), c.globalEncoding, 'global encoding');
  eq(f.subarray(8, 24).toString('hex'), c.guid, 'project GUID');
  eq(f.readUInt8(24), 1, 'version major');
  eq(f.readUInt8(25), 3, 'version minor');
  eq(text(f, 26, 32), c.systemIdentifier, 'system identifier');
  eq(text(f, 58, 32), c.generatingSoftware, 'generating software');
  eq(f.readUInt16LE(90), c.day, 'creation day');
  eq(f.readUInt16LE(92), c.year, 'creation year');
  eq(f.readUInt16LE(94), 235, 'header size');
  eq(f.readUInt16LE(105), 26, 'record length');
  eq(f.readUInt32LE(107), c.count, 'point count');
  for (let i = 0; i < 5; i++) eq(f.readUInt32LE(111 + 4 * i), c.byReturn[i], `points by return ${i + 1}`);
  for (let a = 0; a < 3; a++) {
    eq(f.readDoubleLE(131 + 8 * a), c.scale[a], `scale ${'xyz'[a]}`);
    eq(f.readDoubleLE(155 + 8 * a), c.offset[a], `offset ${'xyz'[a]}`);
    eq(f.readDoubleLE(179 + 16 * a), c.max[a], `max ${'xyz'[a]}`);
    eq(f.readDoubleLE(187 + 16 * a), c.min[a], `min ${'xyz'[a]}`);
  }
  eq(f.readBigUInt64LE(227), 0n, 'waveform offset');
}

// One decoder module serves every case; after a failure (which may leave the
// module aborted) a fresh one is made.
let lazPerf = null;
async function decoderModule() {
  if (!lazPerf) lazPerf = await createLazPerf();
  return lazPerf;
}

async function checkCase(dir, c, fail) {
  const las = fs.readFileSync(path.join(dir, `${c.name}.las`));
  const laz = fs.readFileSync(path.join(dir, `${c.name}.laz`));
  checkCommonHeader(las, c, 'LAS', fail);
  checkCommonHeader(laz, c, 'LAZ', fail);

  // Uncompressed file: no VLR, the records right after the header.
  if (las.readUInt8(104) !== 2) fail(`LAS: format byte ${las.readUInt8(104)}, expected 2`);
  if (las.readUInt32LE(96) !== 235) fail(`LAS: point offset ${las.readUInt32LE(96)}`);
  if (las.readUInt32LE(100) !== 0) fail(`LAS: VLR count ${las.readUInt32LE(100)}`);
  if (las.length !== 235 + 26 * c.count) fail(`LAS: file size ${las.length}, expected ${235 + 26 * c.count}`);

  // Compressed file: format 2 with the compression bit, the LASzip VLR,
  // the chunk table pointer and the table header.
  if (laz.readUInt8(104) !== 0x82) fail(`LAZ: format byte ${laz.readUInt8(104)}, expected 130`);
  if (laz.readUInt32LE(96) !== 335) fail(`LAZ: point offset ${laz.readUInt32LE(96)}`);
  if (laz.readUInt32LE(100) !== 1) fail(`LAZ: VLR count ${laz.readUInt32LE(100)}`);
  if (text(laz, 237, 16) !== 'laszip encoded' || laz.readUInt16LE(253) !== 22204 || laz.readUInt16LE(255) !== 46)
    fail('LAZ: LASzip VLR header');
  const payload = Buffer.from(LASZIP_PAYLOAD);
  payload.writeUInt32LE(c.chunkSize, 12);
  if (!laz.subarray(289, 335).equals(payload)) fail('LAZ: LASzip VLR payload');
  const table = Number(laz.readBigInt64LE(335));
  const chunks = Math.ceil(c.count / c.chunkSize);
  if (table < 343 || table + 8 > laz.length) fail(`LAZ: chunk table pointer ${table} outside the file`);
  else {
    if (laz.readUInt32LE(table) !== 0) fail('LAZ: chunk table version');
    if (laz.readUInt32LE(table + 4) !== chunks) fail(`LAZ: ${laz.readUInt32LE(table + 4)} chunks, expected ${chunks}`);
    if (chunks === 0 && table + 8 !== laz.length) fail('LAZ: bytes after the empty chunk table');
  }
  // The header blocks differ only in point offset, VLR count and format byte.
  const a = Buffer.from(las.subarray(0, 235)), b = Buffer.from(laz.subarray(0, 235));
  for (const buf of [a, b]) { buf.fill(0, 96, 105); }
  if (!a.equals(b)) fail('LAS and LAZ headers differ beyond offset, VLR count and format');

  // Decode with laz-perf, record by record.
  const M = await decoderModule();
  const filePtr = M._malloc(laz.length);
  M.HEAPU8.set(laz, filePtr);
  const reader = new M.LASZip();
  const pt = M._malloc(26);
  let mismatches = 0;
  try {
    reader.open(filePtr, laz.length);
    if (reader.getCount() !== c.count) fail(`laz-perf: count ${reader.getCount()}, expected ${c.count}`);
    if (reader.getPointFormat() !== 2) fail(`laz-perf: point format ${reader.getPointFormat()}`);
    if (reader.getPointLength() !== 26) fail(`laz-perf: point length ${reader.getPointLength()}`);
    for (let i = 0; i < c.count; i++) {
      reader.getPoint(pt);
      const got = M.HEAPU8.subarray(pt, pt + 26);
      const want = las.subarray(235 + 26 * i, 235 + 26 * (i + 1));
      if (Buffer.compare(got, want) !== 0) {
        if (++mismatches <= 5)
          fail(`record ${i}: decoded ${Buffer.from(got).toString('hex')}, written ${want.toString('hex')}`);
      }
    }
    if (mismatches > 5) fail(`${mismatches} records differ in all`);

    // Each chunk decodes on its own from where the chunk table puts it.
    if (c.chunkStarts.length !== chunks) fail(`manifest lists ${c.chunkStarts.length} chunks, expected ${chunks}`);
    for (let j = 0; j < c.chunkStarts.length; j++) {
      const first = j * c.chunkSize, n = Math.min(c.chunkSize, c.count - first);
      const chunk = new M.ChunkDecoder();
      try {
        chunk.open(2, 26, filePtr + c.chunkStarts[j]);
        for (let i = 0; i < n; i++) {
          chunk.getPoint(pt);
          const want = las.subarray(235 + 26 * (first + i), 235 + 26 * (first + i + 1));
          if (Buffer.compare(M.HEAPU8.subarray(pt, pt + 26), want) !== 0) {
            fail(`chunk ${j} decoded alone differs at its point ${i}`);
            break;
          }
        }
      } finally {
        chunk.delete();
      }
    }
  } catch (e) {
    lazPerf = null;
    fail(`laz-perf failed: ${String(e.message || e).slice(0, 120)}`);
  } finally {
    reader.delete();
    M._free(pt);
    M._free(filePtr);
  }
}

async function main() {
  const dir = process.argv[2];
  if (!dir) {
    console.error('usage: node check_laz.js <folder>');
    process.exit(2);
  }
  const cases = JSON.parse(fs.readFileSync(path.join(dir, 'cases.json'), 'utf8'));
  let passed = 0, failed = 0;
  for (const c of cases) {
    const problems = [];
    await checkCase(dir, c, (msg) => problems.push(msg));
    if (problems.length === 0) {
      passed++;
      console.log(`ok   ${c.name} (${c.count} points)`);
    } else {
      failed++;
      console.log(`FAIL ${c.name} (${c.count} points)`);
      for (const p of problems) console.log(`     ${p}`);
    }
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && passed > 0 ? 0 : 1);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
