import assert from 'node:assert/strict';
import { afterEach, describe, it } from 'node:test';
import {
  cancelNativeDownload,
  downloadFailure,
  downloadFile,
  downloadMime,
  nativeDownloads,
  nativeDownloadsStopOnClose,
  nativeSaveOpensAfterTransfer,
  setMediaUrlResolver,
} from '../../../js/api/downloads.js';

/**
 * Installs a fake desktop host. `answers` maps commands to functions of the
 * arguments; every call is recorded, and channels are kept by id.
 */
function installDesktopHost(answers = {}, platform = 'linux') {
  const calls = [];
  const channels = [];
  /** @type {number[]} ids of the channels the page closed, as the bridge's channel.close() does */
  const closed = [];
  globalThis.__CADRA_HOST__ = {
    platform,
    invoke(command, args) {
      calls.push({ command, args });
      const answer = answers[command];
      return answer ? Promise.resolve().then(() => answer(args)) : Promise.reject(`Command ${command} not found`);
    },
    listen: async () => () => {},
    channel(onMessage) {
      channels.push(onMessage);
      const id = channels.length;
      return { id, toJSON: () => `__CHANNEL__:${id}`, close: () => closed.push(id) };
    },
  };
  return { calls, channels, closed };
}

function installHarmonyBridge() {
  const calls = [];
  const record = (name) => (text) => calls.push({ name, args: JSON.parse(text) });
  globalThis.harmonyBridge = { download: record('download'), save: record('save'), cancelDownload: record('cancelDownload') };
  return calls;
}

function setNavigator(userAgent, platform = 'Linux x86_64', maxTouchPoints = 0) {
  Object.defineProperty(globalThis, 'navigator', { value: { userAgent, platform, maxTouchPoints }, configurable: true });
}

afterEach(() => {
  delete globalThis.__CADRA_HOST__;
  delete globalThis.harmonyBridge;
  delete globalThis.navigator;
  setMediaUrlResolver(null);
});

describe('host tests', () => {
  it('tell a browser, the desktop app, an iOS device and the HarmonyOS shell apart', () => {
    assert.deepEqual([nativeDownloads(), nativeDownloadsStopOnClose(), nativeSaveOpensAfterTransfer()], [false, false, false]);

    installDesktopHost();
    setNavigator('Mozilla/5.0 (X11; Linux x86_64)');
    assert.deepEqual([nativeDownloads(), nativeDownloadsStopOnClose(), nativeSaveOpensAfterTransfer()], [true, false, false]);
    setNavigator('Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)', 'iPhone');
    assert.deepEqual([nativeDownloads(), nativeDownloadsStopOnClose(), nativeSaveOpensAfterTransfer()], [true, true, true]);
    setNavigator('Mozilla/5.0 (Macintosh)', 'MacIntel', 5);
    assert.equal(nativeDownloadsStopOnClose(), true);
    setNavigator('Mozilla/5.0 (Macintosh)', 'MacIntel', 0);
    assert.equal(nativeDownloadsStopOnClose(), false);

    delete globalThis.__CADRA_HOST__;
    setNavigator('Mozilla/5.0 (iPhone)', 'iPhone');
    assert.equal(nativeDownloadsStopOnClose(), false, 'a browser on an iPhone downloads by itself');

    installHarmonyBridge();
    assert.deepEqual([nativeDownloads(), nativeDownloadsStopOnClose(), nativeSaveOpensAfterTransfer()], [true, true, true]);
  });
});

describe('downloadFile in the desktop app', () => {
  it('calls the native download with a progress channel and answers its SavedFile', async () => {
    const saved = { status: 'saved', path: '/home/u/Downloads/report.pdf' };
    const { calls, channels } = installDesktopHost({ 'plugin:file-download|download': () => saved });
    const progress = [];
    const result = await downloadFile(
      { url: 'https://storage.example/report.pdf', name: 'report.pdf', contentType: 'application/pdf' },
      (fraction) => progress.push(fraction),
    );
    assert.deepEqual(result, saved);
    assert.equal(calls.length, 1);
    const { args } = calls[0];
    assert.equal(
      JSON.stringify(args),
      '{"url":"https://storage.example/report.pdf","name":"report.pdf","mime":"application/pdf","onProgress":"__CHANNEL__:1"}',
    );
    channels[0]({ loaded: 50, total: 200 });
    channels[0]({ loaded: 10, total: 0 });
    channels[0]({ loaded: 10 });
    channels[0]({ loaded: 200, total: 200 });
    assert.deepEqual(progress, [0.25, 1]);
  });

  it('closes the progress channel when the command ends, saved or failed', async () => {
    let answer = () => ({ status: 'saved', path: '/p' });
    const { closed } = installDesktopHost({ 'plugin:file-download|download': () => answer() });
    const pending = downloadFile({ url: 'https://x.example/a', name: 'a' });
    assert.deepEqual(closed, [], 'open while the transfer runs');
    await pending;
    assert.deepEqual(closed, [1]);
    answer = () => {
      throw 'Download cancelled';
    };
    await assert.rejects(downloadFile({ url: 'https://x.example/b', name: 'b' }));
    assert.deepEqual(closed, [1, 2]);
  });

  it('fetches a sealed file from the media URL for downloading, even when it carries a url', async () => {
    const { calls } = installDesktopHost({ 'plugin:file-download|download': () => ({ status: 'saved', path: '/p' }) });
    const asked = [];
    setMediaUrlResolver(async (descriptor, download) => {
      asked.push([descriptor.key, download]);
      return 'http://127.0.0.1:41000/media/abc?download=1';
    });
    await downloadFile({ sealed: true, key: 'k1', url: 'https://storage.example/img.png', name: 'img.png' });
    assert.deepEqual(asked, [['k1', true]]);
    assert.equal(calls[0].args.url, 'http://127.0.0.1:41000/media/abc?download=1');
  });

  it('passes the rejection text of the native command and of the media server on unchanged', async () => {
    installDesktopHost({
      'plugin:file-download|download': () => {
        throw 'HTTP status client error (404 Not Found)';
      },
    });
    await assert.rejects(downloadFile({ url: 'https://x.example/a', name: 'a' }), (e) => e === 'HTTP status client error (404 Not Found)');
    setMediaUrlResolver(() => Promise.reject(new Error('File not found')));
    await assert.rejects(downloadFile({ sealed: true, name: 'a' }), /File not found/);
  });
});

describe('downloadFile in the HarmonyOS shell', () => {
  it('hands url and name to the bridge and answers its status, or "saved_as"', async () => {
    const calls = installHarmonyBridge();
    const progress = [];
    const first = downloadFile({ url: 'https://x.example/a.zip', name: 'a.zip' }, (p) => progress.push(p));
    const { id } = calls[0].args;
    assert.deepEqual(calls[0], { name: 'download', args: { id, url: 'https://x.example/a.zip', name: 'a.zip' } });
    globalThis.__onHarmony({ id, progress: 0.5 });
    globalThis.__onHarmony({ id, result: {} });
    assert.deepEqual(await first, { status: 'saved_as' });
    assert.deepEqual(progress, [0.5]);

    const second = downloadFile({ url: 'https://x.example/b', name: 'b' });
    globalThis.__onHarmony({ id: calls[1].args.id, result: { status: 'cancelled' } });
    assert.deepEqual(await second, { status: 'cancelled' });
  });
});

describe('cancelNativeDownload', () => {
  it('ignores the desktop app refusing the cancel command', async () => {
    const { calls } = installDesktopHost();
    assert.equal(await cancelNativeDownload(), undefined);
    assert.deepEqual(calls.map((call) => call.command), ['plugin:file-download|cancel']);
  });

  it('notifies the HarmonyOS bridge, and ignores a bridge without the method', async () => {
    const calls = installHarmonyBridge();
    await cancelNativeDownload();
    assert.deepEqual(calls, [{ name: 'cancelDownload', args: {} }]);
    delete globalThis.harmonyBridge.cancelDownload;
    await cancelNativeDownload();
  });
});

describe('downloadMime', () => {
  it('prefers a specific content type, then the preview type', () => {
    assert.equal(downloadMime({ contentType: 'application/pdf', previewType: 'text/plain' }), 'application/pdf');
    assert.equal(downloadMime({ contentType: 'application/octet-stream', previewType: 'image/png' }), 'image/png');
    assert.equal(downloadMime({ contentType: 'application/octet-stream' }), 'application/octet-stream');
    assert.equal(downloadMime({}), 'application/octet-stream');
  });
});

describe('downloadFailure', () => {
  it('words errors, rejection texts and failures without a message', () => {
    assert.equal(downloadFailure(new Error('Invalid download URL')), 'Download failed: Invalid download URL');
    assert.equal(downloadFailure('File exceeds 5 GB'), 'Download failed: File exceeds 5 GB');
    assert.equal(downloadFailure(new Error('')), 'Download failed.');
    assert.equal(downloadFailure(undefined), 'Download failed.');
    assert.equal(downloadFailure({}), 'Download failed.');
  });
});
