// The native "port-in-use:" answers and the errors the page makes of them.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { portInUseError } from '../../../js/preview/port-in-use.js';

test('port-in-use answers name the holder', () => {
  const cases = [
    ['port-in-use:cadra', 'Port 3000 is in use by another Cadra preview', 'cadra', undefined],
    ['port-in-use:app:4242:node.exe', 'Port 3000 is in use by node.exe', 'node.exe', '4242'],
    ['port-in-use:app:4242:my server\nline two', 'Port 3000 is in use by my server\nline two', 'my server\nline two', '4242'],
    ['port-in-use:', 'Port 3000 is in use by another app', '', undefined],
    ['port-in-use:app:4242:', 'Port 3000 is in use by another app', '', '4242'],
  ];
  for (const [answer, message, portInUse, pid] of cases) {
    for (const failure of [answer, new Error(answer)]) {
      const error = /** @type {any} */ (portInUseError(failure, 3000));
      assert.ok(error instanceof Error, answer);
      assert.equal(error.message, message);
      assert.equal(error.portInUse, portInUse);
      assert.equal(error.pid, pid);
      assert.equal('pid' in error, pid !== undefined);
    }
  }
});

test('other failures stay as they were', () => {
  for (const answer of ['port-in-use:CADRA', 'port-in-use:app:pid:node', 'port-in-use:app:42', 'port-in-use:other', ' port-in-use:', 'Too many active previews']) {
    const failure = new Error(answer);
    assert.equal(portInUseError(failure, 3000), failure, answer);
    assert.equal(portInUseError(answer, 3000), answer);
  }
});
