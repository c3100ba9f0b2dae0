// The shared base module: every app page and the tab-strip page import it
// first. It re-exports the page services that other modules rely on.
import '../styles/base.css';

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
