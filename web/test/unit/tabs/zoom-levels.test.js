import assert from 'node:assert/strict';
import { test } from 'node:test';
import { nearestZoomLevel } from '../../../js/base/app-zoom.js';

test('stored zoom values map to the nearest level', () => {
  const cases = [
    ['1.3', 1.25],
    [1.3, 1.25],
    ['no number', 1],
    ['', 1],
    [null, 1],
    [undefined, 1],
    [0, 1],
    [-2, 1],
    [Infinity, 1],
    [5, 2],
    [0.5, 0.75],
    [0.78, 0.8],
    [1.175, 1.1],
    [0.85, 0.8],
    ['1.5', 1.5],
  ];
  for (const [value, level] of cases) assert.equal(nearestZoomLevel(value), level, `value ${String(value)}`);
});
