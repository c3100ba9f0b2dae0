#!/usr/bin/env node
// Seals a file with the account's file key and uploads it to the service's
// object storage, as the app's upload would; with --plain it uploads the
// bytes as they are. Prints the stored object as one JSON line.
//
//   CADRA_ACCOUNT_KEY=... node tools/dev-service/upload.js --service http://127.0.0.1:8787 \
//     [--key files/report.pdf] [--name "Report.pdf"] [--type application/pdf] [--plain] FILE

import { randomUUID } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { basename, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import {
  deriveAuthToken,
  deriveSealingKey,
  importAccountSecret,
  KEY_LABELS,
  parseAccountKey,
} from '../../web/js/api/account-keys.js';
import { previewTypeFor } from '../../web/js/api/preview-types.js';
import { RECORD_BYTES, SEALED_RECORD_BYTES, sealRecord, sealedSizeOf } from '../../web/js/api/sealed-record.js';

// Records are sealed this many at a time.
const SEAL_BATCH = 32;

/**
 * @param {CryptoKey} fileKey
 * @param {Uint8Array} data
 * @returns {Promise<Buffer>} the stored form: every record sealed, in order
 */
export async function sealFile(fileKey, data) {
  const out = Buffer.alloc(sealedSizeOf(data.length));
  const count = Math.max(1, Math.ceil(data.length / RECORD_BYTES));
  for (let first = 0; first < count; first += SEAL_BATCH) {
    const batch = [];
    for (let index = first; index < Math.min(count, first + SEAL_BATCH); index++) {
      const plain = data.subarray(index * RECORD_BYTES, (index + 1) * RECORD_BYTES);
      batch.push(sealRecord(fileKey, index, plain, data.length));
    }
    const sealed = await Promise.all(batch);
    sealed.forEach((record, i) => out.set(record, (first + i) * SEALED_RECORD_BYTES));
  }
  return out;
}

/**
 * @param {{service: string, accountKey: string, key: string, data: Uint8Array, name?: string,
 *   contentType?: string, sealed?: boolean}} options
 * @returns {Promise<{key: string, size: number, stored: number, sealed: boolean}>}
 */
export async function uploadFile({ service, accountKey, key, data, name = '', contentType, sealed = true }) {
  const secret = parseAccountKey(accountKey);
  if (!secret) throw new Error('The account key must be URL-safe Base64 of 32 bytes');
  const baseKey = await importAccountSecret(secret);
  const token = await deriveAuthToken(baseKey);
  const body = sealed ? await sealFile(await deriveSealingKey(baseKey, KEY_LABELS.files), data) : Buffer.from(data);
  const signing = await fetch(`${service}/api/storage/sign`, {
    method: 'POST',
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ key, method: 'PUT' }),
  });
  if (!signing.ok) throw new Error(`Signing the upload failed: ${signing.status} ${await signing.text()}`);
  const { url } = await signing.json();
  const upload = await fetch(url, {
    method: 'PUT',
    headers: {
      'content-type': contentType || previewTypeFor(key) || 'application/octet-stream',
      'x-meta-name': encodeURIComponent(name),
      'x-meta-sealed': sealed ? '1' : '0',
    },
    body,
  });
  if (!upload.ok) throw new Error(`Upload failed: ${upload.status}`);
  return { key, size: data.length, stored: body.length, sealed };
}

async function main() {
  const { values, positionals } = parseArgs({
    allowPositionals: true,
    options: {
      service: { type: 'string', default: 'http://127.0.0.1:8787' },
      key: { type: 'string' },
      name: { type: 'string' },
      type: { type: 'string' },
      plain: { type: 'boolean', default: false },
    },
  });
  if (positionals.length !== 1) throw new Error('Name exactly one file to upload');
  const accountKey = process.env.CADRA_ACCOUNT_KEY;
  if (!accountKey) throw new Error('Set CADRA_ACCOUNT_KEY to the account key the service printed');
  const file = positionals[0];
  const name = values.name ?? basename(file);
  const result = await uploadFile({
    service: values.service.replace(/\/+$/, ''),
    accountKey,
    key: values.key ?? `files/${randomUUID()}/${basename(file)}`,
    data: await readFile(file),
    name,
    contentType: values.type,
    sealed: !values.plain,
  });
  process.stdout.write(`${JSON.stringify(result)}\n`);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === resolve(process.argv[1])) {
  main().catch((error) => {
    process.stderr.write(`upload: ${error.message}\n`);
    process.exit(1);
  });
}
