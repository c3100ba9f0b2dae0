import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { clampDragOffset, dropPosition, roomShift } from '../../../js/tabs/reorder.js';

/** Tabs of the given widths laid side by side from x = 8. */
function rectsOf(widths) {
  let left = 8;
  return widths.map((width) => {
    const rect = { left, right: left + width, width };
    left += width;
    return rect;
  });
}

describe('dragging a tab', () => {
  const three = rectsOf([100, 100, 100]);

  test('a little more than half a tab to the right passes the next tab', () => {
    assert.equal(dropPosition(three, 1, 51), 2);
    assert.equal(dropPosition(three, 1, 49), 1);
    assert.equal(dropPosition(three, 1, -51), 0);
  });

  test('the drop position counts every tab the centre crossed', () => {
    const four = rectsOf([100, 100, 100, 100]);
    assert.equal(dropPosition(four, 0, 160), 2);
    assert.equal(dropPosition(four, 0, 300), 3);
    assert.equal(dropPosition(four, 3, -251), 0);
  });

  test('tabs of different widths are passed by their own edges', () => {
    const mixed = rectsOf([40, 200, 40]);
    // The first tab's centre (28) must pass the wide tab's left edge (48).
    assert.equal(dropPosition(mixed, 0, 21), 1);
    assert.equal(dropPosition(mixed, 2, -100), 1);
    assert.equal(dropPosition(mixed, 2, -219), 1);
    assert.equal(dropPosition(mixed, 2, -221), 0);
  });

  test('the offset stops at the first and last tab edges', () => {
    assert.equal(clampDragOffset(three, 1, 500), 100);
    assert.equal(clampDragOffset(three, 1, -500), -100);
    assert.equal(clampDragOffset(three, 0, -3), 0);
    assert.equal(clampDragOffset(three, 2, 3), 0);
    assert.equal(clampDragOffset(three, 1, 30), 30);
  });

  test('the tabs between the two positions make room', () => {
    const shiftsFor = (from, to) => [0, 1, 2, 3].map((index) => (index === from ? 'x' : roomShift(index, from, to, 90)));
    assert.deepEqual(shiftsFor(0, 2), ['x', -90, -90, 0]);
    assert.deepEqual(shiftsFor(3, 1), [0, 90, 90, 'x']);
    assert.deepEqual(shiftsFor(2, 2), [0, 0, 'x', 0]);
  });
});
