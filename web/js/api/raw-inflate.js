// Raw deflate decoding (RFC 1951) in the page's own code. The engine's
// DecompressionStream keeps native memory for every stream it made, which
// its collector does not count and never gives back, so a page that inflated
// one message per forwarded chunk grew by tens of kilobytes per message. This
// decoder keeps nothing between calls but its code tables and one scratch
// buffer, and stops as soon as the output would grow past the caller's limit.
//
// Codes are decoded through one table per code, indexed by the next
// `maxBits` input bits (least significant first): each entry holds the
// symbol and its code length, and 0 marks bits that start no code.

const MAX_BITS = 15;
const END_OF_BLOCK = 256;
const MAX_LITERAL_CODES = 286;
const MAX_DISTANCE_CODES = 30;
const LENGTH_BASE = new Uint16Array([
  3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258,
]);
const LENGTH_EXTRA = new Uint8Array([0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0]);
const DISTANCE_BASE = new Uint16Array([
  1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289,
  16385, 24577,
]);
const DISTANCE_EXTRA = new Uint8Array([0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13]);
// The order in which a dynamic block lists the lengths of its code length code.
const CODE_LENGTH_ORDER = new Uint8Array([16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]);
// Output is made in a scratch buffer that the next call reuses, and copied
// out at its exact length once whole. It starts at this many times the input
// (text deflates to a third or less) and doubles from there, up to the limit;
// a scratch buffer grown past KEPT_SCRATCH is let go after its call, so that
// one large body does not hold memory for good.
const FIRST_GROWTH = 4;
const MIN_OUTPUT = 65536;
const KEPT_SCRATCH = 4 * 1024 * 1024;
let scratch = new Uint8Array(0);
// Copies of at least this many bytes that do not overlap their source are
// made by the engine's block copy.
const LONG_COPY = 32;

/** Why a body could not be inflated. */
export const INFLATE_MALFORMED = 'malformed';
export const INFLATE_TOO_LARGE = 'too large';

/**
 * A decoding table and the number of input bits it is indexed by.
 * @typedef {{table: Uint16Array, bits: number}} Code
 */

/**
 * Builds the decoding table of a canonical Huffman code into `table`.
 * Answers the number of index bits, or -1 for lengths that do not make a
 * complete prefix code: more codes of some length than there is room for,
 * or room left over. As in zlib, the one incomplete code taken is a single
 * symbol of length 1 where `singleAllowed` (a distance code of one symbol,
 * or a literal/length code of the end of block alone), and a code of no
 * symbols at all, which fails when a symbol is read; bits that start no code
 * decode to 0.
 * @param {Uint8Array} lengths code length of each symbol, 0 for unused
 * @param {number} count how many symbols
 * @param {Uint16Array} table at least 2^(the longest length) entries
 * @param {boolean} singleAllowed whether a single code of length 1 is taken
 */
function buildTable(lengths, count, table, singleAllowed) {
  const perLength = new Uint16Array(MAX_BITS + 1);
  let maxBits = 0;
  for (let symbol = 0; symbol < count; symbol++) {
    perLength[lengths[symbol]] += 1;
    if (lengths[symbol] > maxBits) maxBits = lengths[symbol];
  }
  perLength[0] = 0;
  const next = new Uint16Array(MAX_BITS + 2);
  let room = 1;
  let code = 0;
  for (let bits = 1; bits <= MAX_BITS; bits++) {
    room = (room << 1) - perLength[bits];
    if (room < 0) return -1;
    code = (code + perLength[bits - 1]) << 1;
    next[bits] = code;
  }
  if (room > 0 && maxBits > 0 && !(singleAllowed && maxBits === 1)) return -1;
  const size = 1 << maxBits;
  table.fill(0, 0, size);
  for (let symbol = 0; symbol < count; symbol++) {
    const bits = lengths[symbol];
    if (bits === 0) continue;
    // Codes are sent most significant bit first, the table is indexed least
    // significant bit first: reverse the code.
    let forward = next[bits]++;
    let reversed = 0;
    for (let i = 0; i < bits; i++) {
      reversed = (reversed << 1) | (forward & 1);
      forward >>>= 1;
    }
    const entry = (symbol << 4) | bits;
    for (let at = reversed; at < size; at += 1 << bits) table[at] = entry;
  }
  return maxBits;
}

/** @returns {Code} */
function fixedCode(lengths) {
  const table = new Uint16Array(1 << Math.max(...lengths));
  return { table, bits: buildTable(lengths, lengths.length, table, false) };
}

// Both fixed codes are complete: the literal/length code over 288 symbols,
// the distance code over 32, of which the last two are refused when read.
const FIXED_LITERALS = fixedCode(new Uint8Array(288).fill(8, 0, 144).fill(9, 144, 256).fill(7, 256, 280).fill(8, 280, 288));
const FIXED_DISTANCES = fixedCode(new Uint8Array(32).fill(5));
// The tables of dynamic blocks, filled anew for each block. Decoding runs
// from start to end within one call, so one set serves every call.
const dynamicLiterals = { table: new Uint16Array(1 << MAX_BITS), bits: 0 };
const dynamicDistances = { table: new Uint16Array(1 << MAX_BITS), bits: 0 };
// Lengths of the code length code take 3 bits.
const codeLengthCode = { table: new Uint16Array(1 << 7), bits: 0 };
const dynamicLengths = new Uint8Array(MAX_LITERAL_CODES + MAX_DISTANCE_CODES);
const codeLengthLengths = new Uint8Array(19);

/** Where decoding stands: the input position, the bits held, the output so far. */
class Inflation {
  /**
   * @param {Uint8Array} input
   * @param {number} limit
   */
  constructor(input, limit) {
    this.input = input;
    this.limit = limit;
    this.at = 0; // the next input byte to load
    this.held = 0; // loaded bits not yet used, least significant first
    this.heldCount = 0;
    const first = Math.min(limit, Math.max(MIN_OUTPUT, input.length * FIRST_GROWTH));
    this.out = scratch.length >= first ? scratch : new Uint8Array(first);
    this.written = 0;
  }

  /** Takes `count` bits (at most 16); past the end of the input they are zeros. */
  take(count) {
    while (this.heldCount < count) {
      this.held |= (this.at < this.input.length ? this.input[this.at] : 0) << this.heldCount;
      this.at += 1;
      this.heldCount += 8;
    }
    const value = this.held & ((1 << count) - 1);
    this.held >>>= count;
    this.heldCount -= count;
    return value;
  }

  /** Decodes one symbol of a code that is not on the hot path; -1 for bits that start no code. */
  symbol({ table, bits }) {
    while (this.heldCount < bits) {
      this.held |= (this.at < this.input.length ? this.input[this.at] : 0) << this.heldCount;
      this.at += 1;
      this.heldCount += 8;
    }
    const entry = table[this.held & ((1 << bits) - 1)];
    if (entry === 0) return -1;
    this.held >>>= entry & 15;
    this.heldCount -= entry & 15;
    return entry >>> 4;
  }

  /** Whether bits past the end of the input were used. */
  overran() {
    return this.at * 8 - this.heldCount > this.input.length * 8;
  }

  /** Reads the code lengths of a dynamic block into the dynamic tables; false when they are invalid. */
  readDynamicCodes() {
    const literalCount = this.take(5) + 257;
    const distanceCount = this.take(5) + 1;
    const lengthCodeCount = this.take(4) + 4;
    if (literalCount > MAX_LITERAL_CODES || distanceCount > MAX_DISTANCE_CODES) return false;
    codeLengthLengths.fill(0);
    for (let i = 0; i < lengthCodeCount; i++) codeLengthLengths[CODE_LENGTH_ORDER[i]] = this.take(3);
    codeLengthCode.bits = buildTable(codeLengthLengths, 19, codeLengthCode.table, false);
    if (codeLengthCode.bits < 0) return false;
    const total = literalCount + distanceCount;
    for (let i = 0; i < total; ) {
      const symbol = this.symbol(codeLengthCode);
      if (symbol < 0) return false;
      if (symbol < 16) {
        dynamicLengths[i++] = symbol;
        continue;
      }
      let value = 0;
      let repeat;
      if (symbol === 16) {
        if (i === 0) return false;
        value = dynamicLengths[i - 1];
        repeat = 3 + this.take(2);
      } else if (symbol === 17) repeat = 3 + this.take(3);
      else repeat = 11 + this.take(7);
      if (i + repeat > total) return false;
      dynamicLengths.fill(value, i, i + repeat);
      i += repeat;
    }
    if (this.overran() || dynamicLengths[END_OF_BLOCK] === 0) return false;
    dynamicLiterals.bits = buildTable(dynamicLengths, literalCount, dynamicLiterals.table, true);
    dynamicDistances.bits = buildTable(dynamicLengths.subarray(literalCount), distanceCount, dynamicDistances.table, true);
    return dynamicLiterals.bits >= 0 && dynamicDistances.bits >= 0;
  }

  /** Copies one stored block, whose length follows at the next byte; answers a failure or null. */
  readStored() {
    // The bits up to the byte boundary are unused; the rest of what is held
    // is whole bytes, given back to the input.
    this.take(this.heldCount & 7);
    this.at -= this.heldCount >>> 3;
    this.held = 0;
    this.heldCount = 0;
    const { input, at } = this;
    if (at + 4 > input.length) return INFLATE_MALFORMED;
    const length = input[at] | (input[at + 1] << 8);
    const complement = input[at + 2] | (input[at + 3] << 8);
    if ((length ^ 0xffff) !== complement || at + 4 + length > input.length) return INFLATE_MALFORMED;
    const out = grown(this.out, this.written, length, this.limit);
    if (!out) return INFLATE_TOO_LARGE;
    out.set(input.subarray(at + 4, at + 4 + length), this.written);
    this.out = out;
    this.written += length;
    this.at = at + 4 + length;
    return null;
  }

  /**
   * Decodes the symbols of one compressed block up to its end; answers a
   * failure or null. The hot loop works on local copies of the state.
   * @param {Code} literals
   * @param {Code} distances
   */
  readCompressed(literals, distances) {
    const { input, limit } = this;
    const inputLength = input.length;
    // Loading past this byte means bits past the end were used: a stream cut
    // short, which could otherwise spin out zeros as literals.
    const loadEnd = inputLength + 4;
    const literalTable = literals.table;
    const literalMask = (1 << literals.bits) - 1;
    const distanceTable = distances.table;
    const distanceMask = (1 << distances.bits) - 1;
    let { at, held, heldCount, out, written } = this;
    // A reused scratch buffer may be longer than the limit.
    let room = Math.min(out.length, limit);
    let failure = null;
    for (;;) {
      // 24 bits or more hold a literal or length code and its extra bits; 31
      // at most keep the held bits a small integer, which engines keep unboxed.
      if (heldCount < 20) {
        while (heldCount < 24) {
          held |= (at < inputLength ? input[at] : 0) << heldCount;
          at += 1;
          heldCount += 8;
        }
        if (at > loadEnd) {
          failure = INFLATE_MALFORMED;
          break;
        }
      }
      const entry = literalTable[held & literalMask];
      if (entry === 0) {
        failure = INFLATE_MALFORMED;
        break;
      }
      held >>>= entry & 15;
      heldCount -= entry & 15;
      const symbol = entry >>> 4;
      if (symbol < END_OF_BLOCK) {
        if (written === room) {
          out = grown(out, written, 1, limit);
          if (!out) {
            failure = INFLATE_TOO_LARGE;
            break;
          }
          room = Math.min(out.length, limit);
        }
        out[written++] = symbol;
        continue;
      }
      if (symbol === END_OF_BLOCK) break;
      const lengthCode = symbol - 257;
      if (lengthCode >= LENGTH_BASE.length) {
        failure = INFLATE_MALFORMED;
        break;
      }
      const lengthExtra = LENGTH_EXTRA[lengthCode];
      const length = LENGTH_BASE[lengthCode] + (held & ((1 << lengthExtra) - 1));
      held >>>= lengthExtra;
      heldCount -= lengthExtra;
      // A distance code takes up to 15 bits, its extra bits up to 13 more.
      while (heldCount < 24) {
        held |= (at < inputLength ? input[at] : 0) << heldCount;
        at += 1;
        heldCount += 8;
      }
      const distanceEntry = distanceTable[held & distanceMask];
      if (distanceEntry === 0) {
        failure = INFLATE_MALFORMED;
        break;
      }
      held >>>= distanceEntry & 15;
      heldCount -= distanceEntry & 15;
      const distanceCode = distanceEntry >>> 4;
      if (distanceCode >= DISTANCE_BASE.length) {
        failure = INFLATE_MALFORMED;
        break;
      }
      const distanceExtra = DISTANCE_EXTRA[distanceCode];
      if (heldCount < distanceExtra) {
        held |= (at < inputLength ? input[at] : 0) << heldCount;
        at += 1;
        heldCount += 8;
      }
      const distance = DISTANCE_BASE[distanceCode] + (held & ((1 << distanceExtra) - 1));
      held >>>= distanceExtra;
      heldCount -= distanceExtra;
      if (distance > written) {
        failure = INFLATE_MALFORMED;
        break;
      }
      if (written + length > room) {
        out = grown(out, written, length, limit);
        if (!out) {
          failure = INFLATE_TOO_LARGE;
          break;
        }
        room = Math.min(out.length, limit);
      }
      // A copy may overlap the bytes it makes: a short distance repeats them,
      // byte by byte. A long copy that does not overlap is one block copy.
      if (distance >= length && length >= LONG_COPY) {
        out.copyWithin(written, written - distance, written - distance + length);
        written += length;
      } else {
        for (let from = written - distance, end = written + length; written < end; ) out[written++] = out[from++];
      }
    }
    this.at = at;
    this.held = held;
    this.heldCount = heldCount;
    this.out = out ?? this.out;
    this.written = written;
    return failure ?? (this.overran() ? INFLATE_MALFORMED : null);
  }
}

/**
 * The output with room for `more` bytes after `written`: itself, or a copy
 * at least twice as long, never longer than `limit`; null past the limit.
 * @param {Uint8Array} out
 */
function grown(out, written, more, limit) {
  const needed = written + more;
  if (needed > limit) return null;
  if (needed <= out.length) return out;
  const larger = new Uint8Array(Math.min(limit, Math.max(needed, out.length * 2)));
  larger.set(out.subarray(0, written));
  return larger;
}

/**
 * Inflates a raw deflate stream that must end exactly at the end of `input`.
 * @param {Uint8Array} input
 * @param {number} limit the most output bytes allowed
 * @returns {{bytes: Uint8Array} | {failure: string}} the failure is INFLATE_MALFORMED or INFLATE_TOO_LARGE
 */
export function inflateRawBytes(input, limit) {
  const state = new Inflation(input, limit);
  const failure = inflate(state);
  scratch = state.out.length <= KEPT_SCRATCH ? state.out : new Uint8Array(0);
  return failure ? { failure } : { bytes: state.out.slice(0, state.written) };
}

/** Decodes every block; answers a failure or null. */
function inflate(state) {
  for (let last = 0; !last; ) {
    last = state.take(1);
    const type = state.take(2);
    let failure;
    if (type === 0) failure = state.readStored();
    else if (type === 1) failure = state.readCompressed(FIXED_LITERALS, FIXED_DISTANCES);
    else if (type === 2) failure = state.readDynamicCodes() ? state.readCompressed(dynamicLiterals, dynamicDistances) : INFLATE_MALFORMED;
    else failure = INFLATE_MALFORMED;
    if (failure) return failure;
  }
  // The stream must fill its input up to the last byte, nothing after it.
  return Math.ceil((state.at * 8 - state.heldCount) / 8) === state.input.length ? null : INFLATE_MALFORMED;
}
