// The frame worker's script, run in node with a stand-in for the worker's
// global scope: a large compressed frame takes far longer to open than the
// small frames behind it, and the answers must still leave in arrival order,
// since the page pairs them with its frames by their order.

import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { importAccountSecret } from '../../../js/api/account-keys.js';
import { StreamCipher } from '../../../js/api/stream-cipher.js';

describe('the frame worker', () => {
  it('answers every frame once, in arrival order, whatever each costs to open', async () => {
    const posted = [];
    let allPosted;
    const done = new Promise((resolve) => (allPosted = resolve));
    const FRAMES = 6;
    globalThis.self = {
      postMessage(answer) {
        posted.push(answer);
        if (posted.length === FRAMES) allPosted();
      },
    };
    await import('../../../js/api/frame-opener-worker.js');
    const baseKey = await importAccountSecret(crypto.getRandomValues(new Uint8Array(32)));
    const app = await StreamCipher.create(baseKey, 'app');
    const bridge = await StreamCipher.create(baseKey, 'bridge');
    const frame = async (message) =>
      JSON.stringify({ type: 'stream', from: 'devbox', channel: 'preview', id: 't1', body: await bridge.seal('devbox', 'preview', 't1', message) });
    const texts = [
      await frame({ n: 1, text: 'a forwarded page '.repeat(300000) }),
      JSON.stringify({ type: 'presence', device: 'devbox', online: true }),
      'not json',
      await frame({ n: 4 }),
      await frame({ n: 5, text: 'another page '.repeat(200000) }),
      await frame({ n: 6 }),
    ];
    self.onmessage({ data: { openKey: app.openKey } });
    for (const text of texts) self.onmessage({ data: text });
    await Promise.race([done, new Promise((_, reject) => setTimeout(() => reject(new Error(`${posted.length} answers`)), 20000))]);
    const described = posted.map((answer) => (answer === null ? null : 'frame' in answer ? answer.frame.type : answer.message.n));
    assert.deepEqual(described, [1, 'presence', null, 4, 5, 6]);
    assert.equal(posted[0].run, bridge.run);
    assert.deepEqual([posted[0].seq, posted[5].seq], [1, 4]);
  });
});
