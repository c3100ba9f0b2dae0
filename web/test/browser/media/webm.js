// A small WebM writer for test clips: VP8 frames (encoded by the browser's
// WebCodecs) in one cluster per key frame, with the duration and cue points
// up front, so that players can seek in the file.

const SEGMENT = 0x18538067;
const TIMECODE_SCALE_NS = 1000000;

/** @param {number} id */
function idBytes(id) {
  const bytes = [];
  for (let v = id; v > 0; v = Math.floor(v / 256)) bytes.unshift(v & 0xff);
  return Buffer.from(bytes);
}

/** Every size is written in 8 bytes, so element lengths never depend on values. */
function sizeBytes(size) {
  const out = Buffer.alloc(8);
  out.writeBigUInt64BE(BigInt(size));
  out[0] = 0x01;
  return out;
}

function element(id, ...children) {
  const body = Buffer.concat(children);
  return Buffer.concat([idBytes(id), sizeBytes(body.length), body]);
}

/** Unsigned integers in a fixed 8 bytes, again so that lengths are known in advance. */
function uint(id, value) {
  const data = Buffer.alloc(8);
  data.writeBigUInt64BE(BigInt(value));
  return element(id, data);
}

function float(id, value) {
  const data = Buffer.alloc(8);
  data.writeDoubleBE(value);
  return element(id, data);
}

function text(id, value) {
  return element(id, Buffer.from(value, 'ascii'));
}

/**
 * @param {{width: number, height: number, frames: Array<{data: Buffer, timestampMs: number, key: boolean}>, durationMs: number}} clip
 * @returns {Buffer}
 */
export function writeWebm({ width, height, frames, durationMs }) {
  const header = element(
    0x1a45dfa3,
    uint(0x4286, 1),
    uint(0x42f7, 1),
    uint(0x42f2, 4),
    uint(0x42f3, 8),
    text(0x4282, 'webm'),
    uint(0x4287, 2),
    uint(0x4285, 2),
  );
  const info = element(
    0x1549a966,
    uint(0x2ad7b1, TIMECODE_SCALE_NS),
    float(0x4489, durationMs),
    text(0x4d80, 'cadra-test'),
    text(0x5741, 'cadra-test'),
  );
  const tracks = element(
    0x1654ae6b,
    element(
      0xae,
      uint(0xd7, 1),
      uint(0x73c5, 1),
      uint(0x83, 1),
      text(0x86, 'V_VP8'),
      element(0xe0, uint(0xb0, width), uint(0xba, height)),
    ),
  );
  const clusters = [];
  for (const frame of frames) {
    if (frame.key || clusters.length === 0) clusters.push({ timeMs: frame.timestampMs, frames: [] });
    clusters.at(-1).frames.push(frame);
  }
  const clusterBytes = clusters.map(({ timeMs, frames: members }) =>
    element(
      0x1f43b675,
      uint(0xe7, timeMs),
      ...members.map((frame) => {
        const head = Buffer.alloc(4);
        head[0] = 0x81;
        head.writeInt16BE(frame.timestampMs - timeMs, 1);
        head[3] = frame.key ? 0x80 : 0x00;
        return element(0xa3, head, frame.data);
      }),
    ),
  );
  const cues = (positions) =>
    element(
      0x1c53bb6b,
      ...clusters.map(({ timeMs }, i) =>
        element(0xbb, uint(0xb3, timeMs), element(0xb7, uint(0xf7, 1), uint(0xf1, positions[i]))),
      ),
    );
  const seekHead = (infoAt, tracksAt, cuesAt) =>
    element(
      0x114d9b74,
      element(0x4dbb, element(0x53ab, idBytes(0x1549a966)), uint(0x53ac, infoAt)),
      element(0x4dbb, element(0x53ab, idBytes(0x1654ae6b)), uint(0x53ac, tracksAt)),
      element(0x4dbb, element(0x53ab, idBytes(0x1c53bb6b)), uint(0x53ac, cuesAt)),
    );
  // Positions count from the start of the segment's data; with every size and
  // number in fixed widths, a first pass with zeros gives every length.
  const seekLength = seekHead(0, 0, 0).length;
  const infoAt = seekLength;
  const tracksAt = infoAt + info.length;
  const cuesAt = tracksAt + tracks.length;
  let at = cuesAt + cues(clusters.map(() => 0)).length;
  const positions = clusterBytes.map((cluster) => {
    const position = at;
    at += cluster.length;
    return position;
  });
  return Buffer.concat([
    header,
    element(SEGMENT, seekHead(infoAt, tracksAt, cuesAt), info, tracks, cues(positions), ...clusterBytes),
  ]);
}

/**
 * Encodes a clip in the page with WebCodecs: `seconds` seconds at 10 frames a
 * second, each second filled with its own colour (see `clipColour`) over a
 * band of noise that keeps the frames large, a key frame every second.
 * @param {import('playwright-core').Page} page
 * @returns {Promise<Buffer>} the WebM file
 */
export async function encodeClip(page, { seconds = 20, width = 320, height = 240 } = {}) {
  const encoded = await page.evaluate(
    async ({ seconds, width, height }) => {
      const frames = [];
      let failure = null;
      const base64 = (bytes) => {
        let binary = '';
        for (let at = 0; at < bytes.length; at += 0x8000) binary += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
        return btoa(binary);
      };
      const encoder = new VideoEncoder({
        output: (chunk) => {
          const data = new Uint8Array(chunk.byteLength);
          chunk.copyTo(data);
          frames.push({ data: base64(data), timestampMs: Math.round(chunk.timestamp / 1000), key: chunk.type === 'key' });
        },
        error: (error) => (failure = error),
      });
      encoder.configure({ codec: 'vp8', width, height, bitrate: 4000000, framerate: 10 });
      const canvas = new OffscreenCanvas(width, height);
      const context = canvas.getContext('2d');
      for (let i = 0; i < seconds * 10; i++) {
        const second = Math.floor(i / 10);
        context.fillStyle = `hsl(${(second * 137) % 360}, 90%, 50%)`;
        context.fillRect(0, 0, width, height);
        const noise = context.createImageData(width, height / 4);
        for (let at = 0; at < noise.data.length; at += 65536) crypto.getRandomValues(noise.data.subarray(at, at + 65536));
        for (let p = 3; p < noise.data.length; p += 4) noise.data[p] = 255;
        context.putImageData(noise, 0, (height * 3) / 4);
        const frame = new VideoFrame(canvas, { timestamp: i * 100000, duration: 100000 });
        encoder.encode(frame, { keyFrame: i % 10 === 0 });
        frame.close();
      }
      await encoder.flush();
      if (failure) throw failure;
      return frames;
    },
    { seconds, width, height },
  );
  return writeWebm({
    width,
    height,
    durationMs: seconds * 1000,
    frames: encoded.map((frame) => ({ ...frame, data: Buffer.from(frame.data, 'base64') })),
  });
}
