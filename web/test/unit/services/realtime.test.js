// The realtime connection against a relay that misbehaves: a real WebSocket
// server on loopback that never welcomes, or welcomes with no usable session
// lifetime. Either must lead to a bounded, backed-off series of attempts, never
// a stall or a tight loop.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { after, afterEach, before, describe, it } from 'node:test';
import WebSocket, { WebSocketServer } from 'ws';
import { importAccountSecret, parseAccountKey } from '../../../js/api/account-keys.js';
import { saveAccountKey } from '../../../js/api/key-store.js';
import { RealtimeConnection } from '../../../js/api/realtime.js';
import { sharedState } from '../../../js/base/shared-state.js';

globalThis.WebSocket ??= WebSocket;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** An API server that hands out tickets for a relay whose welcome the test decides. */
async function startFakeService() {
  const relay = new WebSocketServer({ port: 0, host: '127.0.0.1' });
  await new Promise((resolve) => relay.once('listening', resolve));
  const fake = {
    /** @type {((ws: WebSocket) => void)} what the relay does with each new connection */
    onConnection: () => {},
    /** @type {number[]} when each connection arrived */
    arrivals: [],
    get connections() {
      return fake.arrivals.length;
    },
  };
  relay.on('connection', (ws) => {
    fake.arrivals.push(Date.now());
    fake.onConnection(ws);
  });
  const relayUrl = `ws://127.0.0.1:${relay.address().port}/relay`;
  const api = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ url: relayUrl, ticket: 't', expiresIn: 3600000, maxFrameBytes: 1048576 }));
  });
  await new Promise((resolve) => api.listen(0, '127.0.0.1', resolve));
  const address = `http://127.0.0.1:${api.address().port}`;
  return Object.assign(fake, {
    address,
    async close() {
      for (const ws of relay.clients) ws.terminate();
      await new Promise((resolve) => relay.close(resolve));
      api.closeAllConnections();
      await new Promise((resolve) => api.close(resolve));
    },
  });
}

let service;
/** @type {RealtimeConnection|null} */
let connection = null;
before(async () => {
  service = await startFakeService();
  const accountKey = randomBytes(32).toString('base64url');
  await saveAccountKey(service.address, await importAccountSecret(parseAccountKey(accountKey)));
  sharedState.SERVER = service.address;
  sharedState.KEY = 'token';
});
afterEach(() => {
  connection?.stop();
  connection = null;
  service.arrivals = [];
});

/** Waits until the relay has seen `count` connections, for at most 5 s. */
async function connectionsReach(count) {
  const deadline = Date.now() + 5000;
  while (service.connections < count) {
    if (Date.now() > deadline) assert.fail(`${service.connections} connections, ${count} expected`);
    await sleep(20);
  }
}
after(() => service.close());

describe('realtime connection', () => {
  it('gives up a socket that opens but is never welcomed, and tries again', async () => {
    service.onConnection = () => {};
    connection = new RealtimeConnection({ welcomeTimeoutMs: 300 });
    connection.start();
    await connectionsReach(2);
    const [first, second] = service.arrivals;
    assert.ok(second - first >= 700, `given up after 300 ms, then a 500 ms wait; was ${second - first} ms`);
    service.onConnection = (ws) =>
      ws.send(JSON.stringify({ type: 'welcome', devices: [{ name: 'devbox', online: true }], maxFrameBytes: 4096, expiresIn: 3600000 }));
    await connectionsReach(3);
    await sleep(100);
    assert.equal(connection.isReady('devbox'), true, 'the welcomed attempt is kept');
  });

  for (const [name, expiresIn] of [
    ['0', 0],
    ['missing', undefined],
    ['too short to send on', 2000],
    ['not a number', 'soon'],
  ]) {
    it(`backs off when the welcome's lifetime is ${name}`, async () => {
      service.onConnection = (ws) =>
        ws.send(JSON.stringify({ type: 'welcome', devices: [{ name: 'devbox', online: true }], maxFrameBytes: 4096, expiresIn }));
      connection = new RealtimeConnection();
      connection.start();
      await connectionsReach(1);
      await sleep(1700);
      // Attempts at 0, 0.5 s and 1.5 s at the most; a tight loop makes hundreds.
      const gaps = service.arrivals.slice(1).map((at, i) => at - service.arrivals[i]);
      assert.ok(service.connections <= 3 && gaps.every((gap) => gap >= 400), `connections ${gaps} ms apart`);
      assert.equal(connection.isReady('devbox'), false, 'nothing is sent on such a session');
    });
  }
});
