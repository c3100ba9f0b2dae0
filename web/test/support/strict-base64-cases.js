// Text that the strict standard Base64 decoder must take or refuse, with the
// decoded text (null: refused). Shared by the test of the fallback in node and
// the test of the engine's own decoder in a browser.
export const STRICT_BASE64_CASES = [
  ['aGVsbG8=', 'hello'],
  ['aGVsbA==', 'hell'],
  ['', ''],
  ['aGVsbG9=', null], // stray bits in the last group
  ['aGVsbA=', null], // missing padding
  ['aGVsbA', null],
  ['aGV sbA==', null],
  ['aGVsbA==\n', null],
  ['aGVsbA==    ', null], // white space that keeps the length a multiple of 4
  ['aGVs    bA==', null],
  ['aGVsbA==aGVs', null], // text after the padding
  ['aGVsbA=A', null],
  ['aGVs-A==', null], // URL-safe alphabet in standard text
  ['aGVs_A==', null],
];
