import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  openRecord,
  plainSizeOf,
  recordCount,
  RECORD_BYTES,
  sealedSizeOf,
  sealRecord,
} from '../../../js/api/sealed-record.js';

async function fileKey() {
  return crypto.subtle.importKey('raw', crypto.getRandomValues(new Uint8Array(32)), 'AES-GCM', false, [
    'encrypt',
    'decrypt',
  ]);
}

describe('sealed records', () => {
  it('sizes a file as records of 65,536 plain bytes, each stored 28 bytes larger', () => {
    const table = [
      // plain, stored, records
      [0, 28, 1],
      [1, 29, 1],
      [65536, 65564, 1],
      [65537, 65564 + 29, 2],
      [20 * 1024 * 1024, 20 * 1024 * 1024 + 320 * 28, 320],
    ];
    for (const [plain, stored, records] of table) {
      assert.equal(sealedSizeOf(plain), stored, `sealed size of ${plain}`);
      assert.equal(plainSizeOf(stored), plain, `plain size of ${stored}`);
      assert.equal(recordCount(stored, true), records, `records of ${stored}`);
    }
    assert.equal(recordCount(65537, false), 2);
  });

  it('opens a record only as the same index of a file of the same size', async () => {
    const key = await fileKey();
    const size = RECORD_BYTES + 10;
    const first = await sealRecord(key, 0, new Uint8Array(RECORD_BYTES).fill(1), size);
    const last = await sealRecord(key, 1, new Uint8Array(10).fill(2), size);
    assert.equal(first.length, RECORD_BYTES + 28);
    assert.deepEqual(await openRecord(key, 1, last, size), new Uint8Array(10).fill(2));
    // Swapped records, and a file cut down to its first record, are refused.
    await assert.rejects(openRecord(key, 0, last, size));
    await assert.rejects(openRecord(key, 1, first, size));
    await assert.rejects(openRecord(key, 0, first, RECORD_BYTES));
    await assert.rejects(openRecord(key, 0, first.subarray(0, 20), size), /too short/);
  });
});
