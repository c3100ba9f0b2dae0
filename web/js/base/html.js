// The one escaping helper for HTML strings: every piece of text that goes into
// markup passes through it (or through textContent).

const REPLACEMENTS = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

/** @param {unknown} value */
export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => REPLACEMENTS[c]);
}
