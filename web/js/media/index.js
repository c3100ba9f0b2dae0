// The media server's interface for the app page. Importing it also hands
// `mediaUrlFor` to the download helpers, which fetch sealed files through it.

import { setMediaUrlResolver } from '../api/downloads.js';
import { mediaUrlFor } from './media-url.js';

export { mediaUrlFor } from './media-url.js';
export { closeViewerMedia } from './serve.js';

setMediaUrlResolver((descriptor, download) => mediaUrlFor(descriptor, { download }));
