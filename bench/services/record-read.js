// Read throughput of a sealed file from a Chromium page: the page's own
// `fetch` of the sealed bytes (the baseline), the record reader (ranged reads,
// AES-GCM per record), and a first read through the page media server (a
// media token's body for the whole file, as a player's request gets it).
// Also the record reader on the same size stored plain. Prints each figure
// and its ratio to the page's own fetch.
//
//   node bench/services/record-read.js [MiB]
import { randomBytes } from 'node:crypto';
import { uploadFile } from '../../tools/dev-service/upload.js';
import { mibPerSecond, startBench } from './harness.js';

const SIZE = Number(process.argv[2] || 64) * 1024 * 1024;

const bench = await startBench();
try {
  const data = randomBytes(SIZE);
  const common = { service: bench.service.address, accountKey: bench.service.accountKey, data };
  const sealed = await uploadFile({ ...common, key: 'bench/sealed.bin' });
  const plain = await uploadFile({ ...common, key: 'bench/plain.bin', sealed: false });
  const times = await bench.page.evaluate(
    async ({ sealedStored, plainStored, size }) => {
      const { storageClient } = await import('/js/api/storage-client.js');
      const { createMediaToken, closeMediaToken, mediaResponse } = await import('/js/media/serve.js');
      const { setAttachmentBudgetsForTest } = await import('/js/api/attachments-cache.js');
      // Saved windows are written as on a first read and then evicted at
      // once, so that every run reads from storage.
      setAttachmentBudgetsForTest({ media: 0 });
      const timed = async (work) => {
        const started = performance.now();
        const bytes = await work();
        return { ms: performance.now() - started, bytes };
      };
      const records = (key, stored, isSealed) =>
        timed(async () => {
          let bytes = 0;
          for await (const record of storageClient.records(key, stored, 0, { sealed: isSealed })) bytes += record.length;
          return bytes;
        });
      const ownFetch = () =>
        timed(async () => {
          const url = await storageClient.url('bench/sealed.bin', { sealed: false });
          const reader = (await fetch(url)).body.getReader();
          let bytes = 0;
          for (;;) {
            const { done, value } = await reader.read();
            if (done) return bytes;
            bytes += value.length;
          }
        });
      // A new token each time, so nothing comes from the session's memory.
      const media = () =>
        timed(async () => {
          const file = { key: 'bench/sealed.bin', name: 'sealed.bin', size, stored: sealedStored, sealed: true, previewType: 'video/mp4' };
          const token = createMediaToken(file);
          const { body } = mediaResponse(token, null, 'GET');
          let bytes = 0;
          for await (const part of body(new AbortController().signal)) bytes += part.length;
          closeMediaToken(token);
          return bytes;
        });
      const best = async (work) => {
        await work();
        const runs = [await work(), await work(), await work()];
        return runs.reduce((a, b) => (a.ms < b.ms ? a : b));
      };
      return {
        fetch: await best(ownFetch),
        sealed: await best(() => records('bench/sealed.bin', sealedStored, true)),
        media: await best(media),
        plain: await best(() => records('bench/plain.bin', plainStored, false)),
      };
    },
    { sealedStored: sealed.stored, plainStored: plain.stored, size: SIZE },
  );
  const rate = (run) => run.bytes / (run.ms / 1000);
  const baseline = rate(times.fetch);
  console.log(`sealed file of ${SIZE / 1024 / 1024} MiB, page's own fetch of the sealed bytes: ${mibPerSecond(baseline)} MiB/s`);
  for (const [name, run] of [
    ['record reader, sealed', times.sealed],
    ['media first read (token body)', times.media],
    ['record reader, same size plain', times.plain],
  ]) {
    console.log(`  ${name}: ${mibPerSecond(rate(run))} MiB/s, ratio to fetch ${(rate(run) / baseline).toFixed(3)}`);
  }
} finally {
  await bench.close();
}
