// Moving the undecorated window by its strip. Elements that carry the
// drag-region attribute are the handle: a primary press on one of them (not on
// a child such as a tab or a button) starts a window move, and a double click
// maximises or restores the window.

export const DRAG_REGION_ATTRIBUTE = 'data-drag-region';

/**
 * @param {Document} doc
 * @param {(command: string, args?: object) => Promise<any>} invoke
 * @returns {() => void} removes the listener
 */
export function installDragRegion(doc, invoke) {
  /** @param {MouseEvent} event */
  const onMouseDown = (event) => {
    const target = /** @type {Element} */ (event.target);
    if (event.button !== 0 || typeof target?.hasAttribute !== 'function') return;
    if (!target.hasAttribute(DRAG_REGION_ATTRIBUTE)) return;
    // Keeps the press from selecting anything or moving the focus while the
    // window manager takes over the pointer.
    event.preventDefault();
    const command = event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    Promise.resolve()
      .then(() => invoke(command, {}))
      .catch(() => {});
  };
  doc.addEventListener('mousedown', onMouseDown);
  return () => doc.removeEventListener('mousedown', onMouseDown);
}
