// Fixtures for the media server's unit tests: the development service's object
// store on an ephemeral loopback port, with this process signed in as a page
// would be, so that bodies read sealed records through the real storage client.

import { deriveAuthToken, importAccountSecret, parseAccountKey } from '../../../js/api/account-keys.js';
import { saveAccountKey } from '../../../js/api/key-store.js';
import { sharedState } from '../../../js/base/shared-state.js';
import { startDevService } from '../../../../tools/dev-service/service.js';
import { uploadFile } from '../../../../tools/dev-service/upload.js';

export const RECORD = 65536;

export async function startSignedInService() {
  const service = await startDevService({ port: 0 });
  const baseKey = await importAccountSecret(parseAccountKey(service.accountKey));
  await saveAccountKey(service.address, baseKey);
  sharedState.SERVER = service.address;
  sharedState.KEY = await deriveAuthToken(baseKey);
  return service;
}

/**
 * Seals and stores bytes; answers the file record the media server takes.
 * @param {import('../../../../tools/dev-service/service.js').DevService} service
 * @param {string} key
 * @param {Uint8Array} data
 */
export async function storeSealed(service, key, data) {
  const { stored } = await uploadFile({ service: service.address, accountKey: service.accountKey, key, data });
  return { key, name: key.split('/').pop(), size: data.length, stored, sealed: true, previewType: 'video/mp4' };
}

/** Deterministic bytes whose every 4-byte group names its own offset. */
export function patterned(length) {
  const data = new Uint8Array(length);
  const view = new DataView(data.buffer);
  for (let at = 0; at + 4 <= length; at += 4) view.setUint32(at, at);
  return data;
}

/** Reads a whole body into one array and the sizes of its parts. */
export async function collect(body) {
  const parts = [];
  for await (const part of body) parts.push(part);
  return { bytes: Buffer.concat(parts), sizes: parts.map((p) => p.length) };
}

/** Reads a body to its end and answers the error it ended with, or null. */
export async function failureOf(body) {
  try {
    for await (const _ of body);
    return null;
  } catch (error) {
    return error;
  }
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
