// How a file reaches the user's disk on whatever host the page runs in: the
// desktop app's "file-download" plugin (which streams it into the Downloads
// folder), the HarmonyOS shell's bridge, or the browser's own link download.

import { harmonyNotify, harmonyRequest, hostBridge, hostPageInterface, isDesktopApp } from '../base/host.js';

/**
 * @typedef {object} DownloadDescriptor
 * @property {string} [url] where the file's bytes are; may be empty for a sealed file
 * @property {string} [name] the file name to suggest
 * @property {boolean} [sealed] true for a file stored sealed
 * @property {string} [contentType]
 * @property {string} [previewType]
 * @property {string} [key] read by the media URL resolver for sealed files
 * @property {number} [size]
 * @property {number} [stored]
 */

/**
 * @typedef {object} TransferResult
 * @property {string} status "saved", "started", "cancelled", "saved_as" or a status of the HarmonyOS shell
 * @property {string} [path] where the desktop app saved the file
 */

/**
 * @typedef {(descriptor: DownloadDescriptor, download: boolean) => string|Promise<string>} MediaUrlResolver
 */

const FALLBACK_MIME = 'application/octet-stream';
const OBJECT_URL_LIFETIME_MS = 1000;

/** @type {MediaUrlResolver|null} */
let mediaUrlResolver = null;

/**
 * Installs the page's media server: given a sealed file's descriptor and the
 * download flag, it answers a URL that serves the file's plain bytes.
 * @param {MediaUrlResolver|null} resolver
 */
export function setMediaUrlResolver(resolver) {
  mediaUrlResolver = resolver;
}

/** @param {DownloadDescriptor} descriptor */
async function mediaUrlFor(descriptor) {
  if (!mediaUrlResolver) throw new Error('Media server is unavailable');
  return mediaUrlResolver(descriptor, true);
}

/** True when downloads go through a native host rather than the browser. */
export function nativeDownloads() {
  return isDesktopApp() || hostBridge() !== null;
}

function isIosDevice() {
  const nav = globalThis.navigator;
  if (!nav) return false;
  return /iPhone|iPad|iPod/.test(nav.userAgent || '') || (nav.platform === 'MacIntel' && nav.maxTouchPoints > 1);
}

/** True when closing the viewer is to stop a running download. */
export function nativeDownloadsStopOnClose() {
  return hostBridge() !== null || (nativeDownloads() && isIosDevice());
}

/**
 * True when a save step of the host follows the transfer, so the transfer's
 * end is not the end of the download.
 */
export function nativeSaveOpensAfterTransfer() {
  return nativeDownloadsStopOnClose();
}

/**
 * The media type to announce for a descriptor.
 * @param {DownloadDescriptor} descriptor
 */
export function downloadMime(descriptor) {
  if (descriptor.contentType && descriptor.contentType !== FALLBACK_MIME) return descriptor.contentType;
  return descriptor.previewType || FALLBACK_MIME;
}

/**
 * @param {string} method
 * @param {object} params
 * @param {(progress: any) => void} [onProgress]
 * @returns {Promise<TransferResult>}
 */
async function harmonyTransfer(method, params, onProgress) {
  const answer = await harmonyRequest(method, params, onProgress);
  return { status: answer?.status ?? 'saved_as' };
}

/** @param {Blob} blob the Base64 text of its bytes */
function blobBase64(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const dataUrl = String(reader.result);
      resolve(dataUrl.slice(dataUrl.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

/**
 * Downloads a file. In the desktop app the native side fetches it and
 * reports progress; in a browser the browser takes the download over and the
 * answer is "started" at once.
 * @param {DownloadDescriptor} descriptor
 * @param {(fraction: number) => void} [onProgress] called with 0 to 1
 * @returns {Promise<TransferResult>}
 */
export async function downloadFile(descriptor, onProgress) {
  let file = descriptor;
  if (file.sealed && (!file.url || nativeDownloads())) {
    file = { ...file, url: await mediaUrlFor(file) };
  }
  const url = file.url || '';
  const name = file.name;

  if (url.startsWith('blob:') && nativeDownloads()) {
    const blob = await (await fetch(url)).blob();
    return saveGeneratedFile(blob, name);
  }
  if (hostBridge()) return harmonyTransfer('download', { url, name }, onProgress);

  const host = isDesktopApp() ? hostPageInterface() : null;
  if (host) {
    const channel = host.channel((/** @type {{loaded: number, total: number}} */ message) => {
      if (message?.total > 0) onProgress?.(message.loaded / message.total);
    });
    // The channel lives in the page's bridge until it is closed; a finished
    // command sends nothing more on it.
    try {
      return await host.invoke('plugin:file-download|download', {
        url,
        name,
        mime: downloadMime(descriptor),
        onProgress: channel,
      });
    } finally {
      channel.close();
    }
  }

  const link = document.createElement('a');
  link.href = url;
  link.download = name ?? '';
  link.rel = 'noopener noreferrer';
  document.body.append(link);
  link.click();
  link.remove();
  return { status: 'started' };
}

/**
 * Saves bytes the page made itself (a rendered diagram, for one). The whole
 * file travels as one Base64 text in native hosts: large stored files belong
 * to downloadFile, which streams.
 * @param {Blob} blob
 * @param {string} name
 * @returns {Promise<TransferResult>}
 */
export async function saveGeneratedFile(blob, name) {
  if (nativeDownloads()) {
    const data = await blobBase64(blob);
    if (hostBridge()) return harmonyTransfer('save', { name, data });
    return hostPageInterface().invoke('plugin:file-download|save', { name, mime: blob.type, data });
  }
  const url = URL.createObjectURL(blob);
  try {
    return await downloadFile({ url, name });
  } finally {
    setTimeout(() => URL.revokeObjectURL(url), OBJECT_URL_LIFETIME_MS);
  }
}

/**
 * Asks the host to stop the running download. Hosts without a cancel step
 * refuse, which changes nothing.
 * @returns {Promise<void>}
 */
export async function cancelNativeDownload() {
  if (hostBridge()) {
    try {
      harmonyNotify('cancelDownload');
    } catch (_) {
      // A shell without the method has nothing to stop.
    }
    return;
  }
  await hostPageInterface()
    ?.invoke('plugin:file-download|cancel')
    .catch(() => {});
}

/**
 * The toast text for a failed download.
 * @param {unknown} error an error or the plain text of a command's rejection
 */
export function downloadFailure(error) {
  const text = typeof error === 'string' ? error : /** @type {any} */ (error)?.message;
  return text ? `Download failed: ${text}` : 'Download failed.';
}
