import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { parsePreviewInput, parsePreviewTarget } from '../../../js/base/preview-target.js';

/** @param {ReturnType<typeof parsePreviewTarget>} target */
function summary(target) {
  return target && `${target.port} ${target.pathname}${target.search}${target.hash} ${target.displayUrl}`;
}

describe('parsePreviewTarget', () => {
  it('accepts plain-http loopback addresses only', () => {
    const table = [
      ['http://localhost:3000/app?x=1#top', '3000 /app?x=1#top http://localhost:3000/app?x=1#top'],
      ['http://127.0.0.1/', '80 / http://127.0.0.1/'],
      ['http://LOCALHOST:8080', '8080 / http://localhost:8080/'],
      ['http://[::1]:5173/', '5173 / http://[::1]:5173/'],
      ['http://[0:0:0:0:0:0:0:1]:81/', '81 / http://[::1]:81/'],
      ['http://127.0.0.1:65535/', '65535 / http://127.0.0.1:65535/'],
      ['http://127.0.0.1:0/', null],
      ['http://127.0.0.1:65536/', null],
      ['https://localhost:3000/', null],
      ['http://user:secret@localhost:3000/', null],
      ['http://user@localhost:3000/', null],
      ['http://127.0.0.2:3000/', null],
      ['http://example.com/', null],
      ['ws://localhost:3000/', null],
      ['localhost:3000', null],
      ['', null],
    ];
    for (const [address, expected] of table) assert.equal(summary(parsePreviewTarget(address)), expected, address);
  });
});

describe('parsePreviewInput', () => {
  it('reads a bare port, a loopback address without scheme, or a whole address', () => {
    const table = [
      ['3000', '3000 / http://127.0.0.1:3000/'],
      ['  8080 ', '8080 / http://127.0.0.1:8080/'],
      ['1', '1 / http://127.0.0.1:1/'],
      ['0', null],
      ['99999', null],
      ['123456', null],
      ['localhost', '80 / http://localhost/'],
      ['localhost:3000', '3000 / http://localhost:3000/'],
      ['LocalHost:3000/docs?q=1#a', '3000 /docs?q=1#a http://localhost:3000/docs?q=1#a'],
      ['127.0.0.1:5173?x', '5173 /?x http://127.0.0.1:5173/?x'],
      ['[::1]:4000#h', '4000 /#h http://[::1]:4000/#h'],
      ['localhost.example.com:3000', null],
      ['localhostx', null],
      ['http://localhost:9000/a', '9000 /a http://localhost:9000/a'],
      ['https://localhost:9000/a', null],
      ['3000abc', null],
    ];
    for (const [text, expected] of table) assert.equal(summary(parsePreviewInput(text)), expected, text);
  });
});
