// A page server of another origin on loopback for the tests of what app web
// views do with foreign pages: each page is a script that reports back, by
// name, what it saw.
import { createServer } from 'node:http';

/**
 * Serves `/<name>` as a page running `scripts[name]` and records every POST
 * to `/report/<name>`; `requests` lists every path asked for.
 */
export function startForeignSite(scripts) {
  const reports = new Map();
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    const reported = /^\/report\/(.+)$/.exec(req.url);
    if (reported) {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        reports.set(decodeURIComponent(reported[1]), JSON.parse(body));
        res.end('ok');
      });
      return;
    }
    const name = decodeURIComponent(req.url.slice(1).split('?')[0]);
    res.writeHead(200, { 'content-type': 'text/html' });
    const report = `(value) => fetch('/report/${encodeURIComponent(name)}', { method: 'POST', body: JSON.stringify(value) })`;
    res.end(`<!doctype html><body style="margin:0"><script>const report = ${report};\n${scripts[name] ?? ''}</script></body>`);
  });
  return new Promise((ok) =>
    server.listen(0, '127.0.0.1', () =>
      ok({
        reports,
        requests,
        url: (name) => `http://127.0.0.1:${server.address().port}/${name}`,
        close: () => new Promise((done) => server.close(done)),
      }),
    ),
  );
}
