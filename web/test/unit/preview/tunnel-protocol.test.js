// The tunnel sizes and the checks of every message from the Bridge.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { base64DecodedLength } from '../../../js/api/base64.js';
import { checkBridgeMessage, tunnelSizes } from '../../../js/preview/tunnel-protocol.js';

const ID = '0f8fad5b-d9cb-469f-a165-70867728950e';
const base64Of = (bytes) => Buffer.alloc(bytes, 7).toString('base64');

describe('tunnel sizes', () => {
  test('follow the route', () => {
    for (const [frameBytes, chunk, ack] of [
      [0, 16384, 65536],
      [1048576, 262144, 1048576],
      [4194304, 262144, 1048576],
      [65536, 16384, 65536],
      [100001, 25000, 100000],
    ]) {
      assert.deepEqual(tunnelSizes(frameBytes), { chunk, ack }, `frame limit ${frameBytes}`);
    }
  });

  test('decoded length counts the padding', () => {
    for (const bytes of [1, 2, 3, 4, 16384, 16385]) assert.equal(base64DecodedLength(base64Of(bytes)), bytes);
  });
});

describe('Bridge messages', () => {
  const chunk = 16384;
  const cases = [
    ['not an object', 'started', 'Invalid preview message'],
    ['null', null, 'Invalid preview message'],
    ['unknown type', { type: 'start' }, 'Invalid preview message'],
    ['started', { type: 'started' }, null],
    ['gone', { type: 'gone' }, null],
    ['opened', { type: 'opened', streamId: ID }, null],
    ['capital hex id', { type: 'close', streamId: ID.toUpperCase() }, null],
    ['braced id', { type: 'close', streamId: `{${ID}}` }, 'Invalid preview message'],
    ['simple id', { type: 'close', streamId: ID.replaceAll('-', '') }, 'Invalid preview message'],
    ['error without stream, even tunnel_limit', { type: 'error', code: 'tunnel_limit' }, 'Invalid preview message'],
    ['ack with a fraction', { type: 'ack', streamId: ID, seq: 1.5 }, 'Invalid preview sequence'],
    ['ack beyond 2^53 - 1', { type: 'ack', streamId: ID, seq: 2 ** 53 }, 'Invalid preview sequence'],
    ['fin with negative seq', { type: 'fin', streamId: ID, seq: -1 }, 'Invalid preview sequence'],
    ['fin 0', { type: 'fin', streamId: ID, seq: 0 }, null],
    ['ack as text', { type: 'ack', streamId: ID, seq: '3' }, 'Invalid preview sequence'],
    ['bytes with seq 0', { type: 'bytes', streamId: ID, seq: 0, data: 'AAAA' }, 'Invalid preview data'],
    ['bytes without data', { type: 'bytes', streamId: ID, seq: 1, data: '' }, 'Invalid preview data'],
    ['bytes unpadded', { type: 'bytes', streamId: ID, seq: 1, data: 'AAA' }, 'Invalid preview data'],
    ['bytes URL-safe alphabet', { type: 'bytes', streamId: ID, seq: 1, data: 'AA-_' }, 'Invalid preview data'],
    ['bytes with three =', { type: 'bytes', streamId: ID, seq: 1, data: 'A===' }, 'Invalid preview data'],
    ['bytes = inside', { type: 'bytes', streamId: ID, seq: 1, data: 'AA=A' }, 'Invalid preview data'],
    ['bytes with white space', { type: 'bytes', streamId: ID, seq: 1, data: 'AAAA    ' }, 'Invalid preview data'],
    ['bytes with stray bits in the last group', { type: 'bytes', streamId: ID, seq: 1, data: 'QR==' }, null],
    ['bytes of one chunk', { type: 'bytes', streamId: ID, seq: 1, data: base64Of(16384) }, null],
    ['bytes over one chunk', { type: 'bytes', streamId: ID, seq: 1, data: base64Of(16385) }, 'Invalid preview data'],
    ['error with code', { type: 'error', streamId: ID, code: 'connection_refused' }, null],
    ['error code of 64', { type: 'error', streamId: ID, code: 'x'.repeat(64) }, null],
    ['error code of 65', { type: 'error', streamId: ID, code: 'x'.repeat(65) }, 'Invalid preview error'],
    ['error without code', { type: 'error', streamId: ID }, 'Invalid preview error'],
  ];
  for (const [name, message, problem] of cases) {
    test(name, () => assert.equal(checkBridgeMessage(message, chunk).problem, problem));
  }

  test('a relay of 1 MiB frames accepts 256 KiB of data', () => {
    const { chunk: relayChunk } = tunnelSizes(1048576);
    const message = (bytes) => ({ type: 'bytes', streamId: ID, seq: 1, data: base64Of(bytes) });
    assert.equal(checkBridgeMessage(message(262144), relayChunk).problem, null);
    assert.equal(checkBridgeMessage(message(262145), relayChunk).problem, 'Invalid preview data');
  });
});
