#!/usr/bin/env node
// Renders the logo of the boot page (config/index.html, the one source of the picture) into the
// bundle's icon files and the raw 16-pixel default window icon, all under config/icons/.
// Needs headless Chromium (Debian's chromium package). Run it after changing the logo, then
// commit the results:  node tools/icons/make-icons.cjs
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const zlib = require("node:zlib");
const { execFileSync } = require("node:child_process");

const root = path.resolve(__dirname, "..", "..");
const out = path.join(root, "config", "icons");
const svg = fs.readFileSync(path.join(root, "config", "index.html"), "utf8").match(/<svg[\s\S]*?<\/svg>/)[0];

function render(size) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "icons-"));
  const page = path.join(dir, "logo.html");
  const png = path.join(dir, "logo.png");
  fs.writeFileSync(
    page,
    `<!doctype html><html><head><style>html,body{margin:0;background:transparent}` +
      `svg{display:block;width:${size}px;height:${size}px}</style></head><body>${svg}</body></html>`,
  );
  execFileSync("chromium", [
    "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
    "--default-background-color=00000000", "--force-device-scale-factor=1",
    `--window-size=${size},${size}`, `--screenshot=${png}`, `file://${page}`,
  ], { stdio: "ignore" });
  const bytes = fs.readFileSync(png);
  fs.rmSync(dir, { recursive: true });
  return bytes;
}

// The pixels of an 8-bit RGBA, non-interlaced PNG (what Chromium writes).
function decodeRgba(png) {
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  if (png[24] !== 8 || png[25] !== 6 || png[28] !== 0) throw new Error("expected 8-bit RGBA");
  const chunks = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const type = png.toString("latin1", at + 4, at + 8);
    if (type === "IDAT") chunks.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(chunks));
  const stride = width * 4;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= 4 ? pixels[y * stride + x - 4] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? pixels[(y - 1) * stride + x - 4] : 0;
      let value = line[x];
      if (filter === 1) value += a;
      else if (filter === 2) value += b;
      else if (filter === 3) value += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        value += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * stride + x] = value & 0xff;
    }
  }
  return { width, height, pixels };
}

// An icon directory whose images are all stored as PNG, 32 bits a pixel.
function ico(images) {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, png }, i) => {
    const entry = 6 + 16 * i;
    header[entry] = size >= 256 ? 0 : size;
    header[entry + 1] = size >= 256 ? 0 : size;
    header.writeUInt16LE(1, entry + 4);
    header.writeUInt16LE(32, entry + 6);
    header.writeUInt32LE(png.length, entry + 8);
    header.writeUInt32LE(offset, entry + 12);
    offset += png.length;
  });
  return Buffer.concat([header, ...images.map((image) => image.png)]);
}

function icns(images) {
  const parts = images.map(({ type, png }) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, "latin1");
    head.writeUInt32BE(png.length + 8, 4);
    return Buffer.concat([head, png]);
  });
  const head = Buffer.alloc(8);
  head.write("icns", 0, "latin1");
  head.writeUInt32BE(8 + parts.reduce((n, p) => n + p.length, 0), 4);
  return Buffer.concat([head, ...parts]);
}

const png = Object.fromEntries([16, 32, 48, 128, 256, 512].map((size) => [size, render(size)]));
fs.mkdirSync(out, { recursive: true });
fs.writeFileSync(path.join(out, "32x32.png"), png[32]);
fs.writeFileSync(path.join(out, "128x128.png"), png[128]);
fs.writeFileSync(path.join(out, "128x128@2x.png"), png[256]);
fs.writeFileSync(
  path.join(out, "icon.ico"),
  ico([16, 32, 48, 256].map((size) => ({ size, png: png[size] }))),
);
fs.writeFileSync(
  path.join(out, "icon.icns"),
  icns([
    { type: "icp4", png: png[16] },
    { type: "icp5", png: png[32] },
    { type: "ic07", png: png[128] },
    { type: "ic08", png: png[256] },
    { type: "ic09", png: png[512] },
  ]),
);
const small = decodeRgba(png[16]);
if (small.pixels.length !== 1024) throw new Error("the window icon must be 16 by 16");
fs.writeFileSync(path.join(out, "window-icon-16.rgba"), small.pixels);
