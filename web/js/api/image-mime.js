// The image media type of a file name or URL, for viewers that need one.

/** @type {Readonly<Record<string, string>>} */
export const IMAGE_MIME_TYPES = Object.freeze({
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  avif: 'image/avif',
  bmp: 'image/bmp',
  svg: 'image/svg+xml',
  ico: 'image/x-icon',
});

/**
 * @param {string} name a file name or a URL; its query and fragment are ignored
 * @returns {string} the media type, or "" when the extension is not an image's
 */
export function imageMimeType(name) {
  const path = String(name ?? '').split(/[?#]/, 1)[0];
  const extension = path.slice(path.lastIndexOf('.') + 1).toLowerCase();
  return Object.hasOwn(IMAGE_MIME_TYPES, extension) ? IMAGE_MIME_TYPES[extension] : '';
}
