'use strict';
// Development relay: enough of the sidecar protocol to run the desktop shell from the build
// tree. It reads one JSON command per line on stdin, writes one JSON event per line on stdout,
// and serves the side panel's page on 127.0.0.1 only. No npm packages.

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const readline = require('node:readline');

const port = Number.parseInt(process.env.PORT ?? '3847', 10);
const httpsPort = Number.parseInt(process.env.HTTPS_PORT ?? '3848', 10);
const dataDir = process.env.tovrel_DATA_DIR ?? null;
const sessionSecret = crypto.randomBytes(32).toString('hex');
const startedAt = Date.now();

function send(event, callback) {
  process.stdout.write(JSON.stringify(event) + '\n', callback);
}

function log(message) {
  process.stderr.write(`[dev-relay] ${message}\n`);
}

function sidepanelPage() {
  const candidates = [
    process.env.tovrel_UI_DIST && path.join(process.env.tovrel_UI_DIST, 'sidepanel.html'),
    path.join(__dirname, '..', 'sidepanel.html'),
  ].filter(Boolean);
  for (const file of candidates) {
    try {
      return fs.readFileSync(file);
    } catch {
      // try the next place
    }
  }
  return Buffer.from('<!doctype html><title>Tovrel</title><p>Development relay</p>\n');
}

// Development only: asks the shell to change the side panel's window as the agent would, with
// {"action": <a WINDOW_CONTROL word>}. Only a JSON request is taken, so that a web page in a
// browser cannot send one without a preflight, which this relay never grants.
function handleWindowControl(req, res) {
  const type = (req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
  if (type !== 'application/json') {
    res.writeHead(415, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ error: 'expected application/json' }));
    return;
  }
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (chunk) => {
    if (body.length <= 4096) body += chunk;
  });
  req.on('end', () => {
    let action = null;
    try {
      const parsed = JSON.parse(body);
      if (parsed && typeof parsed.action === 'string' && parsed.action.length <= 64) {
        action = parsed.action;
      }
    } catch {
      // answered below
    }
    if (action === null) {
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: 'expected {"action": "<word>"}' }));
      return;
    }
    send({ type: 'WINDOW_CONTROL', action });
    res.writeHead(204);
    res.end();
  });
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (req.method === 'POST' && url.pathname === '/dev/window-control') {
    handleWindowControl(req, res);
    return;
  }
  if (req.method === 'GET' && (url.pathname === '/' || url.pathname === '/sidepanel.html')) {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(sidepanelPage());
    return;
  }
  if (req.method === 'POST' && url.pathname === '/api/client-log') {
    // The side panel's own report; kept short, and written as one line.
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      if (body.length < 16384) body += chunk;
    });
    req.on('end', () => {
      log(`client log: ${body.slice(0, 16384).replace(/[\r\n]+/g, ' ')}`);
      res.writeHead(204);
      res.end();
    });
    return;
  }
  if (req.method === 'GET' && url.pathname === '/health') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ ok: true, uptimeMs: Date.now() - startedAt }));
    return;
  }
  res.writeHead(404, { 'content-type': 'text/plain' });
  res.end('not found\n');
});

function stop() {
  send({ type: 'STOPPED' }, () => {
    server.close();
    process.exit(0);
  });
}

function handle(command) {
  switch (command.type) {
    case 'STOP':
      stop();
      break;
    case 'GET_STATUS':
      send({
        type: 'STATUS',
        isRunning: true,
        extensionConnected: false,
        clientCount: 0,
        httpsEnabled: false,
        httpsPort: null,
        certFingerprint: null,
      });
      break;
    case 'GET_SYNC_STATUS':
      send({
        type: 'SYNC_STATUS',
        extensionBuild: null,
        lastSyncTimestamp: startedAt,
        threadsCount: 0,
        skillsCount: 0,
        attachmentsCount: 0,
        hasSettings: false,
        hasUIAssets: Boolean(process.env.tovrel_UI_DIST),
        hasAgentBundle: Boolean(process.env.tovrel_AGENT_BUNDLE),
        uiAssetsVersion: null,
        agentBundleVersion: null,
      });
      break;
    default:
      log(`command ${command.type} not handled by the development relay`);
  }
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line.trim() === '') return;
  let command;
  try {
    command = JSON.parse(line);
  } catch {
    log(`not JSON: ${line.length} chars`);
    return;
  }
  handle(command);
}).on('close', () => {
  // The host dropped its command channel: nothing more will come.
  server.close();
  process.exit(0);
});

server.on('error', (err) => {
  send({ type: 'ERROR', error: `relay could not listen on 127.0.0.1:${port}: ${err.message}` }, () =>
    process.exit(1));
});

server.listen(port, '127.0.0.1', () => {
  log(`listening on 127.0.0.1:${server.address().port}`);
  send({
    type: 'READY',
    port: server.address().port,
    httpsPort,
    dataDir,
    relaySessionSecret: sessionSecret,
  });
});
