// The geometry of dragging a tab sideways in the strip. Works on the tabs'
// rectangles as measured at the press, so it is DOM-free.

/** @typedef {{left: number, right: number, width: number}} TabRect */

/** Drag distance in CSS pixels below which a press is not a drag. */
export const DRAG_THRESHOLD = 4;

/**
 * Limits the dragged tab's offset so it stays between the left edge of the
 * first tab and the right edge of the last.
 * @param {TabRect[]} rects
 * @param {number} from the dragged tab's position
 * @param {number} dx
 */
export function clampDragOffset(rects, from, dx) {
  const dragged = rects[from];
  const min = rects[0].left - dragged.left;
  const max = rects[rects.length - 1].right - dragged.right;
  return Math.min(Math.max(dx, min), max);
}

/**
 * The position the dragged tab would drop at: it passes every tab whose near
 * edge its centre has crossed.
 * @param {TabRect[]} rects
 * @param {number} from
 * @param {number} dx the clamped offset
 */
export function dropPosition(rects, from, dx) {
  const centre = rects[from].left + rects[from].width / 2 + dx;
  let to = from;
  rects.forEach((rect, index) => {
    if (index > from && rect.left < centre) to += 1;
    if (index < from && rect.right > centre) to -= 1;
  });
  return to;
}

/**
 * How far the tab at `index` slides to make room for the dragged tab.
 * @param {number} index
 * @param {number} from
 * @param {number} to
 * @param {number} draggedWidth
 */
export function roomShift(index, from, to, draggedWidth) {
  if (to > from && index > from && index <= to) return -draggedWidth;
  if (to < from && index >= to && index < from) return draggedWidth;
  return 0;
}
