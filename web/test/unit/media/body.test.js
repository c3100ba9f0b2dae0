// Bodies of media answers read through the real storage client from the
// development service's object store, which counts its reads.

import assert from 'node:assert/strict';
import { after, afterEach, before, describe, it } from 'node:test';
import { setMediaServerOptionsForTest } from '../../../js/media/media-settings.js';
import { closeMediaToken, createMediaToken, mediaResponse } from '../../../js/media/serve.js';
import { collect, failureOf, patterned, RECORD, sleep, startSignedInService, storeSealed } from './support.js';

let service;
const data = patterned(64 * RECORD + 1234);
let file;

before(async () => {
  service = await startSignedInService();
  file = await storeSealed(service, 'files/clip.mp4', data);
});
after(() => service.close());
afterEach(() => setMediaServerOptionsForTest({}));

/** Counts the storage reads that some work causes. */
async function readsDuring(work) {
  const before = service.store.reads;
  const result = await work();
  return { result, reads: service.store.reads - before };
}

describe('media body', () => {
  it('slices records to exactly the requested bytes', async () => {
    const token = createMediaToken(file);
    const answer = mediaResponse(token, 'bytes=70000-139999');
    const { bytes, sizes } = await collect(answer.body());
    // Record 1 from its byte 4,464 to its end, then the first 8,928 bytes of record 2.
    assert.deepEqual(sizes, [RECORD - 4464, 8928]);
    assert.deepEqual(bytes, Buffer.from(data.subarray(70000, 140000)));
    const tail = await collect(mediaResponse(token, 'bytes=-1300').body());
    assert.deepEqual(tail.bytes, Buffer.from(data.subarray(data.length - 1300)));
    const whole = await collect(mediaResponse(token, null).body());
    assert.equal(whole.bytes.length, data.length);
    assert.ok(whole.bytes.equals(Buffer.from(data)));
    closeMediaToken(token);
  });

  it('reads records shared by two requests from storage once', async () => {
    const token = createMediaToken(file);
    const { result, reads } = await readsDuring(() =>
      Promise.all([
        collect(mediaResponse(token, `bytes=0-${10 * RECORD - 1}`).body()),
        collect(mediaResponse(token, `bytes=${3 * RECORD}-${8 * RECORD - 1}`).body()),
      ]),
    );
    assert.equal(reads, 1);
    assert.ok(result[0].bytes.equals(Buffer.from(data.subarray(0, 10 * RECORD))));
    assert.ok(result[1].bytes.equals(Buffer.from(data.subarray(3 * RECORD, 8 * RECORD))));
    closeMediaToken(token);
  });

  it('keeps the first and last 16 records when the cache is full', async () => {
    setMediaServerOptionsForTest({ cacheLimit: 20 * RECORD, pruneMs: 10 });
    const token = createMediaToken(file);
    await collect(mediaResponse(token, null).body());
    await sleep(50);
    const ends = await readsDuring(() =>
      Promise.all([
        collect(mediaResponse(token, `bytes=0-${16 * RECORD - 1}`).body()),
        collect(mediaResponse(token, `bytes=${49 * RECORD}-`).body()),
      ]),
    );
    assert.equal(ends.reads, 0, 'the protected records stay cached');
    const middle = await readsDuring(() => collect(mediaResponse(token, `bytes=${30 * RECORD}-${31 * RECORD - 1}`).body()));
    assert.equal(middle.reads, 1, 'a middle record was evicted');
    assert.ok(middle.result.bytes.equals(Buffer.from(data.subarray(30 * RECORD, 31 * RECORD))));
    closeMediaToken(token);
  });

  it('stops a body at the next record once its token is closed', async () => {
    const token = createMediaToken(file);
    const body = mediaResponse(token, null).body();
    assert.equal((await body.next()).value.length, RECORD);
    closeMediaToken(token);
    assert.deepEqual(await body.next(), { done: true, value: undefined });
  });

  it('ends with the storage error when the object is gone and nothing refreshes it', async () => {
    const gone = await storeSealed(service, 'files/gone.mp4', data.subarray(0, 3 * RECORD));
    service.store.delete(gone.key);
    const token = createMediaToken(gone);
    const error = await failureOf(mediaResponse(token, null).body());
    assert.equal(error?.message, 'File not found');
    closeMediaToken(token);
  });
});

describe('long read-ahead', () => {
  it('pauses a read that runs far ahead of its player, and goes on as the player moves', async () => {
    setMediaServerOptionsForTest({ longReadAhead: true });
    const long = patterned(1600 * RECORD);
    const longFile = await storeSealed(service, 'files/long.mp4', long);
    const token = createMediaToken(longFile);
    const body = mediaResponse(token, null).body();
    const before = service.store.reads;
    /** Waits until the storage has answered `count` reads since the start (or `limit` ms went by), then a while longer. */
    const settled = async (count, limit = 20000) => {
      for (let waited = 0; service.store.reads - before < count && waited < limit; waited += 50) await sleep(50);
      await sleep(1000);
      return service.store.reads - before;
    };
    await body.next();
    // The storage client asks for 1,024 records at a time: a read that paused
    // 512 records ahead of record 0 is still inside its first request, while
    // one that ran on would have asked for the rest of the file by now.
    assert.equal(await settled(2, 3000), 1);
    for (let i = 1; i < 600; i++) await body.next();
    assert.equal(await settled(2), 2);
    const { value } = await body.next();
    assert.ok(Buffer.from(value).equals(Buffer.from(long.subarray(600 * RECORD, 601 * RECORD))));
    closeMediaToken(token);
  });
});

describe('media refresh', () => {
  it('asks for a fresh file record once for all readers and continues from the same byte', async () => {
    const moved = await storeSealed(service, 'files/moved-new.mp4', data);
    const old = await storeSealed(service, 'files/moved-old.mp4', data);
    service.store.delete(old.key);
    let refreshes = 0;
    const token = createMediaToken(old, {
      refresh: async () => {
        refreshes += 1;
        return moved;
      },
    });
    const [first, second] = await Promise.all([
      collect(mediaResponse(token, 'bytes=100000-299999').body()),
      collect(mediaResponse(token, `bytes=${40 * RECORD}-`).body()),
    ]);
    assert.equal(refreshes, 1);
    assert.ok(first.bytes.equals(Buffer.from(data.subarray(100000, 300000))));
    assert.ok(second.bytes.equals(Buffer.from(data.subarray(40 * RECORD))));
    closeMediaToken(token);
  });

  it('fails when the file vanishes again before any record arrived', async () => {
    const old = await storeSealed(service, 'files/twice-old.mp4', data.subarray(0, RECORD));
    const next = await storeSealed(service, 'files/twice-new.mp4', data.subarray(0, RECORD));
    service.store.delete(old.key);
    service.store.delete(next.key);
    let refreshes = 0;
    const token = createMediaToken(old, {
      refresh: async () => {
        refreshes += 1;
        return next;
      },
    });
    const error = await failureOf(mediaResponse(token, null).body());
    assert.deepEqual([error?.message, error?.missing, refreshes], ['File not found', true, 1]);
    closeMediaToken(token);
  });
});

describe('download tokens', () => {
  it('stay usable until a while after their last body, and each new body keeps them', async () => {
    setMediaServerOptionsForTest({ releaseMs: 1000 });
    const token = createMediaToken(file, { download: true });
    const range = `bytes=0-${RECORD - 1}`;
    await collect(mediaResponse(token, range).body());
    await sleep(300);
    assert.equal(mediaResponse(token, range).status, 206);
    const body = mediaResponse(token, range).body();
    await body.next();
    await sleep(1300);
    // A body that has not ended holds the token open however long it takes.
    assert.equal(mediaResponse(token, null).status, 200);
    await collect(body);
    await sleep(300);
    assert.equal(mediaResponse(token, null).status, 200);
    await sleep(1200);
    assert.equal(mediaResponse(token, null).status, 404);
  });

  it('are not released while a viewer token would be', async () => {
    setMediaServerOptionsForTest({ releaseMs: 50 });
    const token = createMediaToken(file);
    await collect(mediaResponse(token, `bytes=0-${RECORD - 1}`).body());
    await sleep(120);
    assert.equal(mediaResponse(token, null).status, 200, 'viewer tokens live until the viewer closes them');
    closeMediaToken(token);
  });
});
