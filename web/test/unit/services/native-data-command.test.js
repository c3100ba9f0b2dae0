// A command whose data field the page gives as bytes reaches each kind of
// host as that host takes it: the bytes themselves where the page interface
// writes the call's text, else the fields with the bytes' Base64 as "data".
import assert from 'node:assert/strict';
import { afterEach, describe, it } from 'node:test';
import { nativeDataCommand } from '../../../js/base/host.js';

const BYTES = Uint8Array.from([0, 1, 2, 250, 255]);
const BASE64 = Buffer.from(BYTES).toString('base64');

afterEach(() => {
  delete globalThis.__CADRA_HOST__;
  delete globalThis.harmonyBridge;
});

/** A desktop page interface that records its calls; with `data`, one that takes bytes. */
function installHost({ data }) {
  const calls = [];
  globalThis.__CADRA_HOST__ = {
    platform: 'linux',
    invoke: async (command, args) => calls.push({ via: 'invoke', command, args }),
    listen: async () => () => {},
    ...(data && { invokeData: async (command, fields, bytes) => calls.push({ via: 'invokeData', command, fields, bytes }) }),
  };
  return calls;
}

describe('nativeDataCommand', () => {
  it('hands the bytes to a page interface that takes them, and sends Base64 text to one that does not', async () => {
    for (const [data, expected] of [
      [true, { via: 'invokeData', command: 'preview_write', fields: { streamId: 's' }, bytes: BYTES }],
      [false, { via: 'invoke', command: 'preview_write', args: { streamId: 's', data: BASE64 } }],
    ]) {
      const calls = installHost({ data });
      await nativeDataCommand('preview_write', { streamId: 's' }, BYTES);
      assert.deepEqual(calls, [expected]);
    }
  });

  it('sends Base64 text through the HarmonyOS bridge, and refuses in a plain browser', async () => {
    const sent = [];
    globalThis.harmonyBridge = { download() {}, previewWrite: (text) => sent.push(JSON.parse(text)) };
    const answer = nativeDataCommand('preview_write', { streamId: 's' }, BYTES);
    assert.deepEqual(sent, [{ id: sent[0].id, streamId: 's', data: BASE64 }]);
    globalThis.__onHarmony({ id: sent[0].id, result: null });
    assert.equal(await answer, null);
    delete globalThis.harmonyBridge;
    await assert.rejects(nativeDataCommand('preview_write', { streamId: 's' }, BYTES), /Preview is unavailable/);
  });
});
