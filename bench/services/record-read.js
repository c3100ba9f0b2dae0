// Read throughput of a sealed file record by record (ranged reads, AES-GCM
// per record) against the same size stored plain, from a Chromium page.
// Prints both figures and the ratio sealed / plain.
//
//   node bench/services/record-read.js
import { randomBytes } from 'node:crypto';
import { uploadFile } from '../../tools/dev-service/upload.js';
import { mibPerSecond, startBench } from './harness.js';

const SIZE = 64 * 1024 * 1024;

const bench = await startBench();
try {
  const data = randomBytes(SIZE);
  const common = { service: bench.service.address, accountKey: bench.service.accountKey, data };
  const sealed = await uploadFile({ ...common, key: 'bench/sealed.bin' });
  const plain = await uploadFile({ ...common, key: 'bench/plain.bin', sealed: false });
  const times = await bench.page.evaluate(
    async ({ sealedStored, plainStored }) => {
      const { storageClient } = await import('/js/api/storage-client.js');
      async function read(key, stored, isSealed) {
        const started = performance.now();
        let bytes = 0;
        for await (const record of storageClient.records(key, stored, 0, { sealed: isSealed })) bytes += record.length;
        return { ms: performance.now() - started, bytes };
      }
      await read('bench/sealed.bin', sealedStored, true);
      await read('bench/plain.bin', plainStored, false);
      const best = async (key, stored, isSealed) => {
        const runs = [await read(key, stored, isSealed), await read(key, stored, isSealed), await read(key, stored, isSealed)];
        return runs.reduce((a, b) => (a.ms < b.ms ? a : b));
      };
      return {
        sealed: await best('bench/sealed.bin', sealedStored, true),
        plain: await best('bench/plain.bin', plainStored, false),
      };
    },
    { sealedStored: sealed.stored, plainStored: plain.stored },
  );
  const sealedRate = times.sealed.bytes / (times.sealed.ms / 1000);
  const plainRate = times.plain.bytes / (times.plain.ms / 1000);
  console.log(
    `records of ${SIZE / 1024 / 1024} MiB: sealed ${mibPerSecond(sealedRate)} MiB/s, ` +
      `plain ${mibPerSecond(plainRate)} MiB/s, ratio ${(sealedRate / plainRate).toFixed(3)}`,
  );
} finally {
  await bench.close();
}
