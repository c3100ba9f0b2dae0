// The navigation position of the app page: which computer (and, once the
// session views exist, which project and session) is on screen. It lives in
// `sharedState.appState` and is saved per tab in session storage, so a reload
// comes back to the same place.

import { emptyAppState, sharedState } from '../base/shared-state.js';

const NAV_ITEM = 'cadra-nav';

// Session ids begin with their agent tool's id and ":"; an id without a known
// prefix belongs to Claude Code.
const RUNTIME_IDS = new Set(['claude', 'codex', 'opencode', 'deepseek', 'antigravity', 'hermes', 'kiro', 'pi', 'grok']);
const DEFAULT_RUNTIME = 'claude';

/** @param {string} sessionId */
export function runtimeOfSession(sessionId) {
  const at = String(sessionId ?? '').indexOf(':');
  const prefix = at > 0 ? String(sessionId).slice(0, at) : '';
  return RUNTIME_IDS.has(prefix) ? prefix : DEFAULT_RUNTIME;
}

/** @param {unknown} value */
function textOrNull(value) {
  return typeof value === 'string' && value ? value : null;
}

/** Restores the saved position of this tab, if any. */
export function restoreNavigation() {
  let saved = null;
  try {
    saved = JSON.parse(sessionStorage.getItem(NAV_ITEM) ?? 'null');
  } catch (_) {
    saved = null;
  }
  const state = emptyAppState();
  if (saved && typeof saved === 'object') {
    state.device = textOrNull(saved.device);
    const project = saved.project;
    if (project && typeof project === 'object' && textOrNull(project.hash)) {
      state.project = { hash: project.hash, name: textOrNull(project.name) ?? project.hash };
    }
    state.session = textOrNull(saved.session);
    state.sessionPreview = textOrNull(saved.sessionPreview);
    state.runtime = textOrNull(saved.runtime);
    state.isAgent = saved.isAgent === true;
  }
  sharedState.appState = state;
}

export function saveNavigation() {
  try {
    sessionStorage.setItem(NAV_ITEM, JSON.stringify(sharedState.appState));
  } catch (_) {
    // The position is a convenience; a reload then starts at the home.
  }
}

/**
 * Moves to a computer, or back to the list of computers with null.
 * @param {string|null} device
 */
export function navigateToDevice(device) {
  sharedState.appState = { ...emptyAppState(), device };
  saveNavigation();
}

/**
 * Moves to the place an alert points at: its computer and project, with the
 * runtime its session id names. This page has no session view, so the
 * session itself is not opened.
 * @param {import('../base/alert-target.js').AlertTarget} target
 */
export function navigateToAlert(target) {
  const device = textOrNull(target?.device);
  const hash = textOrNull(target?.projectHash);
  sharedState.appState = {
    ...emptyAppState(),
    device,
    project: hash ? { hash, name: textOrNull(target.projectName) ?? hash } : null,
    runtime: runtimeOfSession(target?.sessionId),
  };
  saveNavigation();
}
