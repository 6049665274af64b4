#!/usr/bin/env node
// Signs an update package with the secret key that make-updater-key.cjs wrote, and prints the
// signature file (prehashed minisign form) whose trusted comment names the release:
//   node tools/updater-key/sign-update.cjs ~/.tovrel/updater.key package 1.5.0 > package.sig
// The release description carries the Base64 of that text as its "signature".
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");

// Ed25519 private keys in PKCS#8 form are this prefix followed by the 32-byte seed.
const PKCS8_ED25519_PREFIX = Buffer.from("302e020100300506032b657004220420", "hex");

function loadSecret(file) {
  const secret = JSON.parse(fs.readFileSync(file, "utf8"));
  const keyId = Buffer.from(secret.key_id, "hex");
  const seed = Buffer.from(secret.ed25519_seed, "base64");
  if (keyId.length !== 8 || seed.length !== 32) throw new Error(`${file} is not an updater key`);
  const key = crypto.createPrivateKey({
    key: Buffer.concat([PKCS8_ED25519_PREFIX, seed]),
    format: "der",
    type: "pkcs8",
  });
  return { keyId, key };
}

function trustedComment(version) {
  return `tovrel-desktop ${version} linux-x86_64`;
}

// The signature file over `data`, its trusted comment given whole.
function signatureFile(secret, data, comment) {
  const hash = crypto.createHash("blake2b512").update(data).digest();
  const signature = crypto.sign(null, hash, secret.key);
  const record = Buffer.concat([Buffer.from("ED", "latin1"), secret.keyId, signature]);
  const global = crypto.sign(null, Buffer.concat([signature, Buffer.from(comment, "utf8")]), secret.key);
  return (
    "untrusted comment: signature from tovrel update key\n" +
    `${record.toString("base64")}\n` +
    `trusted comment: ${comment}\n` +
    `${global.toString("base64")}\n`
  );
}

module.exports = { loadSecret, trustedComment, signatureFile };

if (require.main === module) {
  const [secretFile, packageFile, version] = process.argv.slice(2);
  if (!secretFile || !packageFile || !version) {
    console.error("usage: sign-update.cjs SECRET_FILE PACKAGE VERSION");
    process.exit(2);
  }
  const secret = loadSecret(secretFile);
  process.stdout.write(signatureFile(secret, fs.readFileSync(packageFile), trustedComment(version)));
}
