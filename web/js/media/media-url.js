// The URL under which a stored file plays or downloads: the storage's own
// signed URL for a plain file; for a sealed file a URL on a local endpoint that
// this page answers (the desktop app's media listener, or the media service
// worker elsewhere), and failing both an object URL of the opened file.

import { storageClient } from '../api/storage-client.js';
import { hostBridge, hostPageInterface } from '../base/host.js';
import { startMediaListener } from './media-listener.js';
import { registerMediaWorker } from './media-worker.js';
import { createMediaToken } from './serve.js';

// A sealed file opened whole in memory must stay below this.
const IN_MEMORY_LIMIT = 256 * 1024 * 1024;

/**
 * @param {import('./media-session.js').MediaFile} file
 * @param {{download?: boolean, refresh?: () => Promise<import('./media-session.js').MediaFile>}} [options]
 * @returns {Promise<string>}
 */
export async function mediaUrlFor(file, { download = false, refresh } = {}) {
  if (!file.sealed) {
    return storageClient.url(
      file.key,
      download ? { sealed: false, download: file.name } : { sealed: false, contentType: file.previewType || undefined },
    );
  }
  let base = null;
  if (hostPageInterface() && !hostBridge()) {
    base = `${await startMediaListener()}/m/`;
  } else if (await registerMediaWorker()) {
    base = new URL('__media/', location.href).href;
  }
  if (base) return base + createMediaToken(file, { download, refresh });
  if (file.size > IN_MEMORY_LIMIT) throw new Error('This file is too large to open here. Download it on a computer.');
  return storageClient.url(file.key, {
    sealed: true,
    contentType: file.previewType,
    download: download ? file.name : undefined,
  });
}
