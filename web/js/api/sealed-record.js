// Sealed files: a file is stored as a sequence of records, record i holding
// the plain bytes [i x 65,536, (i + 1) x 65,536) of the file, each stored as a
// 12-byte IV and its AES-GCM ciphertext (28 bytes larger than the plain
// bytes). The associated data binds each record to its index and to the
// file's plain size, so records cannot be swapped, dropped or cut off without
// the reader noticing. An empty file is one empty record, so that even cutting
// a file down to nothing is noticed.

export const RECORD_BYTES = 65536;
export const RECORD_OVERHEAD = 28;
export const SEALED_RECORD_BYTES = RECORD_BYTES + RECORD_OVERHEAD;
const IV_BYTES = 12;

const LABEL = new TextEncoder().encode('cadra file record');

/**
 * The number of stored records of a file of this stored size.
 * @param {number} stored
 * @param {boolean} sealed
 */
export function recordCount(stored, sealed = true) {
  return Math.ceil(stored / (sealed ? SEALED_RECORD_BYTES : RECORD_BYTES));
}

/** The plain size of a sealed file: the stored size less 28 bytes per record. */
export function plainSizeOf(stored) {
  return Math.max(0, stored - RECORD_OVERHEAD * recordCount(stored, true));
}

/** The stored size of a sealed file of this plain size. */
export function sealedSizeOf(plain) {
  return plain + RECORD_OVERHEAD * Math.max(1, Math.ceil(plain / RECORD_BYTES));
}

/**
 * @param {number} index
 * @param {number} plainSize
 */
export function recordAad(index, plainSize) {
  const aad = new Uint8Array(LABEL.length + 16);
  aad.set(LABEL);
  const view = new DataView(aad.buffer);
  view.setBigUint64(LABEL.length, BigInt(index), false);
  view.setBigUint64(LABEL.length + 8, BigInt(plainSize), false);
  return aad;
}

/**
 * @param {CryptoKey} key the account's file key
 * @param {number} index
 * @param {Uint8Array} plain at most 65,536 bytes
 * @param {number} plainSize the whole file's plain size
 * @returns {Promise<Uint8Array>} IV followed by ciphertext
 */
export async function sealRecord(key, index, plain, plainSize) {
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
  const sealed = await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv, additionalData: recordAad(index, plainSize) },
    key,
    plain,
  );
  const out = new Uint8Array(IV_BYTES + sealed.byteLength);
  out.set(iv);
  out.set(new Uint8Array(sealed), IV_BYTES);
  return out;
}

/**
 * @param {CryptoKey} key
 * @param {number} index
 * @param {Uint8Array} stored one stored record
 * @param {number} plainSize
 * @returns {Promise<Uint8Array>} the plain bytes; rejects when the record is not
 *   record `index` of a file of that size sealed under this key
 */
export async function openRecord(key, index, stored, plainSize) {
  if (stored.length < RECORD_OVERHEAD) throw new Error('Sealed record is too short');
  const plain = await crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: stored.subarray(0, IV_BYTES), additionalData: recordAad(index, plainSize) },
    key,
    stored.subarray(IV_BYTES),
  );
  return new Uint8Array(plain);
}
