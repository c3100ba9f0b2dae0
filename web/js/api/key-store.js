// The account key of each API base, kept as a non-extractable HKDF key in
// IndexedDB: page script can derive from it but never read it back, and it is
// never written to local storage or sent anywhere. The key of the current page
// is also held in memory once loaded.

const DB_NAME = 'cadra-keys';
const STORE = 'accountKeys';

/** @type {Map<string, Promise<CryptoKey|null>>} */
const loaded = new Map();

function openDatabase() {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(DB_NAME, 1);
    request.onupgradeneeded = () => request.result.createObjectStore(STORE);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

/**
 * @param {'readonly'|'readwrite'} mode
 * @param {(store: IDBObjectStore) => IDBRequest} operation
 */
async function withStore(mode, operation) {
  const db = await openDatabase();
  try {
    return await new Promise((resolve, reject) => {
      const tx = db.transaction(STORE, mode);
      const request = operation(tx.objectStore(STORE));
      tx.oncomplete = () => resolve(request.result);
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
  } finally {
    db.close();
  }
}

/**
 * Keeps the account key of an API base. Where the browser offers no IndexedDB
 * the key lives in this page's memory only.
 * @param {string} server
 * @param {CryptoKey} key
 */
export async function saveAccountKey(server, key) {
  if (globalThis.indexedDB) await withStore('readwrite', (store) => store.put(key, server));
  loaded.set(server, Promise.resolve(key));
}

/**
 * @param {string} server
 * @returns {Promise<CryptoKey|null>} null when no key is stored or storage fails
 */
export function loadAccountKey(server) {
  let key = loaded.get(server);
  if (!key) {
    key = globalThis.indexedDB
      ? withStore('readonly', (store) => store.get(server)).then((value) => value ?? null, () => null)
      : Promise.resolve(null);
    loaded.set(server, key);
    // A missing key is looked up again next time: sign-in may store it later.
    key.then((value) => {
      if (!value && loaded.get(server) === key) loaded.delete(server);
    });
  }
  return key;
}

/** @param {string} server */
export async function deleteAccountKey(server) {
  loaded.delete(server);
  if (globalThis.indexedDB) await withStore('readwrite', (store) => store.delete(server));
}
