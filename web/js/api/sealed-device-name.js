// A computer's display name, sealed by its Bridge with the account's name key
// and bound to the computer's name, so the service stores names it cannot
// read and cannot move from one computer to another.

import { openBody, sealBody } from './sealed-body.js';

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });

/** @param {string} device */
function aad(device) {
  return encoder.encode(`cadra device name\n${device}`);
}

/**
 * @param {CryptoKey} key the account's device-name key
 * @param {string} device the computer's name
 * @param {string} displayName
 */
export function sealDeviceName(key, device, displayName) {
  return sealBody(key, 1, encoder.encode(displayName), aad(device), { compress: false });
}

/**
 * @returns {Promise<string>} the display name; rejects when it cannot be opened
 */
export async function openDeviceName(key, device, sealed) {
  const { body } = await openBody(key, sealed, aad(device));
  return decoder.decode(body).trim();
}
