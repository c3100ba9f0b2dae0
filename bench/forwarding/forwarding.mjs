// The whole road of a forwarded port and of sealed media, in the real
// program: a target web server on 127.0.0.2, the development service (its
// Bridge stand-in connects there), and the program under the display with a
// port forwarded through the Remote preview panel of the shipped app page,
// signed in through the shipped landing page. One run prints, each against a
// baseline measured in the same run:
// - a bulk download and several at once, and the same sizes uploaded, each
//   of a repeated text pattern (which the sealed stream compresses) and of
//   random bytes (which nothing compresses), through the program, direct,
//   through socat and through `ssh -L` (MiB/s, ratios to the same transfer
//   direct, to one, and of the program's uploads to its downloads);
// - 1 KiB GETs on fresh and kept-alive connections (median, p99, and the
//   difference from direct);
// - the round trip of a 16 KiB `preview_write` against an empty command, the
//   ceiling the sequential write rule allows (16 KiB per round trip), and the
//   CPU each process spends per 16 KiB piece of each kind of transfer;
// - a sealed file read through the page media server, first and from the
//   attachments cache, by the bridge's `media_write` and by the media sink,
//   against the page's own fetch of the sealed bytes;
// - the CPU of the web processes' painting threads and the app page's DOM
//   changes per MiB, during a download with the Remote preview panel open,
//   with the in-app preview shown and with neither, and during a media read;
// - one kept-alive 1 KiB GET hop by hop, and one upload of each kind of data
//   hop by hop (hop-trace.mjs).
//
//   node bench/forwarding/forwarding.mjs [--quick] [--download-mib 200] [--parallel 8]
//     [--parallel-mib 25] [--fresh-gets 300] [--kept-gets 1000] [--write-calls 2000]
//     [--media-mib 300] [--paint-mib 64] [--limit-seconds 30] [--no-media] [--media-only]
//     [--trace-upload-mib 64] [--bulk-only] [--service-dir tools/dev-service]
// `--bulk-only` runs the bulk transfers alone; `--service-dir` runs another
// tree's development service, for a before and after of its side. Every flag
// can also be given in the environment as FORWARDING_<NAME>
// (FORWARDING_DOWNLOAD_MIB=32 ...). Needs a display (DISPLAY) and the test
// build (CADRA_BIN, with the control channel); socat and sshd are optional.
import { spawn } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { cpus, loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';

import { openAppPage } from '../../tests/e2e/bridge/app-pages.js';
import { loadMediaModules, servePageModules } from '../../tests/e2e/media/page-modules.js';
import { App, repoRoot, sleep } from '../../tests/e2e/support/app.js';
import { cpuSnapshot, helperProcesses } from './cpu-time.mjs';
import { freePort, startSocat, startSshTunnel } from './forwarders.mjs';
import { DATA_KINDS, writeBenchFile } from './bench-bytes.mjs';
import { downloadRate, getTimes, percentiles, uploadRate, urlRate } from './http-clients.mjs';
import { printHopTable, printUploadHopTable, traceHops, traceUpload } from './hop-trace.mjs';
import { forwardThroughPanel, signIn } from '../../tests/e2e/support/shipped-forwarding.js';
import { paintCost, paintCostPerScreen } from './paint-cost.mjs';

const MiB = 1024 * 1024;
const PIECE = 16384;
const TARGET_HOST = '127.0.0.2';
// The page's clock ticks in whole milliseconds: round trips are timed in
// blocks of this many calls, which resolves 0.02 ms.
const BLOCK = 50;

const FLAGS = {
  'download-mib': [200, 32],
  parallel: [8, 8],
  // A short run still gives each of the 8 downloads long enough to leave its
  // start-up behind.
  'parallel-mib': [25, 16],
  'fresh-gets': [300, 60],
  'kept-gets': [1000, 200],
  'write-calls': [2000, 1000],
  'media-mib': [300, 48],
  'paint-mib': [64, 16],
  'limit-seconds': [30, 20],
  'trace-upload-mib': [64, 16],
};

function options() {
  const { values } = parseArgs({
    options: {
      quick: { type: 'boolean', default: process.env.FORWARDING_QUICK === '1' },
      'no-media': { type: 'boolean', default: process.env.FORWARDING_NO_MEDIA === '1' },
      'media-only': { type: 'boolean', default: process.env.FORWARDING_MEDIA_ONLY === '1' },
      'bulk-only': { type: 'boolean', default: process.env.FORWARDING_BULK_ONLY === '1' },
      'service-dir': { type: 'string', default: process.env.FORWARDING_SERVICE_DIR ?? 'tools/dev-service' },
      ...Object.fromEntries(Object.keys(FLAGS).map((name) => [name, { type: 'string' }])),
    },
  });
  const chosen = {
    quick: values.quick,
    media: !values['no-media'] && !values['bulk-only'],
    mediaOnly: values['media-only'],
    bulkOnly: values['bulk-only'],
    serviceDir: resolve(repoRoot, values['service-dir']),
  };
  if (chosen.mediaOnly && (values['no-media'] || chosen.bulkOnly)) throw new Error('--media-only excludes --no-media and --bulk-only');
  for (const [name, [full, quick]] of Object.entries(FLAGS)) {
    const text = values[name] ?? process.env[`FORWARDING_${name.toUpperCase().replace(/-/g, '_')}`];
    const value = text === undefined ? (values.quick ? quick : full) : Number(text);
    if (!Number.isInteger(value) || value < 1) throw new Error(`--${name} must be a whole number of at least 1`);
    chosen[name.replace(/-(.)/g, (_, c) => c.toUpperCase())] = value;
  }
  return chosen;
}

// Evaluations that run a whole measurement in the page get more time than
// the control channel's default.
const MEASURE_TIMEOUT_MS = 600_000;
const measureIn = (app, script) => app.control.request('eval', { label: 'main', script }, MEASURE_TIMEOUT_MS);

/** Progress on stderr, so that the figures on stdout stay one table. */
const note = (text) => process.stderr.write(`forwarding bench: ${text}\n`);

/** Starts a node program that prints one JSON line when ready; answers the line and the child. */
async function startNodeChild(args, { env = {}, what }) {
  const child = spawn(process.execPath, args, { cwd: repoRoot, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stderr.on('data', (d) => (output += d));
  child.ended = new Promise((ok) => child.once('exit', ok));
  const ready = await new Promise((ok, fail) => {
    let line = '';
    const timer = setTimeout(() => fail(new Error(`${what} did not start in 30 s:\n${output}`)), 30000);
    child.stdout.on('data', (d) => {
      line += d;
      const end = line.indexOf('\n');
      if (end < 0) return;
      clearTimeout(timer);
      ok(JSON.parse(line.slice(0, end)));
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`${what} ended with ${code}:\n${output}`));
    });
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await child.ended;
  };
  return { ready, child, stop };
}

/** Runs a node program to its end; answers its stdout. */
function runNode(args, env) {
  return new Promise((ok, fail) => {
    const child = spawn(process.execPath, args, { cwd: repoRoot, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.once('exit', (code) => (code === 0 ? ok(out) : fail(new Error(`node ${args.join(' ')} ended with ${code}: ${err}`))));
  });
}

/** The program's processes and the service's, for CPU accounting. */
function accountedProcesses(app, service, target) {
  const processes = [{ label: 'program', pid: app.process.pid }];
  for (const { pid, name } of helperProcesses(app.process.pid)) {
    processes.push({ label: name.startsWith('WebKitWebProc') ? 'web process' : name.startsWith('WebKitNetwork') ? 'network process' : name, pid });
  }
  processes.push({ label: 'dev service', pid: service.child.pid }, { label: 'target server', pid: target.child.pid });
  return processes;
}

/** Sums CPU milliseconds per label (several web processes add up). */
function cpuByLabel(spent) {
  const byLabel = new Map();
  for (const { label, main, other } of spent) {
    const sum = byLabel.get(label) ?? { main: 0, other: 0 };
    sum.main += main;
    sum.other += other;
    byLabel.set(label, sum);
  }
  return byLabel;
}

/** Times the bridge from a page that loads no preview code (setup.html). */
async function bridgeRoundTrips(app, calls, processes) {
  const tunnelId = randomUUID();
  const port = await freePort();
  // Without a mode the tunnel listens on exactly this port, or fails.
  const started = await app.invoke('main', 'preview_start', { tunnelId, preferredPort: port });
  if (!started.ok) throw new Error(`preview_start: ${started.value}`);
  // The page learns the stream id of the connection this bench opens.
  await app.evalIn(
    'main',
    `window.__benchStream = new Promise((ok) => {
       window.__CADRA_HOST__.listen('preview-socket-open', ({ payload }) => {
         if (payload.tunnelId === ${JSON.stringify(tunnelId)}) ok(payload.streamId);
       });
     });
     return true;`,
  );
  const client = net.connect(port, '127.0.0.1');
  client.on('data', () => {});
  client.on('error', () => {});
  await new Promise((ok, fail) => {
    client.once('connect', ok);
    client.once('error', fail);
  });
  const script = (call) =>
    `const host = window.__CADRA_HOST__;
     const piece = new Uint8Array(${PIECE});
     for (let i = 0; i < piece.length; i++) piece[i] = (i * 31) & 255;
     const stream = await window.__benchStream;
     const call = ${call};
     for (let i = 0; i < 50; i++) await call();
     const times = [];
     for (let done = 0; done < ${calls}; done += ${BLOCK}) {
       const start = performance.now();
       for (let i = 0; i < ${BLOCK}; i++) await call();
       times.push((performance.now() - start) / ${BLOCK});
     }
     const sorted = [...times].sort((a, b) => a - b);
     return { median: sorted[Math.floor(sorted.length / 2)], mean: times.reduce((a, b) => a + b, 0) / times.length,
       p90: sorted[Math.floor(sorted.length * 0.9)] };`;
  const measured = {};
  const loops = {
    empty: `() => host.invoke('ios_build_number')`,
    // Written as the tunnel writes: the call's text made from the piece's bytes.
    unknown: `() => host.invokeData('preview_write', { streamId: '00000000-0000-4000-8000-000000000000' }, piece).catch(() => null)`,
    open: `() => host.invokeData('preview_write', { streamId: stream }, piece)`,
  };
  try {
    for (const [name, call] of Object.entries(loops)) {
      const cpu = cpuSnapshot(processes);
      note(`bridge round trips: ${name}`);
      measured[name] = await measureIn(app, script(call));
      // CPU per call, warm-up calls included.
      measured[name].cpu = cpuByLabel(cpu.since());
      measured[name].calls = calls + 50;
    }
  } finally {
    client.destroy();
    await app.invoke('main', 'preview_stop', { tunnelId });
  }
  return measured;
}

/** Reads a sealed file through the page's media server with curl; MiB/s. */
async function mediaRead(app, key, bytes, limitSeconds) {
  const url = await app.evalIn('main', `return window.media.mediaUrlFor(await window.media.storage.fileInfo(${JSON.stringify(key)}));`);
  return urlRate(url, bytes, 1, limitSeconds);
}

const ANDROID_AGENT = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Mobile Safari/537.36';

async function measureMedia(app, service, bytes, limitSeconds, rateOf, paints) {
  const folder = mkdtempSync(join(tmpdir(), 'cadra-bench-media-'));
  const modules = await servePageModules();
  try {
    const file = join(folder, 'media.bin');
    writeFileSync(file, randomBytes(bytes));
    const keys = { bridge: 'files/bench/bridge.bin', sink: 'files/bench/sink.bin' };
    for (const key of Object.values(keys)) {
      await runNode(['tools/dev-service/upload.js', '--service', service.address, '--key', key, '--name', 'media.bin', file], {
        CADRA_ACCOUNT_KEY: service.accountKey,
      });
    }
    await loadMediaModules(app, modules.url, service);
    note('media: the page fetches the sealed bytes');
    const fetched = await measureIn(
      app,
      `const url = await window.media.storage.url(${JSON.stringify(keys.bridge)}, { sealed: false });
       const start = performance.now();
       const response = await fetch(url);
       const reader = response.body.getReader();
       let length = 0;
       for (;;) {
         const { done, value } = await reader.read();
         if (done) break;
         length += value.byteLength;
       }
       return { length, seconds: (performance.now() - start) / 1000 };`,
    );
    const rates = { fetch: fetched.length / MiB / fetched.seconds };
    const readTwice = async (key) => {
      note(`media: reading ${key}`);
      const cost = await paintCost(app);
      const read = await mediaRead(app, key, bytes, limitSeconds);
      paints.push({ name: `media first read, ${key}`, ...(await cost.stop(read.carried)) });
      const first = rateOf(read, `media, first read of ${key}`);
      // Windows are written to the attachments cache after their last record arrived.
      await sleep(3000);
      await app.evalIn('main', 'window.media.closeViewerMedia(); return true;');
      return { first, cached: rateOf(await mediaRead(app, key, bytes, limitSeconds), `media, cached read of ${key}`) };
    };
    rates.bridge = await readTwice(keys.bridge);
    await app.evalIn(
      'main',
      `Object.defineProperty(navigator, 'userAgent', { get: () => ${JSON.stringify(ANDROID_AGENT)}, configurable: true }); return true;`,
    );
    try {
      rates.sink = await readTwice(keys.sink);
    } finally {
      await app.evalIn('main', 'delete navigator.userAgent; return true;');
    }
    return rates;
  } finally {
    await modules.close();
    rmSync(folder, { recursive: true, force: true });
  }
}

// Printing.
const fmt = (n, digits = 2) => (n === undefined || n === null || Number.isNaN(n) ? '—' : n.toFixed(digits));
const row = (label, ...cells) => console.log(label.padEnd(44) + cells.map((c) => String(c).padStart(13)).join(''));
const goal = (label, figure, target, met) => row(label, fmt(figure, 3), target, met ? 'yes' : 'no');
const loads = (values) => values.map((l) => l.toFixed(2)).join(' ');

function printMedia(opts, media) {
  console.log();
  row(`sealed media, ${opts.mediaMib} MiB (MiB/s)`, 'rate', 'vs fetch');
  row("page's own fetch of the sealed bytes", fmt(media.fetch, 1), '1.00');
  for (const [road, label] of [
    ['bridge', 'media_write'],
    ['sink', 'media sink'],
  ]) {
    row(`first read, ${label}`, fmt(media[road].first, 1), fmt(media[road].first / media.fetch));
    row(`from the attachments cache, ${label}`, fmt(media[road].cached, 1), fmt(media[road].cached / media.fetch));
  }
}

/** What the run carried and the machine's load. */
function printRun(opts, extra, skipped, loadBefore) {
  console.log(
    `forwarding: one ${opts.downloadMib} MiB transfer, ${opts.parallel} × ${opts.parallelMib} MiB at once, ` +
      `each downloaded and uploaded, of a text pattern and of random bytes${extra}`,
  );
  console.log(`machine: ${cpus().length} CPUs, load average ${loads(loadBefore)} before, ${loads(loadavg())} after`);
  skipped.forEach((line) => console.log(line));
}

/** Every bulk transfer on every road, against the same transfer direct. */
function printTransfers(opts, roads) {
  const direct = roads[0];
  const many = `${opts.parallel} at once`;
  for (const transfer of TRANSFERS) {
    const key = transferKey(transfer);
    const base = direct.transfers?.[key] ?? {};
    console.log();
    row(`${transfer.direction}, ${KIND_NAMES[transfer.kind]} (MiB/s)`, 'one', many, `${opts.parallel} vs 1`, 'one/direct', `${opts.parallel}/direct`);
    for (const road of roads) {
      const { one, many: atOnce } = road.transfers?.[key] ?? {};
      row(road.name, fmt(one, 1), fmt(atOnce, 1), fmt(atOnce / one), fmt(one / base.one, 3), fmt(atOnce / base.many, 3));
    }
  }
}

/** The program's uploads against its downloads of the same data, one connection and several. */
function uploadVsDownload(opts, program) {
  return DATA_KINDS.flatMap((kind) => {
    const down = program.transfers?.[transferKey({ direction: 'download', kind })] ?? {};
    const up = program.transfers?.[transferKey({ direction: 'upload', kind })] ?? {};
    return [
      { label: `upload vs download, ${KIND_NAMES[kind]}, one`, figure: up.one / down.one },
      { label: `upload vs download, ${KIND_NAMES[kind]}, ${opts.parallel} at once`, figure: up.many / down.many },
    ];
  });
}

/** Transfers stopped by their time bound, and measurements that failed. */
function printShortfalls(partial, failures) {
  partial.forEach((line) => console.log(line));
  if (failures.length === 0) return;
  console.log();
  console.log('failed measurements:');
  failures.forEach((line) => console.log(`  ${line}`));
}

/**
 * The CPU each process spends per 16 KiB piece of one transfer of each kind
 * through the program, and its share of a core: a thread near 100% caps the
 * whole road.
 */
function printTransferCpu(program) {
  const measured = TRANSFERS.map((transfer) => program.transfers?.[transferKey(transfer)] ?? {});
  const labels = [...new Set(measured.flatMap(({ cpu }) => [...(cpu?.keys() ?? [])]))];
  const heads = TRANSFERS.map(({ direction, kind }) => `${direction === 'download' ? 'down' : 'up'} ${kind}`);
  const table = (title, figure) => {
    console.log();
    row(title, ...heads);
    for (const label of labels) {
      for (const part of ['main', 'other']) {
        const cells = measured.map((transfer) => figure(transfer, transfer.cpu?.get(label)?.[part] ?? 0));
        if (cells.every((cell) => !cell)) continue;
        row(`${label}, ${part === 'main' ? 'main thread' : 'other threads'}`, ...cells.map((cell) => fmt(cell, 3)));
      }
    }
  };
  table('CPU per 16 KiB piece of one transfer (ms)', ({ oneBytes }, ms) => ms / ((oneBytes ?? 0) / PIECE));
  table('core share in one transfer', ({ oneMs }, ms) => ms / oneMs);
}

/** The sealed media reads alone, from a page without preview code. */
async function mediaOnly(opts, app, service) {
  const loadBefore = loadavg();
  await openAppPage(app, 'main', 'setup.html');
  const partial = [];
  const paints = [];
  const rateOf = (result, what) => {
    if (result && !result.complete) partial.push(`${what}: stopped after ${opts.limitSeconds} s, rate of the bytes that arrived`);
    return result?.rate;
  };
  const media = await measureMedia(app, service, opts.mediaMib * MiB, opts.limitSeconds, rateOf, paints);
  console.log(`media only: ${opts.mediaMib} MiB sealed media`);
  console.log(`machine: ${cpus().length} CPUs, load average ${loads(loadBefore)} before, ${loads(loadavg())} after`);
  partial.forEach((line) => console.log(line));
  printMedia(opts, media);
  console.log();
  row('painting per MiB', 'paint CPU ms', 'DOM changes');
  for (const { name, paintMsPerMiB, domChangesPerMiB } of paints) row(name, fmt(paintMsPerMiB, 2), fmt(domChangesPerMiB, 2));
}

const TRANSFERS = Object.freeze(
  ['download', 'upload'].flatMap((direction) => DATA_KINDS.map((kind) => Object.freeze({ direction, kind }))),
);
const KIND_NAMES = Object.freeze({ text: 'text pattern', random: 'random bytes' });
const transferKey = ({ direction, kind }) => `${direction} ${kind}`;

/**
 * The files the uploads send, one per kind of data and size, the same bytes
 * the target server sends for downloads; `remove` deletes them.
 * @param {number[]} sizes
 */
function uploadFiles(sizes) {
  const folder = mkdtempSync(join(tmpdir(), 'cadra-bench-upload-'));
  const path = (kind, bytes) => join(folder, `${kind}-${bytes}.bin`);
  for (const kind of DATA_KINDS) {
    for (const bytes of new Set(sizes)) writeBenchFile(path(kind, bytes), kind, bytes);
  }
  return { path, remove: () => rmSync(folder, { recursive: true, force: true }) };
}

async function main() {
  const opts = options();
  const downloadBytes = opts.downloadMib * MiB;
  const parallelBytes = opts.parallelMib * MiB;
  const loadBefore = loadavg();
  const stops = [];
  let app;
  try {
    const target = await startNodeChild(['bench/forwarding/target-server.mjs', TARGET_HOST], { what: 'the target server' });
    stops.push(target.stop);
    const service = await startNodeChild([join(opts.serviceDir, 'main.js'), '--port', '0', '--target-host', TARGET_HOST], {
      what: 'the development service',
    });
    stops.push(service.stop);
    const serviceInfo = { address: service.ready.address, accountKey: service.ready.accountKey };

    const roads = [{ name: 'direct', port: target.ready.port, host: TARGET_HOST }];
    const skipped = [];
    note('starting the program and signing in');
    app = await App.start();
    await signIn(app, serviceInfo);
    if (opts.mediaOnly) {
      await mediaOnly(opts, app, serviceInfo);
      return;
    }
    note('forwarding the port through the Remote preview panel');
    const origin = await forwardThroughPanel(app, target.ready.port);
    roads.push({ name: 'program (page tunnel)', port: Number(new URL(origin).port), host: '127.0.0.1', program: true });
    for (const [name, start] of [
      ['socat', startSocat],
      ['ssh -L', startSshTunnel],
    ]) {
      const started = await start(TARGET_HOST, target.ready.port);
      if (started.skipped) skipped.push(`${name}: skipped, ${started.skipped}`);
      else {
        stops.push(started.stop);
        roads.push({ name, port: started.port, host: '127.0.0.1' });
      }
    }
    const processes = accountedProcesses(app, service, target);

    // A measurement that fails is reported and the run goes on: a transfer
    // cut short is a finding, not a reason to lose the other figures.
    const failures = [];
    const partial = [];
    // A download that ran out of time is measured on what arrived.
    const rateOf = (result, what) => {
      if (result && !result.complete) partial.push(`${what}: stopped after ${opts.limitSeconds} s, rate of the bytes that arrived`);
      return result?.rate;
    };
    const attempt = async (road, what, measure) => {
      try {
        return await measure();
      } catch (error) {
        failures.push(`${road.name}, ${what}: ${error.message.split('\n').slice(0, 2).join(' ')}`);
        return undefined;
      }
    };
    const files = uploadFiles([downloadBytes, parallelBytes]);
    stops.push(async () => files.remove());
    for (const road of roads) {
      note(`measuring ${road.name}`);
      const base = `http://${road.host}:${road.port}`;
      await attempt(road, 'warm-up', () => downloadRate(base, MiB));
      if (!opts.bulkOnly) {
        // The small GETs go first, on an idle road: a bulk transfer stopped
        // by its time bound may leave the road busy with its remaining bytes.
        road.fresh = await attempt(road, 'fresh GETs', async () => percentiles(await getTimes(road.host, road.port, opts.freshGets, { fresh: true })));
        road.kept = await attempt(road, 'kept-alive GETs', async () => percentiles(await getTimes(road.host, road.port, opts.keptGets, { fresh: false })));
      }
      road.transfers = {};
      for (const transfer of TRANSFERS) {
        const run = (bytes, count) =>
          transfer.direction === 'download'
            ? downloadRate(base, bytes, count, opts.limitSeconds, transfer.kind)
            : uploadRate(base, files.path(transfer.kind, bytes), bytes, count, opts.limitSeconds);
        const what = `${transfer.direction}, ${KIND_NAMES[transfer.kind]}`;
        const measured = {};
        const cpu = cpuSnapshot(processes);
        const started = performance.now();
        const one = await attempt(road, `one ${what}`, () => run(downloadBytes, 1));
        measured.oneMs = performance.now() - started;
        measured.oneBytes = one?.carried;
        if (road.program && one) measured.cpu = cpuByLabel(cpu.since());
        measured.one = rateOf(one, `${road.name}, one ${what}`);
        const many = await attempt(road, `${opts.parallel} at once, ${what}`, () => run(parallelBytes, opts.parallel));
        measured.many = rateOf(many, `${road.name}, ${opts.parallel} at once, ${what}`);
        road.transfers[transferKey(transfer)] = measured;
      }
      // The figures the other measurements compare with: one download of the text pattern.
      Object.assign(road, road.transfers[transferKey(TRANSFERS[0])]);
    }

    const program = roads.find((r) => r.program);
    if (opts.bulkOnly) {
      printRun(opts, '', skipped, loadBefore);
      printTransfers(opts, roads);
      printShortfalls(partial, failures);
      printTransferCpu(program);
      console.log();
      row('goal', 'figure', 'goal', 'met');
      for (const { label, figure } of uploadVsDownload(opts, program)) goal(label, figure, '≥ 0.80', figure >= 0.8);
      return;
    }
    note('painting during a download, per screen');
    const paints =
      (await attempt(program, 'painting per screen', () =>
        paintCostPerScreen(app, async () => (await downloadRate(`http://127.0.0.1:${program.port}`, opts.paintMib * MiB, 1, opts.limitSeconds)).carried),
      )) ?? [];

    // The bridge from a page without preview code; this closes the forwarding.
    await openAppPage(app, 'main', 'setup.html');
    const trips = await bridgeRoundTrips(app, opts.writeCalls, accountedProcesses(app, service, target));
    const media = opts.media
      ? await attempt({ name: 'media' }, 'sealed file reads', () =>
          measureMedia(app, serviceInfo, opts.mediaMib * MiB, opts.limitSeconds, rateOf, paints),
        )
      : null;

    // The report.
    const direct = roads[0];
    printRun(
      opts,
      `, ${opts.freshGets} fresh and ${opts.keptGets} kept-alive 1 KiB GETs, ${opts.writeCalls} bridge calls` +
        (media ? `, ${opts.mediaMib} MiB sealed media` : ''),
      skipped,
      loadBefore,
    );
    printTransfers(opts, roads);
    console.log();
    row('1 KiB GET (ms)', 'fresh med', 'fresh p99', 'kept med', 'kept p99', 'fresh−direct', 'kept−direct');
    for (const road of roads) {
      row(
        road.name,
        fmt(road.fresh?.median, 3),
        fmt(road.fresh?.p99, 3),
        fmt(road.kept?.median, 3),
        fmt(road.kept?.p99, 3),
        fmt(road.fresh?.median - direct.fresh?.median, 3),
        fmt(road.kept?.median - direct.kept?.median, 3),
      );
    }

    printShortfalls(partial, failures);
    printTransferCpu(program);

    console.log();
    row(`bridge round trip from the page (ms per call, blocks of ${BLOCK})`, 'median', 'mean', 'p90', 'vs empty');
    const tripRows = [
      ['empty', 'empty command (ios_build_number)'],
      ['unknown', 'preview_write 16 KiB, unknown stream'],
      ['open', 'preview_write 16 KiB, open connection'],
    ];
    for (const [name, label] of tripRows) {
      const { median, mean, p90 } = trips[name];
      row(label, fmt(median, 3), fmt(mean, 3), fmt(p90, 3), `${fmt(median / trips.empty.median)}x`);
    }
    const ceiling = PIECE / MiB / (trips.open.median / 1000);
    console.log(`ceiling of the sequential write rule: 16 KiB / ${fmt(trips.open.median, 3)} ms = ${fmt(ceiling, 1)} MiB/s`);

    console.log();
    const pieces = (program.oneBytes ?? 0) / PIECE;
    const downloadCpu = program.cpu ?? new Map();
    row('CPU per call of the bridge (ms)', 'write call', 'empty call');
    for (const label of new Set([...trips.open.cpu.keys(), ...trips.empty.cpu.keys()])) {
      for (const part of ['main', 'other']) {
        const perWrite = (trips.open.cpu.get(label)?.[part] ?? 0) / trips.open.calls;
        const perEmpty = (trips.empty.cpu.get(label)?.[part] ?? 0) / trips.empty.calls;
        if (perWrite + perEmpty === 0) continue;
        row(`${label}, ${part === 'main' ? 'main thread' : 'other threads'}`, fmt(perWrite, 3), fmt(perEmpty, 3));
      }
    }
    // The round trip of a 16 KiB write, taken apart: the empty command is
    // the bridge's own cost (page call, IPC both ways, dispatch, answer);
    // the CPU the program and the page thread spend beyond an empty call is
    // the native and page work of the piece; the rest is the bridge carrying
    // 22 KB of JSON and the waits between threads and processes.
    const cpuOf = (map, label, calls) => ((map.get(label)?.main ?? 0) + (map.get(label)?.other ?? 0)) / calls;
    const perCall = (loop, label, part) => (loop.cpu.get(label)?.[part] ?? 0) / loop.calls;
    const nativeWork = cpuOf(trips.open.cpu, 'program', trips.open.calls) - cpuOf(trips.empty.cpu, 'program', trips.empty.calls);
    const pageWork = perCall(trips.open, 'web process', 'main') - perCall(trips.empty, 'web process', 'main');
    const pageWrite = perCall(trips.open, 'web process', 'main');
    const pageDownload = (downloadCpu.get('web process')?.main ?? 0) / pieces;
    console.log();
    row('one 16 KiB piece of the write loop (ms)', 'ms', 'share');
    const part = (label, ms) => row(label, fmt(ms, 3), `${fmt((ms / trips.open.median) * 100, 0)}%`);
    part('round trip of preview_write 16 KiB', trips.open.median);
    part('  bridge floor (empty command round trip)', trips.empty.median);
    part('  native work (program CPU beyond empty)', nativeWork);
    part('  page work (page thread CPU beyond empty)', pageWork);
    part('  bridge carrying the piece, and waits', trips.open.median - trips.empty.median - nativeWork - pageWork);
    row('page receive work per piece (page thread', fmt(pageDownload - pageWrite, 3));
    console.log('  in the download less its write calls)');
    row('dev service CPU per piece of the download', fmt(cpuOf(downloadCpu, 'dev service', pieces), 3));

    if (media) printMedia(opts, media);

    console.log();
    row(`painting per MiB (download ${opts.paintMib} MiB)`, 'paint CPU ms', 'DOM changes');
    for (const { name, paintMsPerMiB, domChangesPerMiB } of paints) row(name, fmt(paintMsPerMiB, 2), fmt(domChangesPerMiB, 2));

    console.log();
    row('goal', 'figure', 'goal', 'met');
    goal('one connection vs ceiling', program.one / ceiling, '≥ 0.80', program.one / ceiling >= 0.8);
    goal(`${opts.parallel} at once vs one`, program.many / program.one, '≥ 3', program.many / program.one >= 3);
    goal('fresh GET median above direct (ms)', program.fresh?.median - direct.fresh?.median, '≤ 4', program.fresh?.median - direct.fresh?.median <= 4);
    goal('kept GET median above direct (ms)', program.kept?.median - direct.kept?.median, '≤ 1.5', program.kept?.median - direct.kept?.median <= 1.5);
    goal('kept GET p99 (ms)', program.kept?.p99, '< 5', program.kept?.p99 < 5);
    for (const { label, figure } of uploadVsDownload(opts, program)) goal(label, figure, '≥ 0.80', figure >= 0.8);
    if (media) {
      for (const [road, label] of [['bridge', 'media_write'], ['sink', 'media sink']]) {
        const first = media[road]?.first / media.fetch;
        goal(`media first read via ${label} vs page fetch`, first, '≥ 0.70', first >= 0.7);
      }
    }
  } finally {
    await app?.stop();
    for (const stop of stops.reverse()) await stop();
  }

  // The kept-alive GET taken apart, in a program of its own whose service
  // runs in this process (hop-trace.mjs).
  note('tracing kept-alive GETs hop by hop');
  console.log();
  printHopTable(await traceHops({ gets: opts.keptGets }));
  for (const kind of DATA_KINDS) {
    note(`tracing an upload of ${KIND_NAMES[kind]} hop by hop`);
    console.log();
    printUploadHopTable(await traceUpload({ mib: opts.traceUploadMib, kind }));
  }
}

await main();
