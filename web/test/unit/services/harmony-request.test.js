import assert from 'node:assert/strict';
import { afterEach, describe, it } from 'node:test';
import { harmonyNotify, harmonyRequest } from '../../../js/base/host.js';

/** Installs a HarmonyOS bridge whose methods record the JSON text they get. */
function installBridge(methods = {}) {
  const calls = [];
  const bridge = { download() {} };
  for (const [name, behaviour] of Object.entries(methods)) {
    bridge[name] = (text) => {
      calls.push({ name, args: JSON.parse(text) });
      behaviour?.(text);
    };
  }
  globalThis.harmonyBridge = bridge;
  return calls;
}

afterEach(() => {
  delete globalThis.harmonyBridge;
});

describe('harmonyRequest', () => {
  it('calls the method with an id and settles through __onHarmony, with progress in between', async () => {
    const calls = installBridge({ previewStart: null });
    const progress = [];
    const request = harmonyRequest('previewStart', { tunnelId: 't', preferredPort: 3000 }, (p) => progress.push(p));
    const { id } = calls[0].args;
    assert.deepEqual(calls[0].args, { id, tunnelId: 't', preferredPort: 3000 });
    globalThis.__onHarmony({ id, progress: 40 });
    globalThis.__onHarmony(JSON.stringify({ id, progress: 80 }));
    globalThis.__onHarmony({ id: id + 1000, result: 'someone else' });
    globalThis.__onHarmony({ id, result: 'http://127.0.0.1:3000' });
    assert.equal(await request, 'http://127.0.0.1:3000');
    assert.deepEqual(progress, [40, 80]);
  });

  it('numbers calls from one page-wide counter and rejects with the bridge error', async () => {
    const calls = installBridge({ a: null, b: null });
    const first = harmonyRequest('a');
    const second = harmonyRequest('b', { x: 1 });
    assert.equal(calls[1].args.id, calls[0].args.id + 1);
    globalThis.__onHarmony({ id: calls[1].args.id, error: 'port busy' });
    globalThis.__onHarmony({ id: calls[0].args.id, result: null });
    await assert.rejects(second, { message: 'port busy' });
    assert.equal(await first, null);
  });

  it('hands event messages to listeners instead of settling a call', async () => {
    const calls = installBridge({ a: null });
    const request = harmonyRequest('a');
    const { id } = calls[0].args;
    globalThis.__onHarmony({ id, event: 'open', payload: {} });
    let settled = false;
    request.then(() => (settled = true));
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(settled, false);
    globalThis.__onHarmony({ id, result: 1 });
    assert.equal(await request, 1);
  });

  it('rejects as unavailable without a bridge, without the method, or when the call throws', async () => {
    await assert.rejects(harmonyRequest('previewStart'), { message: 'previewStart is unavailable' });
    installBridge({
      broken: () => {
        throw new Error('boom');
      },
    });
    await assert.rejects(harmonyRequest('missing'), { message: 'missing is unavailable' });
    await assert.rejects(harmonyRequest('broken'), { message: 'broken is unavailable' });
    globalThis.harmonyBridge = { previewStart() {} };
    const withoutDownload = harmonyRequest('previewStart');
    await assert.rejects(withoutDownload, { message: 'previewStart is unavailable' }, 'a bridge without download');
  });
});

describe('harmonyNotify', () => {
  it('calls the method with the parameters alone and throws when it is unavailable', () => {
    assert.throws(() => harmonyNotify('previewCredit', {}), { message: 'previewCredit is unavailable' });
    const calls = installBridge({ previewCredit: null });
    harmonyNotify('previewCredit', { streamId: 's', bytes: 10 });
    assert.deepEqual(calls, [{ name: 'previewCredit', args: { streamId: 's', bytes: 10 } }]);
    assert.throws(() => harmonyNotify('other'), { message: 'other is unavailable' });
  });
});
