// The account key and what is derived from it. The account key is a 32-byte
// secret that only the user's devices and Bridges hold; everything else comes
// out of it through HKDF-SHA-256 under distinct labels, so that the token the
// service checks reveals nothing about the keys that seal frames and files.

import { base64UrlToBytes, bytesToBase64Url } from './base64.js';

export const ACCOUNT_SECRET_BYTES = 32;

const encoder = new TextEncoder();
const SALT = encoder.encode('cadra account v1');

/** Labels of the derived keys; each names one purpose and one direction. */
export const KEY_LABELS = Object.freeze({
  authToken: 'cadra auth token',
  appToBridge: 'cadra stream app-to-bridge',
  bridgeToApp: 'cadra stream bridge-to-app',
  files: 'cadra files',
  deviceNames: 'cadra device names',
});

/**
 * The account key as the user types it: URL-safe Base64 of 32 bytes.
 * @param {string} text
 * @returns {Uint8Array|null}
 */
export function parseAccountKey(text) {
  const bytes = base64UrlToBytes(String(text ?? '').trim());
  return bytes && bytes.length === ACCOUNT_SECRET_BYTES ? bytes : null;
}

/** @param {Uint8Array} bytes */
export function formatAccountKey(bytes) {
  return bytesToBase64Url(bytes);
}

/**
 * Imports the secret as a non-extractable HKDF base key: once imported, page
 * script can derive keys from it but can never read it back.
 * @param {Uint8Array} secret
 * @returns {Promise<CryptoKey>}
 */
export function importAccountSecret(secret) {
  return crypto.subtle.importKey('raw', secret, 'HKDF', false, ['deriveKey', 'deriveBits']);
}

/** @param {string} label */
function hkdfParams(label) {
  return { name: 'HKDF', hash: 'SHA-256', salt: SALT, info: encoder.encode(label) };
}

/**
 * An AES-GCM-256 key for one purpose.
 * @param {CryptoKey} baseKey
 * @param {string} label one of KEY_LABELS
 * @returns {Promise<CryptoKey>}
 */
export function deriveSealingKey(baseKey, label) {
  return crypto.subtle.deriveKey(hkdfParams(label), baseKey, { name: 'AES-GCM', length: 256 }, false, [
    'encrypt',
    'decrypt',
  ]);
}

/**
 * The credential the service knows the account by (URL-safe Base64 of 32
 * derived bytes). The service stores only this; it cannot derive the sealing
 * keys from it.
 * @param {CryptoKey} baseKey
 */
export async function deriveAuthToken(baseKey) {
  const bits = await crypto.subtle.deriveBits(hkdfParams(KEY_LABELS.authToken), baseKey, 256);
  return bytesToBase64Url(new Uint8Array(bits));
}
