// What the user may type in the preview page's address field.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { normalizeBrowserAddress } from '../../../js/preview/browser-address.js';

const BASE = 'http://127.0.0.1:3000/docs/page?x=1';
const REQUIRED = 'Enter an HTTP or HTTPS address.';
const INVALID = 'Enter a valid HTTP or HTTPS address.';

test('address rules', () => {
  const cases = [
    ['localhost:5173/app', '', 'http://localhost:5173/app'],
    ['127.0.0.1:8080?a=b', '', 'http://127.0.0.1:8080/?a=b'],
    ['[::1]:3000#top', '', 'http://[::1]:3000/#top'],
    ['LOCALHOST', '', 'http://localhost/'],
    ['  example.com/path  ', '', 'https://example.com/path'],
    ['docs.example.org:8443', '', 'https://docs.example.org:8443/'],
    ['//cdn.example.com/x.js', '', 'https://cdn.example.com/x.js'],
    ['about', BASE, 'http://127.0.0.1:3000/docs/about'],
    ['/root', BASE, 'http://127.0.0.1:3000/root'],
    ['#section', BASE, 'http://127.0.0.1:3000/docs/page?x=1#section'],
    ['http://example.com', BASE, 'http://example.com/'],
    ['HTTPS://Example.COM/A', '', 'https://example.com/A'],
  ];
  for (const [text, base, expected] of cases) assert.equal(normalizeBrowserAddress(text, base), expected, text);
});

test('refused addresses', () => {
  const cases = [
    ['', BASE, REQUIRED],
    ['   ', '', REQUIRED],
    ['ftp://example.com/file', '', REQUIRED],
    ['http://user:secret@example.com/', '', REQUIRED],
    ['javascript:alert(1)', BASE, REQUIRED],
    ['about', '', INVALID],
    ['http://exa mple.com', '', INVALID],
    ['http://[::1', '', INVALID],
  ];
  for (const [text, base, message] of cases) {
    assert.throws(() => normalizeBrowserAddress(text, base), { message }, text);
  }
});
