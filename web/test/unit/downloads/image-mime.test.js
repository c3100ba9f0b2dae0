import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { imageMimeType } from '../../../js/api/image-mime.js';

describe('imageMimeType', () => {
  it('maps image extensions, ignoring case, query and fragment', () => {
    const cases = [
      ['photo.PNG', 'image/png'],
      ['a.b.jpeg', 'image/jpeg'],
      ['https://x.example/p/pic.webp?size=2#top', 'image/webp'],
      ['icon.svg#frag.png', 'image/svg+xml'],
      ['favicon.ico', 'image/x-icon'],
      ['png', 'image/png'],
      ['notes.txt', ''],
      ['archive.png.zip', ''],
      ['file.constructor', ''],
      ['toString', ''],
      ['', ''],
    ];
    for (const [name, type] of cases) assert.equal(imageMimeType(name), type, name);
  });
});
