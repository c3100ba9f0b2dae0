// The side dock's claim on key and pointer events: page layers leave an event
// alone when the dock is shown and the event happened outside it.

const SHOWN_DOCK = '.side-dock.open';

/**
 * @param {Event} event
 * @returns {boolean}
 */
export function sideDockOutside(event) {
  const dock = document.querySelector(SHOWN_DOCK);
  if (!dock) return false;
  const target = event?.target;
  return !(target instanceof Node && dock.contains(target));
}

globalThis.sideDockOutside = sideDockOutside;
