#!/usr/bin/env node
// Draws the four 44-pixel tray icons (two overlapping speech bubbles, filled while browsers are
// connected and outlined otherwise, black for light desktops and white for dark ones) and writes
// them as 8-bit RGBA PNG files under config/icons/. No dependencies beyond Node.js itself.
// Run it after changing the drawing, then commit the results:  node tools/icons/make-tray-icons.cjs
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const zlib = require("node:zlib");

const SIZE = 44;
const SAMPLES = 4; // per axis, for smooth edges
const GAP = 2.2; // clear space around the front bubble, so the two read apart
const STROKE = 2.6; // outline width of the idle icons

// Signed distance to a box of half-size (hw, hh) with corner radius r, centred at (cx, cy).
function roundBox(x, y, cx, cy, hw, hh, r) {
  const qx = Math.abs(x - cx) - hw + r;
  const qy = Math.abs(y - cy) - hh + r;
  const outside = Math.hypot(Math.max(qx, 0), Math.max(qy, 0));
  return outside + Math.min(Math.max(qx, qy), 0) - r;
}

// Signed distance to a triangle (negative inside).
function triangle(x, y, [a, b, c]) {
  const edges = [[a, b], [b, c], [c, a]];
  let d = Infinity;
  let sign = 1;
  const cross = (ax, ay, bx, by) => ax * by - ay * bx;
  const orientation = Math.sign(cross(b[0] - a[0], b[1] - a[1], c[0] - a[0], c[1] - a[1]));
  let inside = true;
  for (const [p, q] of edges) {
    const ex = q[0] - p[0], ey = q[1] - p[1];
    const wx = x - p[0], wy = y - p[1];
    const t = Math.max(0, Math.min(1, (wx * ex + wy * ey) / (ex * ex + ey * ey)));
    d = Math.min(d, Math.hypot(wx - ex * t, wy - ey * t));
    if (Math.sign(cross(ex, ey, wx, wy)) !== orientation) inside = false;
  }
  if (inside) sign = -1;
  return sign * d;
}

// A bubble: a rounded box with a tail at one lower corner.
function bubble(box, tail) {
  return (x, y) => Math.min(roundBox(x, y, ...box), triangle(x, y, tail));
}

const back = bubble([27.5, 15.5, 13.5, 10.5, 6], [[32, 22], [40, 22], [39, 31]]);
const front = bubble([17, 26.5, 14, 10.5, 6], [[9, 33], [16, 33], [6, 41.5]]);

function covered(x, y, filled) {
  const f = front(x, y);
  const b = back(x, y);
  if (filled) return f <= 0 || (b <= 0 && f > GAP);
  const frontRing = f <= 0 && f > -STROKE;
  const backRing = b <= 0 && b > -STROKE && f > GAP;
  return frontRing || backRing;
}

function render(filled, value) {
  const pixels = Buffer.alloc(SIZE * SIZE * 4);
  for (let y = 0; y < SIZE; y++) {
    for (let x = 0; x < SIZE; x++) {
      let hits = 0;
      for (let sy = 0; sy < SAMPLES; sy++) {
        for (let sx = 0; sx < SAMPLES; sx++) {
          if (covered(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES, filled)) hits++;
        }
      }
      const at = (y * SIZE + x) * 4;
      const alpha = Math.round((255 * hits) / (SAMPLES * SAMPLES));
      // Fully transparent pixels carry no colour; the others all carry the one colour.
      pixels.fill(alpha === 0 ? 0 : value, at, at + 3);
      pixels[at + 3] = alpha;
    }
  }
  return pixels;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(body));
  return Buffer.concat([head, body, tail]);
}
function encodePng(pixels) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(SIZE, 0);
  header.writeUInt32BE(SIZE, 4);
  header[8] = 8; // bits per channel
  header[9] = 6; // RGBA
  const stride = SIZE * 4;
  const raw = Buffer.alloc((stride + 1) * SIZE);
  for (let y = 0; y < SIZE; y++) pixels.copy(raw, y * (stride + 1) + 1, y * stride, (y + 1) * stride);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const out = path.resolve(__dirname, "..", "..", "config", "icons");
for (const [name, filled, value] of [
  ["tray-connected-light", true, 0],
  ["tray-connected-dark", true, 255],
  ["tray-idle-light", false, 0],
  ["tray-idle-dark", false, 255],
]) {
  fs.writeFileSync(path.join(out, `${name}.png`), encodePng(render(filled, value)));
}
