// Reading the page theme that the boot script "theme-init" set up.

/** @returns {'light'|'dark'} */
export function readThemeMode() {
  return document.documentElement.dataset.theme === 'light' ? 'light' : 'dark';
}

/** @returns {'dark'|'light'|'system'} */
export function readThemePreference() {
  const theme = globalThis.cadraTheme;
  const value = theme && typeof theme.preference === 'function' ? theme.preference() : null;
  return value || 'dark';
}

/**
 * The computed value of the style variable "--" + name on the root element.
 * @param {string} name
 */
export function readStyleVar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(`--${name}`).trim();
}
