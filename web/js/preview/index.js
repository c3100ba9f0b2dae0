// The port preview feature of the app page: the Remote preview panel, the
// in-app preview page and the forwarded connections behind them. Importing
// this module publishes the two functions the rest of the page calls through
// the global object, and closes every forwarding when the page goes away.

import '../../styles/preview.css';
import { closePreviewConnections } from './forwarded-connections.js';
import { showPreviewInput } from './preview-panel.js';

export { cancelPreviewPrewarm, prewarmPreviewLink } from './forwarded-connections.js';
export { openPreviewLink, showPreviewInput } from './preview-panel.js';

/** @type {any} */ (window).openPreviewPanel = showPreviewInput;
/** @type {any} */ (window).closePreviewConnections = closePreviewConnections;
window.addEventListener('pagehide', () => closePreviewConnections());
