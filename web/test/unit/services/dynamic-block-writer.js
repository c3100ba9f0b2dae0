// Writes one final dynamic deflate block from code lengths chosen by the
// test, so that a test can state codes no compressor would make: incomplete
// or over-subscribed literal/length, distance and code length codes.

/** Bits packed least significant first, as deflate stores them. */
class BitWriter {
  bytes = [];
  held = 0;
  count = 0;

  /** Writes `count` bits of `value`, least significant first. */
  write(value, count) {
    for (let i = 0; i < count; i++) {
      this.held |= ((value >>> i) & 1) << this.count;
      if (++this.count === 8) this.flush();
    }
  }

  /** Writes a Huffman code, which deflate stores most significant bit first. */
  writeCode({ code, length }) {
    for (let i = length - 1; i >= 0; i--) this.write((code >>> i) & 1, 1);
  }

  flush() {
    this.bytes.push(this.held);
    this.held = 0;
    this.count = 0;
  }

  done() {
    if (this.count > 0) this.flush();
    return Buffer.from(this.bytes);
  }
}

/** The canonical code of each symbol with a length; lengths need not make a complete code. */
function canonicalCodes(lengths) {
  const codes = [];
  let code = 0;
  for (let length = 1; length <= 15; length++) {
    lengths.forEach((symbolLength, symbol) => {
      if (symbolLength === length) codes[symbol] = { code: code++, length };
    });
    code <<= 1;
  }
  return codes;
}

const CODE_LENGTH_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15];
// Lengths 0 to 15 each of 4 bits: a complete code length code with no repeats.
const PLAIN_CODE_LENGTHS = Array.from({ length: 19 }, (_, symbol) => (symbol < 16 ? 4 : 0));

/**
 * A final dynamic block with the given codes, holding `symbols`: a number is
 * a literal/length symbol (256 ends the block), `{distance}` a distance
 * symbol; extra bits are zeros.
 * @param {{literals: number[], distances: number[], codeLengths?: number[], symbols: Array<number | {distance: number}>}} block
 */
export function dynamicBlock({ literals, distances, codeLengths = PLAIN_CODE_LENGTHS, symbols }) {
  const bits = new BitWriter();
  bits.write(1, 1); // final
  bits.write(2, 2); // dynamic
  bits.write(literals.length - 257, 5);
  bits.write(distances.length - 1, 5);
  bits.write(19 - 4, 4);
  for (const symbol of CODE_LENGTH_ORDER) bits.write(codeLengths[symbol], 3);
  const codeLengthCodes = canonicalCodes(codeLengths);
  for (const length of [...literals, ...distances]) bits.writeCode(codeLengthCodes[length]);
  const literalCodes = canonicalCodes(literals);
  const distanceCodes = canonicalCodes(distances);
  for (const symbol of symbols) {
    if (typeof symbol === 'number') bits.writeCode(literalCodes[symbol]);
    else bits.writeCode(distanceCodes[symbol.distance]);
  }
  return bits.done();
}

/** Lengths for `count` symbols: those named in `chosen`, 0 for the rest. */
export function lengthsOf(count, chosen) {
  const lengths = new Array(count).fill(0);
  for (const [symbol, length] of Object.entries(chosen)) lengths[Number(symbol)] = length;
  return lengths;
}
