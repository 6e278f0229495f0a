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
//
// A wrong command line prints the usage line and exits with 2; any other failure exits with 1.
// Only regular files are read, and in pieces: a LAS file PIECE_RECORDS records at a time, a LAZ
// file one chunk at a time, so a file of any size the format holds is checked in the same
// memory. CHECK_EXPORT_PIECE_RECORDS sets another number of records a piece (the tests take a
// small one to go through many pieces of a small file).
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

// A call the script does not take: the usage line (or what is wrong with the call) and status 2.
class UsageError extends InputError {
  constructor(message = USAGE) {
    super(message);
  }
}

const HEADER = 235;          // the LAS 1.3 header block
const RECORD = 26;           // a record of point format 2
const LAZ_POINTS = 343;      // LAZ: header, LASzip record, chunk table pointer; then the chunks
const CHUNK = 50000;         // records of a LAZ chunk
// The bytes a chunk may take by the chunk table. The coder spends at most about 50 bytes on a
// 26-byte record, whatever its values, so this is far above any real chunk; a table asking for
// more is refused rather than read into memory.
const MAX_CHUNK_BYTES = 4 * RECORD * CHUNK;
// Zeros after a chunk's bytes: a decoder reading past a chunk cut short reads these, the same
// on every run.
const CHUNK_SLACK = 4096;

const PIECE_ENV = 'CHECK_EXPORT_PIECE_RECORDS';
const MAX_PIECE_RECORDS = 1 << 20;

// Records read from a LAS file at a time.
function pieceRecords() {
  const v = process.env[PIECE_ENV];
  if (v === undefined) return 1 << 16;
  const n = /^[1-9][0-9]{0,6}$/.test(v) ? Number(v) : 0;
  if (n < 1 || n > MAX_PIECE_RECORDS)
    throw new UsageError(`${PIECE_ENV}=${v}: expected a whole number of records from 1 to ${MAX_PIECE_RECORDS}`);
  return n;
}

// A regular file the command line names, opened for reading. O_NONBLOCK lets a FIFO open at
// once instead of waiting for a writer, and the descriptor's own status decides: anything but a
// regular file (a FIFO, a device such as /dev/zero, a folder) is refused before a byte is read.
// Reads go through that descriptor and stop at the size the file had when it was opened.
class Input {
  constructor(file) {
    this.file = file;
    const c = fs.constants;
    try {
      this.fd = fs.openSync(file, c.O_RDONLY | c.O_NONBLOCK | c.O_NOCTTY);
    } catch (e) {
      const why = { ENOENT: 'no such file', EACCES: 'permission denied', EISDIR: 'a folder, not a file' }[e.code];
      throw new InputError(`cannot read ${file}: ${why || e.code || e.message}`);
    }
    let st;
    try {
      st = fs.fstatSync(this.fd, { bigint: true });
    } catch (e) {
      this.close();
      throw new InputError(`cannot read ${file}: ${e.code || e.message}`);
    }
    if (!st.isFile()) {
      this.close();
      const what = st.isDirectory() ? 'a folder, not a file'
        : st.isFIFO() ? 'a FIFO, not a regular file'
          : st.isSocket() ? 'a socket, not a regular file'
            : st.isCharacterDevice() || st.isBlockDevice() ? 'a device, not a regular file'
              : 'not a regular file';
      throw new InputError(`cannot read ${file}: ${what}`);
    }
    this.size = st.size;  // BigInt: exact whatever the file's size
  }

  // Fills buf with the file's bytes from position on (a Number or a BigInt).
  readInto(buf, position) {
    let got = 0;
    while (got < buf.length) {
      let n;
      try {
        n = fs.readSync(this.fd, buf, got, buf.length - got, BigInt(position) + BigInt(got));
      } catch (e) {
        throw new InputError(`cannot read ${this.file}: ${e.code || e.message}`);
      }
      if (n === 0) {
        throw new InputError(`cannot read ${this.file}: it ends at byte ${BigInt(position) + BigInt(got)}` +
                             ` while being read (it had ${this.size} bytes when opened)`);
      }
      got += n;
    }
    return buf;
  }

  read(position, length) {
    return this.readInto(Buffer.alloc(length), position);
  }

  // The first `length` bytes, or the whole file when it is shorter.
  head(length) {
    return this.read(0, this.size < BigInt(length) ? Number(this.size) : length);
  }

  close() {
    if (this.fd !== undefined) fs.closeSync(this.fd);
    this.fd = undefined;
  }
}

// Runs use(input) with the file open and closes it afterwards.
async function withInput(file, use) {
  const input = new Input(file);
  try {
    return await use(input);
  } finally {
    input.close();
  }
}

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
    // A LAS 1.3 header holds the point count in 32 bits and nowhere else.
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

// Bounds of 26-byte records in file coordinates, taken piece by piece (0 without records).
class Bounds {
  constructor(h) {
    this.h = h;
    this.seen = 0;
    this.min = [0, 0, 0];
    this.max = [0, 0, 0];
  }

  add(records) {
    const { scale, offset } = this.h;
    const { min, max } = this;
    const n = records.length / RECORD;
    for (let i = 0; i < n; i++, this.seen++) {
      for (let a = 0; a < 3; a++) {
        const v = records.readInt32LE(RECORD * i + 4 * a) * scale[a] + offset[a];
        if (this.seen === 0 || v < min[a]) min[a] = v;
        if (this.seen === 0 || v > max[a]) max[a] = v;
      }
    }
  }
}

// Hands the records [first, first + count) of an uncompressed file to visit(records, index),
// a piece at a time; records is only valid during the call.
function forEachLasPiece(input, first, count, visit) {
  const piece = pieceRecords();
  const buf = Buffer.allocUnsafe(RECORD * Math.min(piece, Math.max(count, 1)));
  for (let done = 0; done < count;) {
    const n = Math.min(piece, count - done);
    const records = input.readInto(buf.subarray(0, RECORD * n), HEADER + RECORD * (first + done));
    visit(records, first + done);
    done += n;
  }
}

// ---------------------------------------------------------------- the LAZ chunk table
// The table stores each chunk's byte count, coded as LASzip codes it: an adaptive arithmetic
// coder, each count predicted by the one before (32-bit integer compressor, context 1).
// laz-perf decodes the chunks themselves but does not give the table out, so it is read here;
// the counts must add up to the bytes the chunks take in the file.

const AC_MIN_LENGTH = 0x01000000;
const BM_LENGTH_SHIFT = 13;
const BM_MAX_COUNT = 1 << 13;
const DM_LENGTH_SHIFT = 15;
const DM_MAX_COUNT = 1 << 15;

class TableCutShort extends Error {}

// Bytes [start, end) of a file, a buffer at a time.
class ByteReader {
  constructor(input, start, end) {
    this.input = input;
    this.pos = start;
    this.end = end;
    this.buf = Buffer.alloc(0);
    this.at = 0;
  }

  next() {
    if (this.at === this.buf.length) {
      if (this.pos >= this.end) throw new TableCutShort();
      const left = this.end - this.pos;
      this.buf = this.input.read(this.pos, left < 65536n ? Number(left) : 65536);
      this.pos += BigInt(this.buf.length);
      this.at = 0;
    }
    return this.buf[this.at++];
  }
}

class BitModel {
  constructor() {
    this.bit0Count = 1;
    this.bitCount = 2;
    this.bit0Prob = 1 << (BM_LENGTH_SHIFT - 1);
    this.updateCycle = 4;
    this.bitsUntilUpdate = 4;
  }

  update() {
    if ((this.bitCount += this.updateCycle) > BM_MAX_COUNT) {
      this.bitCount = (this.bitCount + 1) >>> 1;
      this.bit0Count = (this.bit0Count + 1) >>> 1;
      if (this.bit0Count === this.bitCount) ++this.bitCount;
    }
    const scale = Math.floor(0x80000000 / this.bitCount);
    this.bit0Prob = (this.bit0Count * scale) >>> (31 - BM_LENGTH_SHIFT);
    this.updateCycle = Math.min((5 * this.updateCycle) >>> 2, 64);
    this.bitsUntilUpdate = this.updateCycle;
  }
}

class SymbolModel {
  constructor(symbols) {
    this.symbols = symbols;
    this.distribution = new Uint32Array(symbols);
    this.symbolCount = new Uint32Array(symbols).fill(1);
    this.totalCount = 0;
    this.updateCycle = symbols;
    this.update();
    this.symbolsUntilUpdate = this.updateCycle = (symbols + 6) >>> 1;
  }

  update() {
    if ((this.totalCount += this.updateCycle) > DM_MAX_COUNT) {
      this.totalCount = 0;
      for (let n = 0; n < this.symbols; n++)
        this.totalCount += (this.symbolCount[n] = (this.symbolCount[n] + 1) >>> 1);
    }
    const scale = Math.floor(0x80000000 / this.totalCount);
    let sum = 0;
    for (let k = 0; k < this.symbols; k++) {
      this.distribution[k] = (scale * sum) >>> (31 - DM_LENGTH_SHIFT);
      sum += this.symbolCount[k];
    }
    this.updateCycle = Math.min((5 * this.updateCycle) >>> 2, (this.symbols + 6) << 3);
    this.symbolsUntilUpdate = this.updateCycle;
  }
}

// Whatever the bytes, every step narrows a non-empty interval: the decoder neither loops nor
// indexes outside its models on a damaged table.
class ArithmeticDecoder {
  constructor(reader) {
    this.reader = reader;
    this.length = 0xFFFFFFFF;
    this.value = 0;
    for (let i = 0; i < 4; i++) this.value = ((this.value << 8) | reader.next()) >>> 0;
  }

  renormalize() {
    do {
      this.value = ((this.value << 8) | this.reader.next()) >>> 0;
      this.length = (this.length << 8) >>> 0;
    } while (this.length < AC_MIN_LENGTH);
  }

  decodeBit(m) {
    const x = m.bit0Prob * (this.length >>> BM_LENGTH_SHIFT);
    const bit = this.value >= x ? 1 : 0;
    if (bit === 0) {
      this.length = x;
      ++m.bit0Count;
    } else {
      this.value -= x;
      this.length -= x;
    }
    if (this.length < AC_MIN_LENGTH) this.renormalize();
    if (--m.bitsUntilUpdate === 0) m.update();
    return bit;
  }

  decodeSymbol(m) {
    let n = m.symbols, sym = 0, x = 0, y = this.length;
    this.length >>>= DM_LENGTH_SHIFT;
    let k = n >>> 1;
    do {
      const z = this.length * m.distribution[k];
      if (z > this.value) {
        n = k;
        y = z;
      } else {
        sym = k;
        x = z;
      }
    } while ((k = (sym + n) >>> 1) !== sym);
    this.value -= x;
    this.length = y - x;
    if (this.length < AC_MIN_LENGTH) this.renormalize();
    ++m.symbolCount[sym];
    if (--m.symbolsUntilUpdate === 0) m.update();
    return sym;
  }

  readBits(bits) {
    if (bits > 19) {
      const low = this.readBits(16);
      return ((this.readBits(bits - 16) << 16) | low) >>> 0;
    }
    this.length >>>= bits;
    const sym = Math.floor(this.value / this.length);
    this.value -= this.length * sym;
    if (this.length < AC_MIN_LENGTH) this.renormalize();
    return sym;
  }
}

// The 32-bit integer decompressor with 8 high bits coded by models (LASzip's defaults).
class IntegerDecompressor {
  constructor(dec, contexts) {
    this.dec = dec;
    this.bits = [];
    for (let i = 0; i < contexts; i++) this.bits.push(new SymbolModel(33));
    this.corrector = [new BitModel()];
    for (let i = 1; i <= 32; i++) this.corrector.push(null);  // made when first used
  }

  correctorModel(k) {
    if (!this.corrector[k]) this.corrector[k] = new SymbolModel(1 << Math.min(k, 8));
    return this.corrector[k];
  }

  decompress(pred, context) {
    const k = this.dec.decodeSymbol(this.bits[context]);
    let c;
    if (k === 0) {
      c = this.dec.decodeBit(this.corrector[0]);
    } else if (k < 32) {
      c = this.dec.decodeSymbol(this.correctorModel(k));
      if (k > 8) c = c * 2 ** (k - 8) + this.dec.readBits(k - 8);
      c = c >= 2 ** (k - 1) ? c + 1 : c - (2 ** k - 1);
    } else {
      c = -0x80000000;
    }
    return (pred + c) | 0;
  }
}

// The byte count of each chunk by the chunk table at `table`, or null after saying why not.
function readChunkTable(input, table, chunks, fail) {
  const sizes = [];
  if (chunks > 0) {
    try {
      const dec = new ArithmeticDecoder(new ByteReader(input, table + 8n, input.size));
      const ic = new IntegerDecompressor(dec, 2);
      let pred = 0;
      for (let j = 0; j < chunks; j++) {
        pred = ic.decompress(pred, 1);
        sizes.push(pred >>> 0);
      }
    } catch (e) {
      if (!(e instanceof TableCutShort)) throw e;
      fail(`LAZ: the chunk table ends before its ${chunks} chunks are read`);
      return null;
    }
  }
  const big = sizes.findIndex((s) => s > MAX_CHUNK_BYTES);
  if (big >= 0) {
    fail(`LAZ: chunk ${big} takes ${sizes[big]} bytes by the chunk table, more than ${MAX_CHUNK_BYTES}` +
         ` for ${CHUNK} records`);
    return null;
  }
  const total = sizes.reduce((s, v) => s + BigInt(v), 0n);
  if (total !== table - BigInt(LAZ_POINTS)) {
    fail(`LAZ: the chunk table's ${chunks} chunks take ${total} bytes, the file has ${table - BigInt(LAZ_POINTS)}` +
         ' between the chunk table pointer and the table');
    return null;
  }
  return sizes;
}

let lazPerf = null;
async function decoderModule() {
  if (!lazPerf) lazPerf = await createLazPerf();
  return lazPerf;
}

// Decodes every record of a LAZ file with laz-perf, one chunk at a time from where the chunk
// table puts it, and hands each chunk's records to visit(records, index); records is only
// valid during the call. False (after saying why) when the file could not be decoded.
async function decodeChunks(input, h, layout, visit, fail) {
  const sizes = readChunkTable(input, layout.table, layout.chunks, fail);
  if (!sizes) return false;
  const M = await decoderModule();
  let data = 0, out = 0;
  try {
    data = M._malloc(MAX_CHUNK_BYTES + CHUNK_SLACK);
    out = M._malloc(RECORD * CHUNK);
    if (!data || !out) throw new Error('no memory for a chunk');
    let at = BigInt(LAZ_POINTS), dirty = MAX_CHUNK_BYTES + CHUNK_SLACK;
    for (let j = 0; j < sizes.length; j++) {
      const n = Math.min(CHUNK, h.count - j * CHUNK);
      const bytes = sizes[j];
      input.readInto(Buffer.from(M.HEAPU8.buffer, data, bytes), at);
      if (dirty > bytes) M.HEAPU8.fill(0, data + bytes, data + dirty);
      dirty = bytes;
      at += BigInt(bytes);
      const chunk = new M.ChunkDecoder();
      try {
        chunk.open(2, RECORD, data);
        for (let i = 0; i < n; i++) chunk.getPoint(out + RECORD * i);
      } finally {
        chunk.delete();
      }
      visit(Buffer.from(M.HEAPU8.buffer, out, RECORD * n), j * CHUNK);
    }
    return true;
  } catch (e) {
    if (e instanceof InputError) throw e;
    lazPerf = null;
    fail(`laz-perf failed: ${String(e.message || e).slice(0, 120)}`);
    return false;
  } finally {
    if (lazPerf) {
      M._free(out);
      M._free(data);
    }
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

function checkBounds(h, b, what, fail) {
  for (let a = 0; a < 3; a++) {
    if (Math.abs(h.min[a] - b.min[a]) > 1e-9 || Math.abs(h.max[a] - b.max[a]) > 1e-9)
      fail(`${what}: ${'xyz'[a]} bounds [${h.min[a]}, ${h.max[a]}], records span [${b.min[a]}, ${b.max[a]}]`);
  }
  return b;
}

// The first 343 bytes of a LAZ file, zeros where the file is shorter.
function lazHead(input) {
  const laz = Buffer.alloc(LAZ_POINTS);
  input.head(LAZ_POINTS).copy(laz);
  return laz;
}

// The compressed layout: the LASzip record, the chunk table pointer and the table's chunk
// count. Gives the chunk count expected from the header and, when the table can be read, where
// it is.
function checkLazLayout(input, laz, h, fail) {
  if (h.format !== 0x82) fail(`LAZ: format byte ${h.format}, expected 130`);
  if (h.pointOffset !== 335) fail(`LAZ: point offset ${h.pointOffset}, expected 335`);
  if (h.vlrs !== 1) fail(`LAZ: VLR count ${h.vlrs}`);
  if (text(laz, 237, 16) !== 'laszip encoded' || laz.readUInt16LE(253) !== 22204 || laz.readUInt16LE(255) !== 46)
    fail('LAZ: LASzip record header');
  if (!laz.subarray(289, 335).equals(LASZIP_PAYLOAD)) fail('LAZ: LASzip record payload (chunk size 50000)');
  const table = laz.readBigInt64LE(335);
  const chunks = Math.ceil(h.count / CHUNK);
  let layout = null;
  if (table < BigInt(LAZ_POINTS) || table + 8n > input.size) {
    fail(`LAZ: chunk table pointer ${table} outside the file`);
  } else {
    const listed = input.read(table + 4n, 4).readUInt32LE(0);
    if (listed !== chunks) fail(`LAZ: ${listed} chunks, expected ${chunks}`);
    else layout = { table, chunks };
  }
  return { chunks, layout };
}

// The uncompressed layout: format 2, no VLR, the records right after the 235-byte header.
// True when the file holds exactly the header's records.
function checkLasLayout(input, h, fail) {
  if (h.format !== 2) fail(`LAS: format byte ${h.format}, expected 2`);
  if (h.pointOffset !== 235) fail(`LAS: point offset ${h.pointOffset}, expected 235`);
  if (h.vlrs !== 0) fail(`LAS: VLR count ${h.vlrs}`);
  const whole = input.size === BigInt(HEADER) + BigInt(RECORD) * BigInt(h.count);
  if (!whole) fail(`LAS: file size ${input.size} for ${h.count} points`);
  return whole;
}

async function checkPair(dir, c, days, fail) {
  return withInput(path.join(dir, `${c.name}.las`), (las) =>
    withInput(path.join(dir, `${c.name}.laz`), (laz) => checkOpenPair(las, laz, c, days, fail)));
}

async function checkOpenPair(las, laz, c, days, fail) {
  for (const [input, what] of [[las, 'LAS'], [laz, 'LAZ']]) {
    if (input.size < BigInt(HEADER)) fail(`${what}: ${input.size} bytes, shorter than a LAS header`);
  }
  if (las.size < BigInt(HEADER) || laz.size < BigInt(HEADER)) return { count: 0, chunks: 0 };
  const hsBytes = las.head(HEADER), hzBytes = lazHead(laz);
  const hs = header(hsBytes), hz = header(hzBytes);
  checkHeader(hsBytes, hs, 'LAS', { days, offset: c.offset }, fail);
  checkHeader(hzBytes, hz, 'LAZ', { days, offset: c.offset }, fail);
  checkLasLayout(las, hs, fail);
  if (hz.count !== hs.count) fail(`LAZ count ${hz.count}, LAS count ${hs.count}`);
  const { chunks, layout } = checkLazLayout(laz, hzBytes, hz, fail);
  // The header blocks differ only in point offset, VLR count and format byte.
  const a = Buffer.from(hsBytes.subarray(0, 235)), b = Buffer.from(hzBytes.subarray(0, 235));
  for (const buf of [a, b]) buf.fill(0, 96, 105);
  if (!a.equals(b)) fail('LAS and LAZ headers differ beyond offset, VLR count and format');

  // The LAS file's records as far as it holds them.
  const held = las.size >= BigInt(HEADER) + BigInt(RECORD) * BigInt(hs.count);
  if (held) {
    const bounds = new Bounds(hs);
    forEachLasPiece(las, 0, hs.count, (records) => bounds.add(records));
    checkBounds(hs, bounds, 'LAS', fail);
  }
  if (layout) {
    // Each decoded chunk against the same records of the LAS file; the first record that
    // differs is told once everything decoded.
    const compare = held && hz.count === hs.count;
    let differs = null;
    const decoded = await decodeChunks(laz, hz, layout, (chunk, first) => {
      if (!compare || differs) return;
      forEachLasPiece(las, first, chunk.length / RECORD, (records, index) => {
        if (differs) return;
        const mine = chunk.subarray(RECORD * (index - first), RECORD * (index - first) + records.length);
        if (mine.equals(records)) return;
        for (let i = 0; ; i++) {
          const got = mine.subarray(RECORD * i, RECORD * (i + 1));
          if (!got.equals(records.subarray(RECORD * i, RECORD * (i + 1)))) {
            differs = `record ${index + i} differs: decoded ${got.toString('hex')}`;
            break;
          }
        }
      });
    }, fail);
    if (decoded) {
      if (hz.count !== hs.count) fail(`laz-perf decoded ${hz.count} points, LAS has ${hs.count}`);
      else if (differs) fail(differs);
    }
  }
  return { count: hs.count, chunks };
}

async function summary(file) {
  const problems = [];
  const fail = (m) => problems.push(m);
  let b = null, h = null;
  await withInput(file, async (input) => {
    if (input.size < BigInt(HEADER)) {
      fail(`${input.size} bytes: shorter than a LAS header`);
      return;
    }
    const f = lazHead(input);
    h = header(f);
    // Bit 7 of the format byte marks the compressed form.
    const compressed = (h.format & 0x80) !== 0;
    const what = compressed ? 'LAZ' : 'LAS';
    // A file checked days after its export is as good as it was: its date need only be real.
    checkHeader(f, h, what, { now: Date.now() }, fail);
    const bounds = new Bounds(h);
    let complete = false;
    if (compressed) {
      const { layout } = checkLazLayout(input, f, h, fail);
      if (layout) complete = await decodeChunks(input, h, layout, (records) => bounds.add(records), fail);
    } else if (checkLasLayout(input, h, fail)) {
      forEachLasPiece(input, 0, h.count, (records) => bounds.add(records));
      complete = true;
    }
    if (complete) b = checkBounds(h, bounds, what, fail);
  });
  if (problems.length || !b) {
    console.log(`EXPORT FAILED: ${file}`);
    for (const p of problems) console.log(`  ${p}`);
    process.exit(1);
  }
  const fixed = (v) => v.map((x) => x.toFixed(2)).join(', ');
  console.log(`EXPORT OK: ${h.count} points, bounds (${fixed(b.min)}) - (${fixed(b.max)})`);
}

// What a JSON value is, for a line saying it is not what was expected.
function shown(v) {
  const s = v === undefined ? 'missing' : JSON.stringify(v);
  return s.length > 40 ? `${s.slice(0, 37)}...` : s;
}

// The exports the folder lists: [{"name": "<name>", "offset": [x, y, z]}, ...], the offset
// optional, other fields ignored. Anything else is one line naming the file and what is wrong.
function exportList(dir) {
  const file = path.join(dir, 'exports.json');
  let list;
  try {
    const input = new Input(file);
    try {
      list = JSON.parse(input.read(0, Number(input.size)).toString('utf8'));
    } finally {
      input.close();
    }
  } catch (e) {
    // Broken JSON, or a file too large to be one.
    throw e instanceof InputError ? e : new InputError(`${file}: ${e.message}`);
  }
  const wrong = (what) => new InputError(`${file}: ${what}`);
  if (!Array.isArray(list)) throw wrong(`${shown(list)} is not a list of exports ([{"name": ..., "offset": [x, y, z]}, ...])`);
  list.forEach((c, i) => {
    const which = `export ${i + 1} of ${list.length}`;
    if (c === null || typeof c !== 'object' || Array.isArray(c))
      throw wrong(`${which} is ${shown(c)}, not an object with a name`);
    if (typeof c.name !== 'string' || c.name === '')
      throw wrong(`${which}: name is ${shown(c.name)}, expected the name of its files (a non-empty string)`);
    if (c.offset !== undefined &&
        !(Array.isArray(c.offset) && c.offset.length === 3 && c.offset.every((v) => typeof v === 'number')))
      throw wrong(`${which} (${c.name}): offset is ${shown(c.offset)}, expected three numbers [x, y, z]`);
  });
  return list;
}

async function main() {
  const args = process.argv.slice(2);
  if (args[0] === '--summary') {
    if (args.length !== 2) throw new UsageError();
    pieceRecords();
    return summary(args[1]);
  }
  const dir = args[0];
  if (args.length !== 1) throw new UsageError();
  pieceRecords();
  let stat = null;
  try {
    stat = fs.statSync(dir);
  } catch (e) {
    throw new InputError(`cannot read ${dir}: ${e.code === 'ENOENT' ? 'no such folder' : e.code || e.message}`);
  }
  if (!stat.isDirectory()) throw new InputError(`${dir} is a file: check one exported file with --summary ${dir}`);
  const cases = exportList(dir);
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
    console.error(e.message);
    process.exit(2);
  }
  if (e instanceof InputError) {
    console.error(`check_export.js: ${e.message}`);
    process.exit(1);
  }
  console.error(e);
  process.exit(1);
});
