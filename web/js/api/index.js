// The API module's interfaces for the other page modules: stream channels to
// the Bridges, the object-storage client, and the attachments cache.

export { openStream, relayFrameBytes } from './stream.js';
export { storageClient } from './storage-client.js';
export { cacheAttachment, cachedAttachment } from './attachments-cache.js';
