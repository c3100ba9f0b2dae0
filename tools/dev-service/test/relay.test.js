// The relay's admission and routing: tickets, Bridge credentials, the frame
// limit, presence, and the test controls that only exist when asked for.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import net from 'node:net';
import WebSocket from 'ws';
import { startService } from './support.js';

/** Issues a ticket through the API, as the page does. */
async function ticketFor(service, clientId = 'client-1') {
  const response = await fetch(`${service.address}/api/realtime`, {
    method: 'POST',
    headers: { authorization: `Bearer ${service.authToken}`, 'content-type': 'application/json' },
    body: JSON.stringify({ clientId }),
  });
  assert.equal(response.status, 200);
  return response.json();
}

/** Opens a socket and answers its first frame, or the HTTP status it was refused with. */
function connect(url, options) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, options);
    ws.once('message', (data) => resolve({ ws, first: JSON.parse(data.toString()) }));
    ws.once('unexpected-response', (_req, res) => resolve({ status: res.statusCode }));
  });
}

function nextFrame(ws, test = () => true) {
  return new Promise((resolve) => {
    const onMessage = (data) => {
      const frame = JSON.parse(data.toString());
      if (!test(frame)) return;
      ws.off('message', onMessage);
      resolve(frame);
    };
    ws.on('message', onMessage);
  });
}

describe('relay', () => {
  let service;
  before(async () => {
    service = await startService({
      frameLimit: 4096,
      computers: [{ name: 'devbox' }, { name: 'laptop', displayName: 'Laptop' }],
    });
  });
  after(() => service.close());

  it('admits a page once per ticket and welcomes it with presence, limit and lifetime', async () => {
    const { url, ticket, maxFrameBytes } = await ticketFor(service);
    assert.equal(maxFrameBytes, 4096);
    const { ws, first } = await connect(`${url}?ticket=${encodeURIComponent(ticket)}`);
    assert.equal(first.type, 'welcome');
    assert.deepEqual(first.devices, [
      { name: 'devbox', online: true },
      { name: 'laptop', online: true },
    ]);
    assert.equal(first.maxFrameBytes, 4096);
    assert.ok(first.expiresIn > 0);
    ws.close();
    assert.deepEqual(await connect(`${url}?ticket=${encodeURIComponent(ticket)}`), { status: 401 }, 'reused ticket');
    assert.deepEqual(await connect(`${url}?ticket=${encodeURIComponent(ticket.slice(0, -2))}xx`), { status: 401 });
  });

  it('refuses API calls and Bridges without the account token', async () => {
    const api = await fetch(`${service.address}/api/devices`, { headers: { authorization: 'Bearer nope' } });
    assert.equal(api.status, 401);
    const bridge = await connect(`${service.relayUrl}/bridge?device=devbox`, { headers: { authorization: 'Bearer nope' } });
    assert.deepEqual(bridge, { status: 401 });
    const unknown = await connect(`${service.relayUrl}/bridge?device=ghost`, {
      headers: { authorization: `Bearer ${service.authToken}` },
    });
    assert.deepEqual(unknown, { status: 404 });
  });

  it('drops frames over the limit and forwards the others', async () => {
    const { url, ticket } = await ticketFor(service, 'client-2');
    const { ws } = await connect(`${url}?ticket=${encodeURIComponent(ticket)}`);
    const before = { ...service.relay.stats };
    const frame = (body) => JSON.stringify({ type: 'stream', to: 'devbox', channel: 'echo', id: 'x', body });
    const head = frame('').length;
    ws.send(frame('A'.repeat(4096 - head + 1)));
    ws.send(frame('A'.repeat(4096 - head)));
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(service.relay.stats.droppedOversize - before.droppedOversize, 1);
    assert.equal(service.relay.stats.forwarded - before.forwarded, 1);
    ws.close();
  });

  // The relay reads a frame's address without parsing its body, and passes
  // the body on in the bytes it came in; what comes out must be exactly what
  // parsing the frame and writing it again gives, and frames that do not
  // parse must still be dropped.
  it('passes frames on as parsing and writing them again would, both ways', async () => {
    const clientId = 'client-frames';
    const { url, ticket } = await ticketFor(service, clientId);
    const page = (await connect(`${url}?ticket=${encodeURIComponent(ticket)}`)).ws;
    await service.setComputerOnline('laptop', false);
    const bridge = (
      await connect(`${service.relayUrl}/bridge?device=laptop`, { headers: { authorization: `Bearer ${service.authToken}` } })
    ).ws;
    const framesTo = (to) =>
      [
        `{"type":"stream","to":"${to}","channel":"echo","id":"x","body":"AbCdEfGhIjK.QUJD+/=="}`,
        `{"type":"stream","to":"${to}","channel":"echo","id":"x","body":""}`,
        `{"type":"stream","to":"${to}","channel":"echo","id":"x","body":"a\\u0041\\n\\/"}`,
        `{"type":"stream","to":"${to}","channel":"echo","id":"x","body":"say \\"hi\\""}`,
        `{"type":"stream","to":"${to}","channel":"echo","id":"x","body":"tab\there"}`,
        `{"type":"stream","to":"${to}","channel":"echo","id":"x","body":"${'A'.repeat(37)}\x1f${'B'.repeat(38)}"}`,
        `{"type":"stream","to":"${to}","channel":"echo","id":"x","body":"${'A'.repeat(50)}\x00${'B'.repeat(9)}"}`,
        `{"type":"stream","to":"${to}","channel":"echo","id":"x","body":"ünï ✓ \x7f"}`,
        `{"type":"stream","to":"${to}","channel":"e\\u0063ho","id":"a\\",\\"body\\":\\"x","body":"B"}`,
        `{"type":"stream","to":"${to}","channel":"echo","id":"x","body":"first","body":"second"}`,
        `{"type":"stream","to":"${to}","channel":"echo","id":"x","n":{"m":1,"body":"inner"},"body":"B"}`,
        `{"type":"stream","body":"B","to":"${to}","channel":"echo","id":"x"}`,
        `{ "type": "stream", "to": "${to}", "channel": "echo", "id": "x", "body": "B" }`,
        `{"type":"stream","to":"${to}","channel":"echo","id":"x","body":5}`,
        `{"type":"stream","to":"${to}","channel":"echo","body":"no id"}`,
        `{"type":"stream","to":"${to}","channel":"echo","id":"x","body":"B"`,
      ].map((text) => Buffer.from(text));
    const expected = (frame, from) => {
      let f;
      try {
        f = JSON.parse(frame.toString());
      } catch (_) {
        return null;
      }
      if (typeof f.channel !== 'string' || typeof f.id !== 'string' || typeof f.body !== 'string') return null;
      return JSON.stringify({ type: 'stream', from, channel: f.channel, id: f.id, body: f.body });
    };
    const passOn = async (sender, receiver, to, from) => {
      const frames = framesTo(to);
      const received = [];
      const done = new Promise((resolve) => {
        receiver.on('message', (data) => {
          received.push(data.toString());
          if (received.at(-1).includes('"body":"last"')) resolve();
        });
      });
      for (const frame of frames) sender.send(frame, { binary: false });
      sender.send(JSON.stringify({ type: 'stream', to, channel: 'echo', id: 'x', body: 'last' }));
      await done;
      const wanted = frames.map((frame) => expected(frame, from)).filter((text) => text !== null);
      assert.deepEqual(received.slice(0, -1), wanted);
    };
    try {
      await passOn(page, bridge, 'laptop', clientId);
      await passOn(bridge, page, clientId, 'laptop');
    } finally {
      page.close();
      bridge.close();
      await service.setComputerOnline('laptop', true);
    }
  });

  it('tells pages when a computer goes offline and comes back', async () => {
    const { url, ticket } = await ticketFor(service, 'client-3');
    const { ws } = await connect(`${url}?ticket=${encodeURIComponent(ticket)}`);
    const offline = nextFrame(ws, (f) => f.type === 'presence');
    await service.setComputerOnline('laptop', false);
    assert.deepEqual(await offline, { type: 'presence', device: 'laptop', online: false });
    const online = nextFrame(ws, (f) => f.type === 'presence');
    await service.setComputerOnline('laptop', true);
    assert.deepEqual(await online, { type: 'presence', device: 'laptop', online: true });
    const devices = await fetch(`${service.address}/api/devices`, {
      headers: { authorization: `Bearer ${service.authToken}` },
    }).then((r) => r.json());
    assert.equal(devices.devices[1].name, 'laptop');
    assert.equal(typeof devices.devices[1].displayName, 'string', 'the sealed display name');
    ws.close();
  });
});

describe('test controls', () => {
  it('do not exist unless asked for', async () => {
    const service = await startService();
    const response = await fetch(`${service.address}/__control/stats`);
    assert.equal(response.status, 404);
    await service.close();
  });

  it('need the control token and change the service', async () => {
    const service = await startService({ testControls: true });
    const control = (path, body, token = service.controlToken) =>
      fetch(`${service.address}/__control/${path}`, {
        method: body ? 'POST' : 'GET',
        headers: { 'x-control-token': token, 'content-type': 'application/json' },
        body: body && JSON.stringify(body),
      });
    assert.equal((await control('stats', undefined, 'wrong')).status, 403);
    assert.equal((await control('computers/devbox', { online: false })).status, 200);
    assert.equal((await control('faults', { delayMs: 50, duplicate: true })).status, 200);
    assert.deepEqual(service.relay.faults, { delayMs: 50, duplicate: true });
    const stats = await (await control('stats')).json();
    assert.equal(stats.computers.devbox.online, false);
    assert.equal(stats.storageReads, 0);
    const preflight = await fetch(`${service.address}/__control/stats`, { method: 'OPTIONS' });
    assert.equal(preflight.headers.get('access-control-allow-origin'), null, 'no page may call the controls');
    await service.close();
  });
});

// A page on a foreign site can rebind its own host name to 127.0.0.1 and then
// call the service as a same-origin server: the Host header still names it.
describe('requests addressed to another host', () => {
  /** Sends one raw request so that the Host header is exactly what the test says. */
  function rawRequest(port, head) {
    return new Promise((resolve, reject) => {
      const socket = net.connect(port, '127.0.0.1', () => socket.end(head));
      let answer = '';
      socket.on('data', (chunk) => {
        answer += chunk;
      });
      socket.on('end', () => resolve(answer));
      socket.on('error', reject);
    });
  }
  const statusOf = (answer) => Number(/^HTTP\/1\.1 (\d+)/.exec(answer)?.[1]);

  it('are refused on every route, upgrades included, while loopback names are answered', async () => {
    const service = await startService({ offerAccount: true, testControls: true });
    const { port } = new URL(service.address);
    const get = (path, host) =>
      rawRequest(port, `GET ${path} HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`).then(statusOf);
    const upgrade = (path, host) =>
      rawRequest(
        port,
        `GET ${path} HTTP/1.1\r\nHost: ${host}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n` +
          `Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n` +
          `Authorization: Bearer ${service.authToken}\r\n\r\n`,
      ).then(statusOf);
    try {
      for (const host of [`rebound.example:${port}`, '127.0.0.1', `127.0.0.1:${Number(port) + 1}`, `localhost.:${port}`]) {
        for (const path of ['/dev/account', '/api/devices', '/store/x?sig=1', '/__control/stats']) {
          assert.equal(await get(path, host), 421, `${path} for ${host}`);
        }
        assert.equal(await upgrade('/bridge?device=devbox', host), 421, `upgrade for ${host}`);
      }
      for (const host of [`127.0.0.1:${port}`, `localhost:${port}`, `LOCALHOST:${port}`, `[::1]:${port}`]) {
        assert.equal(await get('/dev/account', host), 200, host);
      }
      assert.equal(await get('/dev/account', 'evil.example'), 421, 'a request with no port');
      const bridge = await connect(`${service.relayUrl}/bridge?device=devbox`, {
        headers: { authorization: `Bearer ${service.authToken}` },
      });
      assert.equal(bridge.first?.type, 'welcome', 'the Bridge still connects');
      bridge.ws.close();
    } finally {
      await service.close();
    }
  });
});
