// The attachments cache: opened files kept in IndexedDB so that they show
// again without a storage read. Entries are scoped to the API base and the
// account, and each kind of entry is held to its own budget after every write,
// the least recently used entries going first. The cache is best effort:
// every failure is swallowed.

import { sharedState } from '../base/shared-state.js';
import { previewTypeFor } from './preview-types.js';

const DB_NAME = 'fendoriel-attachments';
const META = 'meta';
const BLOBS = 'blobs';
const MiB = 1024 * 1024;

const DEFAULT_BUDGETS = Object.freeze({
  perBlob: 100 * MiB,
  image: 500 * MiB,
  file: 500 * MiB,
  media: 2048 * MiB,
  mediaQuotaShare: 0.25,
});

let budgets = { ...DEFAULT_BUDGETS };
/** @type {Promise<IDBDatabase>|null} */
let database = null;
let lastUse = 0;
/** @type {{credential: string, fingerprint: Promise<string>}|null} */
let scope = null;

/**
 * Replaces some budgets (in bytes) so that tests can reach them with small
 * blobs; the rest keep their defaults.
 * @param {Partial<typeof DEFAULT_BUDGETS>} overrides
 */
export function setAttachmentBudgetsForTest(overrides) {
  budgets = { ...DEFAULT_BUDGETS, ...overrides };
}

function openDatabase() {
  if (!database) {
    database = new Promise((resolve, reject) => {
      const request = indexedDB.open(DB_NAME, 1);
      request.onupgradeneeded = () => {
        const db = request.result;
        db.createObjectStore(META, { keyPath: 'key' }).createIndex('kindUsed', ['kind', 'usedAt']);
        db.createObjectStore(BLOBS);
      };
      request.onsuccess = () => {
        const db = request.result;
        // Another page upgrading the database needs this connection gone.
        db.onversionchange = () => {
          db.close();
          database = null;
        };
        resolve(db);
      };
      request.onerror = () => reject(request.error);
    });
    database.catch(() => {
      database = null;
    });
  }
  return database;
}

/**
 * Runs one transaction over both stores and settles when it commits.
 * @param {'readonly'|'readwrite'} mode
 * @param {(meta: IDBObjectStore, blobs: IDBObjectStore) => () => any} work returns the result getter
 */
async function transaction(mode, work) {
  const db = await openDatabase();
  return new Promise((resolve, reject) => {
    const tx = db.transaction([META, BLOBS], mode);
    const result = work(tx.objectStore(META), tx.objectStore(BLOBS));
    tx.oncomplete = () => resolve(result());
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error);
  });
}

/** The stored key: API base, a fingerprint of the credential, and the key. */
async function scopedKey(key) {
  const credential = sharedState.KEY;
  if (!scope || scope.credential !== credential) {
    const digest = crypto.subtle.digest('SHA-256', new TextEncoder().encode(credential));
    scope = {
      credential,
      fingerprint: digest.then((bytes) =>
        Array.from(new Uint8Array(bytes).subarray(0, 16), (b) => b.toString(16).padStart(2, '0')).join(''),
      ),
    };
  }
  return `${sharedState.SERVER}\n${await scope.fingerprint}\n${key}`;
}

/** @returns {'media'|'image'|'file'} */
function kindOf(key, name) {
  if (key.includes('media:')) return 'media';
  return previewTypeFor(name || key).startsWith('image/') ? 'image' : 'file';
}

async function budgetFor(kind) {
  if (kind !== 'media') return budgets[kind];
  let quota = Infinity;
  try {
    quota = (await navigator.storage.estimate()).quota ?? Infinity;
  } catch (_) {
    // Without an estimate only the fixed budget applies.
  }
  return Math.min(budgets.media, quota * budgets.mediaQuotaShare);
}

function nextUse() {
  lastUse = Math.max(Date.now(), lastUse + 1);
  return lastUse;
}

/** Deletes the least recently used entries of a kind until it fits its budget. */
async function evict(kind) {
  const budget = await budgetFor(kind);
  await transaction('readwrite', (meta, blobs) => {
    const request = meta.index('kindUsed').getAll(IDBKeyRange.bound([kind, -Infinity], [kind, Infinity]));
    request.onsuccess = () => {
      const entries = request.result;
      let total = entries.reduce((sum, entry) => sum + entry.size, 0);
      for (const entry of entries) {
        if (total <= budget) break;
        meta.delete(entry.key);
        blobs.delete(entry.key);
        total -= entry.size;
      }
    };
    return () => undefined;
  });
}

/**
 * Stores a blob under the account-scoped key. Blobs over 100 MiB are not
 * stored; errors are swallowed.
 * @param {string} key
 * @param {string} name
 * @param {Blob} blob
 */
export async function cacheAttachment(key, name, blob) {
  try {
    if (!blob || blob.size > budgets.perBlob) return;
    const id = await scopedKey(key);
    const kind = kindOf(key, name);
    await transaction('readwrite', (meta, blobs) => {
      // Kept as a Blob: the engine writes it to a file of its own, several
      // times faster than a 16 MiB array buffer serialised into the database,
      // and the write holds up the lookups queued behind it that much less.
      blobs.put({ name, data: blob }, id);
      meta.put({ key: id, kind, size: blob.size, usedAt: nextUse() });
      return () => undefined;
    });
    await evict(kind);
  } catch (_) {
    // The cache is an optimisation; a failed write only costs a later read.
  }
}

/**
 * @param {string} key
 * @returns {Promise<{name: string, data: ArrayBuffer}|null>} null when absent or on any error
 */
export async function cachedAttachment(key) {
  try {
    const id = await scopedKey(key);
    const found = await transaction('readwrite', (meta, blobs) => {
      const blob = blobs.get(id);
      const entry = meta.get(id);
      entry.onsuccess = () => {
        if (entry.result) meta.put({ ...entry.result, usedAt: nextUse() });
      };
      return () => (blob.result && entry.result ? blob.result : null);
    });
    if (!found) return null;
    // Entries written before blobs were kept as they are hold an array buffer.
    const data = found.data instanceof Blob ? await found.data.arrayBuffer() : found.data;
    return { name: found.name, data };
  } catch (_) {
    return null;
  }
}

/**
 * The keys of the entries held under a key prefix, in one read. A caller that
 * would look many entries up one by one learns at once which are absent.
 * @param {string} prefix
 * @returns {Promise<Set<string>|null>} the keys as given to cacheAttachment; null on any error
 */
export async function cachedAttachmentKeys(prefix) {
  try {
    const scoped = await scopedKey(prefix);
    const keys = await transaction('readonly', (meta) => {
      const request = meta.getAllKeys(IDBKeyRange.bound(scoped, `${scoped}\uffff`));
      return () => request.result;
    });
    const scope = scoped.slice(0, scoped.length - prefix.length);
    return new Set(keys.map((key) => String(key).slice(scope.length)));
  } catch (_) {
    return null;
  }
}
