// Stream throughput through the relay (page -> relay -> Bridge -> relay ->
// page, sealed end to end) against a plain loopback WebSocket echo from the
// same page, for 16 KiB and 256 KiB messages. Prints each figure and the
// ratio relay / plain.
//
//   node bench/services/stream-throughput.js
import { WebSocketServer } from 'ws';
import { mibPerSecond, startBench } from './harness.js';

const TOTAL_BYTES = 16 * 1024 * 1024;
const SIZES = [16 * 1024, 256 * 1024];

const echo = new WebSocketServer({ port: 0, host: '127.0.0.1', maxPayload: 64 * 1024 * 1024 });
echo.on('connection', (ws) => ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary })));
await new Promise((resolve) => echo.once('listening', resolve));
const echoUrl = `ws://127.0.0.1:${echo.address().port}`;

const bench = await startBench();
try {
  for (const size of SIZES) {
    const count = Math.max(1, Math.floor(TOTAL_BYTES / size));
    const result = await bench.page.evaluate(
      async ({ size, count, echoUrl }) => {
        const { openStream } = await import('/js/api/stream.js');
        const bytes = new Uint8Array(size);
        for (let at = 0; at < size; at += 65536) crypto.getRandomValues(bytes.subarray(at, at + 65536));
        let binary = '';
        for (const b of bytes) binary += String.fromCharCode(b);
        const data = btoa(binary);

        async function throughRelay() {
          let done;
          const finished = new Promise((resolve) => (done = resolve));
          let received = 0;
          const stream = openStream('devbox', 'echo', crypto.randomUUID(), () => {
            received += 1;
            if (received === count) done();
          });
          const started = performance.now();
          for (let i = 0; i < count; i++) stream.send({ type: 'bytes', seq: i + 1, data });
          await finished;
          stream.close();
          return performance.now() - started;
        }

        async function plainSocket() {
          const ws = new WebSocket(echoUrl);
          await new Promise((resolve) => (ws.onopen = resolve));
          let done;
          const finished = new Promise((resolve) => (done = resolve));
          let received = 0;
          ws.onmessage = () => {
            received += 1;
            if (received === count) done();
          };
          const started = performance.now();
          for (let i = 0; i < count; i++) ws.send(JSON.stringify({ type: 'bytes', seq: i + 1, data }));
          await finished;
          ws.close();
          return performance.now() - started;
        }

        // One warm-up of each path, then the better of two timed runs.
        await throughRelay();
        await plainSocket();
        const relay = Math.min(await throughRelay(), await throughRelay());
        const plain = Math.min(await plainSocket(), await plainSocket());
        return { relay, plain };
      },
      { size, count, echoUrl },
    );
    const bytes = size * count;
    const relay = bytes / (result.relay / 1000);
    const plain = bytes / (result.plain / 1000);
    console.log(
      `stream ${size / 1024} KiB x ${count}: relay ${mibPerSecond(relay)} MiB/s, ` +
        `plain WebSocket ${mibPerSecond(plain)} MiB/s, ratio ${(relay / plain).toFixed(3)}`,
    );
  }
} finally {
  await bench.close();
  echo.close();
}
