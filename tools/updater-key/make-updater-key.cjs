#!/usr/bin/env node
// Makes an update-signing key pair. Prints the public half in the form the build setting
// TOVREL_UPDATER_PUBKEY takes (the Base64 of a minisign public-key file) and writes the secret
// half, which never enters the repository, to the file named as the first argument (mode 0600).
//   node tools/updater-key/make-updater-key.cjs ~/.tovrel/updater.key > config/updater-dev.pubkey
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");

const secretPath = process.argv[2];
if (!secretPath) {
  console.error("usage: make-updater-key.cjs SECRET_KEY_FILE");
  process.exit(2);
}
if (fs.existsSync(secretPath)) {
  console.error(`${secretPath} exists; refusing to overwrite a signing key`);
  process.exit(1);
}

const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
const raw = (key, kind) => Buffer.from(key.export({ format: "jwk" })[kind], "base64url");
const keyId = crypto.randomBytes(8);
const idText = Buffer.from(keyId).reverse().toString("hex").toUpperCase();

const record = Buffer.concat([Buffer.from("Ed", "latin1"), keyId, raw(publicKey, "x")]);
const file = `untrusted comment: minisign public key: ${idText}\n${record.toString("base64")}\n`;

fs.mkdirSync(path.dirname(path.resolve(secretPath)), { recursive: true });
fs.writeFileSync(
  secretPath,
  JSON.stringify({ key_id: keyId.toString("hex"), ed25519_seed: raw(privateKey, "d").toString("base64") }) + "\n",
  { mode: 0o600 },
);
process.stdout.write(Buffer.from(file).toString("base64") + "\n");
