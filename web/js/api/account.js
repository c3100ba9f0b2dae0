// Signing in with an account key, and signing out. The key itself stays on
// this device (see key-store.js); the service gets only the derived token.

import { clearCredentials, writeCredentials } from '../base/credentials.js';
import { sharedState } from '../base/shared-state.js';
import { deriveAuthToken, importAccountSecret, parseAccountKey } from './account-keys.js';
import { deleteAccountKey, saveAccountKey } from './key-store.js';
import { serviceJson } from './service.js';
import { storageClient } from './storage-client.js';

/**
 * Checks the key with the service and stores the credentials.
 * @param {string} server the normalised API base
 * @param {string} accountKeyText
 */
export async function signIn(server, accountKeyText) {
  const secret = parseAccountKey(accountKeyText);
  if (!secret) throw new Error('Enter the account key as the service printed it (43 characters).');
  const baseKey = await importAccountSecret(secret);
  secret.fill(0);
  const token = await deriveAuthToken(baseKey);
  await serviceJson('/api/account', { server, key: token });
  await saveAccountKey(server, baseKey);
  writeCredentials(token, server);
  sharedState.KEY = token;
  sharedState.SERVER = server;
}

/**
 * Applies the account's settings to this page.
 * @returns {Promise<void>}
 */
export async function loadAccountSettings() {
  const account = await serviceJson('/api/account');
  storageClient.plainFilesRefused = account?.sealedFilesOnly === true;
}

/** Forgets the credentials and this device's copy of the account key. */
export async function signOut() {
  const server = sharedState.SERVER;
  clearCredentials();
  sharedState.KEY = '';
  sharedState.SERVER = '';
  if (server) await deleteAccountKey(server).catch(() => {});
}
