import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { closeMediaToken, closeViewerMedia, createMediaToken, mediaResponse } from '../../../js/media/serve.js';

const file = (size, previewType = 'video/mp4') => ({ key: 'files/a.mp4', name: 'a.mp4', size, stored: size + 28, sealed: true, previewType });

/** Status, content length and content range of an answer, for compact tables. */
function summary(answer) {
  return [answer.status, answer.headers['Content-Length'], answer.headers['Content-Range'] ?? null];
}

describe('media response', () => {
  it('answers ranges exactly as the grammar reads them', () => {
    const token = createMediaToken(file(1000));
    const cases = [
      [null, [200, '1000', null]],
      ['', [200, '1000', null]],
      ['bytes=0-', [206, '1000', 'bytes 0-999/1000']],
      ['bytes=-100', [206, '100', 'bytes 900-999/1000']],
      ['bytes=500-499', [416, '0', 'bytes */1000']],
      ['bytes=0-99999', [206, '1000', 'bytes 0-999/1000']],
      ['bytes=10-19', [206, '10', 'bytes 10-19/1000']],
      ['bytes=999-', [206, '1', 'bytes 999-999/1000']],
      ['bytes=1000-', [416, '0', 'bytes */1000']],
      ['bytes=-0', [416, '0', 'bytes */1000']],
      ['bytes=-5000', [206, '1000', 'bytes 0-999/1000']],
      ['  bytes=10-19\t', [206, '10', 'bytes 10-19/1000']],
      // Anything but one plain "bytes=" range is no range at all.
      ['bytes=-', [200, '1000', null]],
      ['bytes=0-*', [200, '1000', null]],
      ['bytes=0-1,5-6', [200, '1000', null]],
      ['bytes= 0-1', [200, '1000', null]],
      ['bytes=0 -1', [200, '1000', null]],
      ['items=0-1', [200, '1000', null]],
      ['Bytes=0-1', [200, '1000', null]],
      ['bytes=0x10-', [200, '1000', null]],
    ];
    for (const [range, expected] of cases) {
      assert.deepEqual(summary(mediaResponse(token, range)), expected, `range ${JSON.stringify(range)}`);
    }
    closeMediaToken(token);
  });

  it('sends its headers in a fixed order, with the reason texts', () => {
    const token = createMediaToken(file(1000));
    const partial = mediaResponse(token, 'bytes=0-9');
    assert.equal(partial.reason, 'Partial Content');
    assert.deepEqual(Object.entries(partial.headers), [
      ['Content-Type', 'video/mp4'],
      ['Accept-Ranges', 'bytes'],
      ['Cache-Control', 'no-store'],
      ['Content-Length', '10'],
      ['Content-Range', 'bytes 0-9/1000'],
    ]);
    const refused = mediaResponse(token, 'bytes=2000-');
    assert.equal(refused.reason, 'Range Not Satisfiable');
    assert.deepEqual(Object.keys(refused.headers), ['Content-Type', 'Accept-Ranges', 'Cache-Control', 'Content-Length', 'Content-Range']);
    assert.equal(mediaResponse(token, null).reason, 'OK');
    closeMediaToken(token);
    const untyped = createMediaToken(file(10, ''));
    assert.equal(mediaResponse(untyped, null).headers['Content-Type'], 'application/octet-stream');
    closeMediaToken(untyped);
  });

  it('gives bodies only where bytes are to be sent', () => {
    const token = createMediaToken(file(1000));
    const get = mediaResponse(token, null, 'GET');
    const head = mediaResponse(token, null, 'HEAD');
    assert.equal(typeof get.body, 'function');
    assert.equal(head.body, null);
    assert.deepEqual([head.status, head.headers], [get.status, get.headers]);
    assert.equal(mediaResponse(token, 'bytes=5-1').body, null);
    assert.equal(typeof mediaResponse(token, null, 'POST').body, 'function');
    const empty = createMediaToken(file(0));
    const answer = mediaResponse(empty, null);
    assert.deepEqual([answer.status, answer.headers['Content-Length'], answer.body], [200, '0', null]);
    closeMediaToken(token);
    closeMediaToken(empty);
  });

  it('answers 404 without a body for unknown and closed tokens', () => {
    const notFound = { status: 404, reason: 'Not Found', headers: { 'Content-Length': '0' }, body: null };
    assert.deepEqual(mediaResponse('0'.repeat(32), null), notFound);
    assert.deepEqual(mediaResponse(null, null), notFound);
    const token = createMediaToken(file(1000));
    assert.match(token, /^[0-9a-f]{32}$/);
    closeMediaToken(token);
    assert.deepEqual(mediaResponse(token, 'bytes=0-'), notFound);
  });

  it('keeps at most 8 tokens, closing the oldest first', () => {
    const tokens = Array.from({ length: 9 }, () => createMediaToken(file(100)));
    assert.equal(mediaResponse(tokens[0], null).status, 404);
    for (const token of tokens.slice(1)) assert.equal(mediaResponse(token, null).status, 200);
    tokens.forEach(closeMediaToken);
  });

  it('closes the viewer tokens and keeps the download tokens', () => {
    const viewer = createMediaToken(file(100));
    const download = createMediaToken(file(100), { download: true });
    closeViewerMedia();
    assert.equal(mediaResponse(viewer, null).status, 404);
    assert.equal(mediaResponse(download, null).status, 200);
    closeMediaToken(download);
  });
});
