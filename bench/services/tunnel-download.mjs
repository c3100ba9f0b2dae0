// The development service's CPU per 16 KiB piece of a forwarded download, for
// data its Bridge compresses (text) and data it cannot (random bytes): the
// page's tunnel client in this process takes the download as the app does,
// the service runs as a child process whose CPU is read from /proc. The
// baseline is a plain loopback TCP relay (a node child that pipes the same
// bytes from the target to a client), whose CPU per piece is measured in the
// same run.
//
//   node bench/services/tunnel-download.mjs [--mib 64] [--service-dir tools/dev-service]
//
// `--service-dir` runs another tree's development service, so that two
// versions can be compared back to back; the page side is always this tree's.

import { spawn } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import net from 'node:net';
import { loadavg } from 'node:os';
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { realtime } from '../../web/js/api/realtime.js';
import { cpuSnapshot } from '../forwarding/cpu-time.mjs';
import { signInAsPage, tcpServer } from '../../tools/dev-service/test/support.js';
import { startTunnel, takeLikeTheApp } from '../../tools/dev-service/test/tunnel-app.js';

const REMOTE = '127.0.0.2';
const MiB = 1048576;
const PIECE = 16384;
const START_TIMEOUT_MS = 10000;
const DOWNLOAD_TIMEOUT_MS = 300000;

const { values } = parseArgs({
  options: {
    mib: { type: 'string', default: '64' },
    'service-dir': { type: 'string', default: 'tools/dev-service' },
  },
});
const bytes = Number(values.mib) * MiB;
if (!Number.isInteger(bytes) || bytes < MiB) throw new Error('--mib must be a whole number of at least 1');
const serviceDir = resolve(values['service-dir']);

// Pipes each connection to the target; prints {"port"} once it listens.
const PLAIN_RELAY = `
import net from 'node:net';
const [host, port] = process.argv.slice(1);
const server = net.createServer((client) => {
  const target = net.connect({ host, port: Number(port) });
  client.pipe(target).pipe(client);
  for (const socket of [client, target]) socket.on('error', () => { client.destroy(); target.destroy(); });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(JSON.stringify({ port: server.address().port }) + '\\n'));
`;

/** Starts a node child and answers its first line of JSON. */
function startChild(args) {
  const child = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const ready = new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`${args.join(' ')}: not ready in ${START_TIMEOUT_MS} ms`)), START_TIMEOUT_MS);
    child.stdout.once('data', (line) => {
      clearTimeout(timer);
      ok(JSON.parse(line.toString()));
    });
    child.once('exit', (code) => fail(new Error(`${args.join(' ')} exited with ${code}`)));
  });
  return { child, ready };
}

/** Waits for `promise`, at most `ms`. */
function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`${what}: not done in ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

/** CPU ms the process spent while `run` ran, and how long it took. */
async function measured(pid, run) {
  const cpu = cpuSnapshot([{ label: 'child', pid }]);
  const started = performance.now();
  await run();
  const ms = performance.now() - started;
  const [{ main, other }] = cpu.since();
  return { cpuPerPiece: (main + other) / (bytes / PIECE), rate: bytes / MiB / (ms / 1000) };
}

/** Downloads the target's bytes through the service's tunnel, taken as the app takes them. */
async function throughTunnel(port) {
  const tunnel = await startTunnel(port);
  const streamId = randomUUID();
  const written = takeLikeTheApp(tunnel, streamId, { ack: 4 * 262144 });
  tunnel.stream.send({ type: 'open', streamId });
  await tunnel.next((m) => m.type === 'fin' && m.streamId === streamId, DOWNLOAD_TIMEOUT_MS);
  tunnel.stream.send({ type: 'stop' });
  tunnel.stream.close();
  if (written().length !== bytes) throw new Error(`the tunnel carried ${written().length} of ${bytes} bytes`);
}

/** Downloads the target's bytes through the plain relay. */
function throughPlainRelay(port) {
  return within(
    new Promise((ok, fail) => {
      let got = 0;
      const socket = net.connect({ host: '127.0.0.1', port });
      socket.on('data', (chunk) => {
        got += chunk.length;
      });
      socket.on('end', () => (got === bytes ? ok() : fail(new Error(`the relay carried ${got} of ${bytes} bytes`))));
      socket.on('error', fail);
    }),
    DOWNLOAD_TIMEOUT_MS,
    'the plain relay download',
  );
}

const kinds = [
  ['text (compressed by the Bridge)', Buffer.alloc(4 * MiB, 'cadra tunnel download bench ')],
  ['random bytes (not compressed)', randomBytes(4 * MiB)],
];
let source = kinds[0][1];
const target = await tcpServer(REMOTE, (socket) => {
  socket.on('error', () => {});
  let left = bytes;
  const more = () => {
    while (left > 0) {
      const piece = source.subarray(0, Math.min(left, source.length));
      left -= piece.length;
      if (!socket.write(piece)) return;
    }
    socket.end();
  };
  socket.on('drain', more);
  more();
});
const service = startChild([`${serviceDir}/main.js`, '--port', '0', '--target-host', REMOTE]);
const relay = startChild(['--input-type=module', '-e', PLAIN_RELAY, REMOTE, String(target.port)]);
try {
  const [serviceInfo, relayInfo] = await Promise.all([service.ready, relay.ready]);
  await signInAsPage(serviceInfo);
  console.log(`tunnel download of ${values.mib} MiB through ${serviceDir} (load ${loadavg().map((n) => n.toFixed(1)).join(' ')})`);
  console.log(`${'data'.padEnd(34)}${'MiB/s'.padStart(8)}${'service ms/piece'.padStart(18)}${'plain relay'.padStart(13)}${'ratio'.padStart(8)}`);
  for (const [name, bytesOfKind] of kinds) {
    source = bytesOfKind;
    const tunnel = await measured(service.child.pid, () => throughTunnel(target.port));
    const plain = await measured(relay.child.pid, () => throughPlainRelay(relayInfo.port));
    const ratio = plain.cpuPerPiece > 0 ? (tunnel.cpuPerPiece / plain.cpuPerPiece).toFixed(1) : 'n/a';
    console.log(
      `${name.padEnd(34)}${tunnel.rate.toFixed(1).padStart(8)}${tunnel.cpuPerPiece.toFixed(3).padStart(18)}` +
        `${plain.cpuPerPiece.toFixed(3).padStart(13)}${ratio.padStart(8)}`,
    );
  }
  console.log(`(load ${loadavg().map((n) => n.toFixed(1)).join(' ')} after)`);
} finally {
  realtime.stop();
  service.child.kill();
  relay.child.kill();
  await target.close();
}
