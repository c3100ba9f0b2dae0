// The shared base module: every app page and the tab-strip page import it
// first. It re-exports the page services that other modules rely on.
import '../styles/base.css';
import { hostPageInterface } from './base/host.js';

export { escapeHtml } from './base/html.js';
export { readStyleVar, readThemeMode, readThemePreference } from './base/theme.js';
export {
  harmonyNotify,
  harmonyRequest,
  hostBridge,
  hostPageInterface,
  isDesktopApp,
  isNativeShell,
  listenNative,
  nativeCommand,
} from './base/host.js';
export { isDesktopTabsHost, isMacAppHost, isWindowsAppHost } from './base/desktop-host.js';
export { installTabShortcuts, tabShortcut } from './base/tab-shortcuts.js';
export { initDesktopTabs, openSessionInTab, setTabSession, setTabTitle } from './base/desktop-tabs.js';
export { appZoom, createAppZoom, nearestZoomLevel } from './base/app-zoom.js';
export { sharedState } from './base/shared-state.js';
export { parsePreviewInput, parsePreviewTarget } from './base/preview-target.js';
export { resetPreviewsOnce } from './base/previews-reset.js';
export { registerEdgeBackLayer } from './base/edge-back.js';
export { sideDockOutside } from './base/side-dock.js';
export { openExternalLink } from './base/external-link.js';
export { confirmDialog } from './base/confirm-dialog.js';
export { loadingSpinner, setButtonLoading } from './base/loading.js';
export { closeIconMarkup } from './base/close-icon.js';

// Pages inside a native host keep the host's appearance (window backgrounds,
// tab strip, caption buttons) in step with the page theme. A plain browser
// loads nothing.
if (hostPageInterface() || typeof globalThis.harmonyBridge?.setTheme === 'function') {
  import('./theme-native.js')
    .then((module) => module.initNativeTheme())
    .catch((error) => console.warn('Could not synchronize native appearance', error));
}
