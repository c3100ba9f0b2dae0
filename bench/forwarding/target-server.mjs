// The web server every road of the forwarding benchmark leads to, in a
// process of its own so that its work is counted apart from the bench's:
//   /bytes?n=N                N bytes of a repeated text pattern (sent from
//                             one reused buffer; see bench-bytes.mjs)
//   /bytes?n=N&kind=random    the same with random bytes
//   /small                    1 KiB
//   PUT or POST /upload       reads the body and answers its length as text
// Keep-alive is on. It prints {"port": N} once it listens.
//   node bench/forwarding/target-server.mjs HOST
import { createServer } from 'node:http';

import { benchChunk } from './bench-bytes.mjs';

const host = process.argv[2] || '127.0.0.1';
const CHUNKS = { text: benchChunk('text'), random: benchChunk('random') };
const SMALL = CHUNKS.text.subarray(0, 1024);

/** Writes `length` bytes, waiting for the socket to drain so memory stays flat. */
async function sendBytes(res, length, chunk) {
  let left = length;
  while (left > 0) {
    const piece = left >= chunk.length ? chunk : chunk.subarray(0, left);
    left -= piece.length;
    if (!res.write(piece)) {
      await new Promise((ok) => {
        const go = () => {
          res.off('drain', go);
          res.off('close', go);
          ok();
        };
        res.on('drain', go);
        res.on('close', go);
      });
      if (res.destroyed) return;
    }
  }
  res.end();
}

const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://target');
  if (url.pathname === '/small') {
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': SMALL.length });
    res.end(SMALL);
  } else if (url.pathname === '/bytes') {
    const length = Number(url.searchParams.get('n'));
    const chunk = CHUNKS[url.searchParams.get('kind') ?? 'text'];
    if (!Number.isSafeInteger(length) || length < 0 || !chunk) {
      res.writeHead(400).end('bad length or kind');
      return;
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': length });
    sendBytes(res, length, chunk);
  } else if (url.pathname === '/upload' && (req.method === 'PUT' || req.method === 'POST')) {
    let received = 0;
    req.on('data', (piece) => (received += piece.length));
    req.on('end', () => {
      const text = String(received);
      res.writeHead(200, { 'content-type': 'text/plain', 'content-length': text.length }).end(text);
    });
  } else {
    res.writeHead(404).end('not found');
  }
});
server.keepAliveTimeout = 120_000;
server.listen(0, host, () => process.stdout.write(`${JSON.stringify({ port: server.address().port })}\n`));
process.once('SIGTERM', () => process.exit(0));
