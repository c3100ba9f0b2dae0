// The page bridge, measured from an app page of the real program:
// - the round trip of an inline command (`ios_build_number`), of a task
//   command (`macos_tabs_state`) and of a 22 KB `preview_write` (16 KiB as
//   Base64 in JSON, the largest piece a forwarded connection writes; its
//   stream is unknown, so the call is parsed and decoded, then refused),
//   median and mean of many calls (timed in blocks, as the page's clock ticks
//   in milliseconds), against a small fetch POST to a loopback server from
//   the same page;
// - the throughput of 256 KiB raw-body calls (`ios_build_number` ignores its
//   body, so only the bridge's path is measured), one at a time and three in
//   flight, as a ratio against the same bytes POSTed by fetch to that server.
//   node bench/bridge/bridge.mjs [calls] [bodies]
// Needs a display (DISPLAY) and the test build (CADRA_BIN, with the control
// channel).
import { createServer } from 'node:http';
import { cpus, loadavg } from 'node:os';

import { openAppPage } from '../../tests/e2e/bridge/app-pages.js';
import { App } from '../../tests/e2e/support/app.js';

const calls = Number(process.argv[2] || 1000);
const bodies = Number(process.argv[3] || 240);
const BODY_BYTES = 256 * 1024;
const BLOCK = 50;
const APP_ORIGIN = 'cadra://localhost';

/** A loopback sink for the baseline: reads each body whole and answers null. */
async function startSink() {
  const cors = {
    'access-control-allow-origin': APP_ORIGIN,
    'access-control-allow-methods': 'POST',
    'access-control-allow-headers': 'content-type, x-stream, x-seq',
    'access-control-max-age': '86400',
  };
  const server = createServer((req, res) => {
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors).end();
      return;
    }
    req.on('data', () => {});
    req.on('end', () => res.writeHead(200, { ...cors, 'content-type': 'application/json' }).end('null'));
  });
  server.keepAliveTimeout = 60_000;
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { server, url: `http://127.0.0.1:${server.address().port}/sink` };
}

// Runs in the page: helpers shared by every measurement.
const PAGE_HELPERS = `
  const host = window.__CADRA_HOST__;
  const sink = (body, headers) =>
    fetch(SINK_URL, { method: 'POST', headers, body }).then((response) => response.json());
  const summary = (times) => {
    const sorted = [...times].sort((a, b) => a - b);
    const total = times.reduce((sum, t) => sum + t, 0);
    const at = (share) => sorted[Math.floor(sorted.length * share)];
    return { median: at(0.5), mean: total / times.length, p90: at(0.9) };
  };
  // The page's clock ticks in whole milliseconds, so calls are timed in
  // blocks of BLOCK and each block gives one per-call time.
  const roundTrips = async (call, count) => {
    for (let i = 0; i < 50; i++) await call();
    const times = [];
    for (let done = 0; done < count; done += BLOCK) {
      const start = performance.now();
      for (let i = 0; i < BLOCK; i++) await call();
      times.push((performance.now() - start) / BLOCK);
    }
    return summary(times);
  };
  const throughput = async (call, count, inFlight) => {
    for (let i = 0; i < 6; i++) await call();
    let left = count;
    const start = performance.now();
    const worker = async () => {
      while (left > 0) {
        left--;
        await call();
      }
    };
    await Promise.all(Array.from({ length: inFlight }, worker));
    const seconds = (performance.now() - start) / 1000;
    return (count * BODY_BYTES) / seconds / (1024 * 1024);
  };
  const body = new Uint8Array(BODY_BYTES);
  for (let i = 0; i < body.length; i++) body[i] = (i * 31) & 255;
  const headers = { 'x-stream': 'bench', 'x-seq': '0' };
  const piece = btoa(String.fromCharCode(...body.subarray(0, 16384)));
  const write = () => host.invoke('preview_write', { streamId: 'bench', data: piece }).catch(() => null);
`;

function pageScript(sinkUrl, measure) {
  return `const SINK_URL = ${JSON.stringify(sinkUrl)}; const BODY_BYTES = ${BODY_BYTES}; const BLOCK = ${BLOCK};
${PAGE_HELPERS}
${measure}`;
}

const fmt = (n, digits = 3) => n.toFixed(digits);

const sink = await startSink();
const loadBefore = loadavg();
const app = await App.start();
try {
  await openAppPage(app, 'main', 'setup.html');

  const trips = await app.evalIn(
    'main',
    pageScript(
      sink.url,
      `const first = performance.now();
       let tick = first;
       while (tick === first) tick = performance.now();
       return {
         resolution: tick - first,
         inline: await roundTrips(() => host.invoke('ios_build_number'), ${calls}),
         task: await roundTrips(() => host.invoke('macos_tabs_state'), ${calls}),
         write: await roundTrips(write, ${calls}),
         fetch: await roundTrips(() => sink('{}', { 'content-type': 'application/json' }), ${calls}),
       };`,
    ),
  );

  const rates = await app.evalIn(
    'main',
    pageScript(
      sink.url,
      `const bridge = () => host.invoke('ios_build_number', body, { headers });
       const baseline = () => sink(body, { 'content-type': 'application/octet-stream', ...headers });
       return {
         bridge1: await throughput(bridge, ${bodies}, 1),
         fetch1: await throughput(baseline, ${bodies}, 1),
         bridge3: await throughput(bridge, ${bodies}, 3),
         fetch3: await throughput(baseline, ${bodies}, 3),
       };`,
    ),
  );
  const loadAfter = loadavg();

  const row = (label, ...cells) => console.log(label.padEnd(40) + cells.map((c) => String(c).padStart(9)).join(''));
  const loads = (values) => values.map((l) => fmt(l, 2)).join(' ');
  console.log(`page bridge: ${calls} calls per round trip, ${bodies} bodies of ${BODY_BYTES / 1024} KiB a run`);
  console.log(`machine: ${cpus().length} CPUs, load average ${loads(loadBefore)} before, ${loads(loadAfter)} after`);
  console.log(`performance.now() resolution in the page: ${fmt(trips.resolution)} ms`);
  console.log();
  row(`round trip (ms per call, blocks of ${BLOCK})`, 'median', 'mean', 'p90', 'vs fetch');
  for (const [name, label] of [
    ['inline', 'ios_build_number (inline)'],
    ['task', 'macos_tabs_state (task)'],
    ['write', 'preview_write of 22 KB (refused)'],
    ['fetch', 'fetch POST to loopback (baseline)'],
  ]) {
    const { median, mean, p90 } = trips[name];
    row(label, fmt(median), fmt(mean), fmt(p90), `${fmt(median / trips.fetch.median, 2)}x`);
  }
  console.log();
  row('raw body throughput (MiB/s)', 'bridge', 'fetch', 'ratio');
  for (const [n, label] of [
    [1, 'one at a time'],
    [3, 'three in flight'],
  ]) {
    const bridge = rates[`bridge${n}`];
    const fetched = rates[`fetch${n}`];
    row(label, fmt(bridge, 1), fmt(fetched, 1), fmt(bridge / fetched, 2));
  }
} finally {
  await app.stop();
  sink.server.closeAllConnections();
  sink.server.close();
}
