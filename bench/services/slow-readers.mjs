// Local clients that read a forwarded download slowly and steadily, through
// the page's tunnel client and the development service's relay and Bridge.
// For each reading rate it prints the data written to the client, the data
// the Bridge sent again, their ratio (the written data is the baseline), and
// when the connection was cut, if it was. Only the native side is scripted:
// its writes take as long as the rate allows.
//
//   node bench/services/slow-readers.mjs [--seconds 45] [--rates 52,175]
//     [--service-dir tools/dev-service]
//
// `--service-dir` runs another tree's development service (its tunnel host),
// so that two versions can be compared back to back; the page side is always
// this tree's.

import { randomUUID } from 'node:crypto';
import { loadavg } from 'node:os';
import { resolve } from 'node:path';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';
import { openStream, relayFrameBytes } from '../../web/js/api/stream.js';
import { realtime } from '../../web/js/api/realtime.js';
import { PortTunnel } from '../../web/js/preview/port-tunnel.js';
import { signInAsPage, tcpServer } from '../../tools/dev-service/test/support.js';

const REMOTE = '127.0.0.2';
const KB = 1000;

const { values } = parseArgs({
  options: {
    seconds: { type: 'string', default: '45' },
    rates: { type: 'string', default: '52,175' },
    'service-dir': { type: 'string', default: 'tools/dev-service' },
  },
});
const seconds = Number(values.seconds);
const rates = values.rates.split(',').map(Number);
const serviceDir = resolve(values['service-dir']);
const { startDevService } = await import(pathToFileURL(`${serviceDir}/service.js`).href);

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const decodedLength = (data) => (data.length / 4) * 3 - (data.endsWith('==') ? 2 : data.endsWith('=') ? 1 : 0);

/**
 * The native side of one preview port whose single local client reads
 * `rate` bytes a second, and what the page sent it.
 */
function slowClient(rate) {
  const listeners = new Map();
  let freeAt = 0;
  const client = { written: 0, closedAt: 0, openedAt: 0 };
  const commands = {
    preview_write: async ({ data }) => {
      const bytes = decodedLength(data);
      const now = Date.now();
      freeAt = Math.max(freeAt, now) + (bytes / rate) * 1000;
      await sleep(freeAt - now);
      client.written += bytes;
      return null;
    },
    preview_close_socket: () => {
      client.closedAt ||= Date.now();
      return null;
    },
    preview_start: () => 'http://127.0.0.1:1',
  };
  client.environment = {
    nativeCommand: async (command, args) => (commands[command] ? commands[command](args) : null),
    listenNative: async (event, handler) => {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
    resetPreviewsOnce: async () => {},
  };
  client.emit = (event, payload) => listeners.get(event)?.({ payload });
  return client;
}

/** Forwards one download to a client reading at `rate` for the run's length. */
async function measure(port, rate) {
  const client = slowClient(rate);
  const streamId = randomUUID();
  const seen = new Set();
  let repeated = 0;
  const countingOpenStream = (device, channel, id, onMessage) =>
    openStream(device, channel, id, (message) => {
      if (message?.type === 'bytes' && message.streamId === streamId) {
        if (seen.has(message.seq)) repeated += decodedLength(message.data);
        seen.add(message.seq);
      }
      onMessage(message);
    });
  const target = { port, pathname: '/', search: '', hash: '', displayUrl: `http://127.0.0.1:${port}/` };
  const environment = { ...client.environment, openStream: countingOpenStream, relayFrameBytes };
  const tunnel = new PortTunnel({ device: 'devbox', target }, environment);
  await tunnel.start();
  client.openedAt = Date.now();
  client.emit('preview-socket-open', { tunnelId: tunnel.localId, streamId });
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end && !client.closedAt) await sleep(100);
  await tunnel.close();
  return {
    rate,
    written: client.written,
    repeated,
    cutAfter: client.closedAt ? (client.closedAt - client.openedAt) / 1000 : null,
  };
}

const service = await startDevService({ port: 0, targetHost: REMOTE });
await signInAsPage(service);
// A download far longer than the run; the connection stays open until cut.
const server = await tcpServer(REMOTE, (socket) => {
  socket.on('error', () => {});
  const piece = Buffer.alloc(65536, 1);
  const write = () => {
    while (socket.writable && socket.write(piece));
  };
  socket.on('drain', write);
  write();
});
try {
  console.log(`slow readers for ${seconds} s against ${serviceDir} (load ${loadavg()[0].toFixed(1)})`);
  const results = await Promise.all(rates.map((rate) => measure(server.port, rate * KB)));
  for (const { rate, written, repeated, cutAfter } of results) {
    const ratio = written > 0 ? (repeated / written).toFixed(2) : 'n/a';
    const cut = cutAfter === null ? 'not cut' : `cut after ${cutAfter.toFixed(1)} s`;
    console.log(
      `${rate / KB} KB/s reader: written ${(written / 1e6).toFixed(2)} MB, sent again ${(repeated / 1e6).toFixed(2)} MB, ` +
        `ratio ${ratio}, ${cut}`,
    );
  }
} finally {
  realtime.stop();
  await server.close();
  await service.close();
}
