'use strict';
// Development relay: enough of the sidecar protocol to run the desktop shell from the build
// tree. It reads one JSON command per line on stdin, writes one JSON event per line on stdout,
// and serves the side panel's page on 127.0.0.1 only. No npm packages.

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const readline = require('node:readline');

// The shell always hands over its configured PORT; TOVREL_DEV_RELAY_PORT, when set, wins, so
// that a test or a second checkout can run the relay on a port of its own (0: any free port).
// READY reports the port actually taken, and the shell follows it.
const port = Number.parseInt(process.env.TOVREL_DEV_RELAY_PORT ?? process.env.PORT ?? '3847', 10);
const httpsPort = Number.parseInt(process.env.HTTPS_PORT ?? '3848', 10);
const dataDir = process.env.tovrel_DATA_DIR ?? null;
const sessionSecret = crypto.randomBytes(32).toString('hex');
const startedAt = Date.now();

function send(event, callback) {
  process.stdout.write(JSON.stringify(event) + '\n', callback);
}

// The relay's recent stderr lines, for /api/debug-logs.
const recentLines = [];
const kRecentLines = 1000;

function log(message) {
  process.stderr.write(`[dev-relay] ${message}\n`);
  recentLines.push({ timestamp: Date.now(), level: 'info', source: 'relay', args: message });
  if (recentLines.length > kRecentLines) recentLines.shift();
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

// ---- The relay status API that the tray polls --------------------------------------------
// By default no browsers, no storage figures and no authenticated session. A development hook,
// PUT /dev/answers/<name>[?status=N&delayMs=M], sets the raw body, status and delay with which
// /api/<name> answers from then on (only from the loopback interface).

const statusAnswers = new Map([
  ['browsers', { body: '{"browsers":[],"count":0}', status: 200, delayMs: 0 }],
  ['storage-stats', { body: '{}', status: 200, delayMs: 0 }],
  ['local-session', { body: '{"authenticated":false}', status: 200, delayMs: 0 }],
]);

function isLoopback(req) {
  const address = req.socket.remoteAddress ?? '';
  return address === '127.0.0.1' || address === '::1' || address === '::ffff:127.0.0.1';
}

function readLimited(req, limit, done) {
  const chunks = [];
  let size = 0;
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size <= limit) chunks.push(chunk);
  });
  req.on('end', () => done(size <= limit ? Buffer.concat(chunks).toString('utf8') : null));
}

function setStatusAnswer(req, res, name, url) {
  if (!isLoopback(req)) {
    res.writeHead(403, { 'content-type': 'text/plain' });
    res.end('loopback only\n');
    return;
  }
  const status = Number(url.searchParams.get('status') ?? 200);
  const delayMs = Number(url.searchParams.get('delayMs') ?? 0);
  if (!statusAnswers.has(name) || !Number.isInteger(status) || status < 100 || status > 599 ||
      !Number.isInteger(delayMs) || delayMs < 0 || delayMs > 600000) {
    res.writeHead(400, { 'content-type': 'text/plain' });
    res.end('unknown answer or bad status/delayMs\n');
    return;
  }
  readLimited(req, 1024 * 1024, (body) => {
    if (body === null) {
      res.writeHead(413, { 'content-type': 'text/plain' });
      res.end('body too large\n');
      return;
    }
    statusAnswers.set(name, { body, status, delayMs });
    log(`answer for /api/${name} set: status ${status}, delay ${delayMs} ms, ${body.length} chars`);
    res.writeHead(204);
    res.end();
  });
}

// True when the request was one of the status API's.
function handleStatusApi(req, res, url) {
  const hook = '/dev/answers/';
  if (req.method === 'PUT' && url.pathname.startsWith(hook)) {
    setStatusAnswer(req, res, url.pathname.slice(hook.length), url);
    return true;
  }
  const answer = req.method === 'GET' && url.pathname.startsWith('/api/') &&
    statusAnswers.get(url.pathname.slice('/api/'.length));
  if (!answer) return false;
  const reply = () => {
    res.writeHead(answer.status, { 'content-type': 'application/json' });
    res.end(answer.body);
  };
  if (answer.delayMs > 0) setTimeout(reply, answer.delayMs);
  else reply();
  return true;
}

// ---- Notifications: a development hook that has the agent ask for one -------------------
// POST /dev/notify with a JSON object writes it as NOTIFY_USER on stdout (loopback only).

function handleNotifyHook(req, res, url) {
  if (req.method !== 'POST' || url.pathname !== '/dev/notify') return false;
  if (!isLoopback(req)) {
    res.writeHead(403, { 'content-type': 'text/plain' });
    res.end('loopback only\n');
    return true;
  }
  readLimited(req, 64 * 1024, (body) => {
    let posted = null;
    try {
      posted = body === null ? null : JSON.parse(body);
    } catch {
      posted = null;
    }
    if (posted === null || typeof posted !== 'object' || Array.isArray(posted)) {
      res.writeHead(400, { 'content-type': 'text/plain' });
      res.end('expected a JSON object\n');
      return;
    }
    const { type: _ignored, ...members } = posted;
    send({ type: 'NOTIFY_USER', ...members });
    res.writeHead(204);
    res.end();
  });
  return true;
}

// ---- The debug-log dump, signed with the session secret ---------------------------------
// x-relay-auth must be the token made from this relay's secret with the compiled prefix:
// prefix, Base64("native-shell"), ":", Base64(""), "_", the first 32 hex digits of
// HMAC-SHA256(secret, "native-shell:").

const tokenPrefix = process.env.TOVREL_RELAY_TOKEN_PREFIX ?? 'tovrel2_';

function expectedToken() {
  const label = 'native-shell';
  const mac = crypto.createHmac('sha256', sessionSecret).update(`${label}:`).digest('hex');
  return `${tokenPrefix}${Buffer.from(label).toString('base64')}:_${mac.slice(0, 32)}`;
}

function handleDebugLogs(req, res, url) {
  if (req.method !== 'GET' || url.pathname !== '/api/debug-logs') return false;
  const given = Buffer.from(String(req.headers['x-relay-auth'] ?? ''));
  const wanted = Buffer.from(expectedToken());
  if (given.length !== wanted.length || !crypto.timingSafeEqual(given, wanted)) {
    res.writeHead(401, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ error: 'unauthorized' }));
    return true;
  }
  const limit = Math.max(0, Math.min(Number.parseInt(url.searchParams.get('limit') ?? '500', 10) || 0, 5000));
  const logs = limit === 0 ? [] : recentLines.slice(-limit);
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ totalCount: recentLines.length, sources: ['relay'], logs }));
  return true;
}

// Only this relay's own page and local tools may talk to it. A request for another host name
// (a rebound DNS name), from another page's origin, or with a body that is not JSON (which a page
// may send without asking first) is refused before it is looked at.
function refuse(res, status, text) {
  res.writeHead(status, { 'content-type': 'text/plain' });
  res.end(`${text}\n`);
}

function admitted(req, res) {
  const own = server.address().port;
  const host = String(req.headers.host ?? '').toLowerCase();
  if (host !== `127.0.0.1:${own}` && host !== `localhost:${own}`) {
    refuse(res, 421, 'unknown host');
    return false;
  }
  const origin = req.headers.origin;
  if (origin !== undefined && origin !== `http://127.0.0.1:${own}` &&
      origin !== `http://localhost:${own}`) {
    refuse(res, 403, 'foreign origin');
    return false;
  }
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    const type = (req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
    if (type !== 'application/json') {
      refuse(res, 415, 'expected application/json');
      return false;
    }
  }
  return true;
}

const server = http.createServer((req, res) => {
  if (!admitted(req, res)) return;
  const url = new URL(req.url, 'http://127.0.0.1');
  if (handleStatusApi(req, res, url)) return;
  if (handleDebugLogs(req, res, url)) return;
  if (handleNotifyHook(req, res, url)) return;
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
    case 'SYSTEM_WAKE':
      // Nothing to catch up on here; the line shows that the wake came through.
      log('SYSTEM_WAKE received');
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

// A relay asked to end by a signal says so first, as it does for STOP, so that the shell's tray
// shows it stopped while the supervisor brings it back.
process.on('SIGTERM', stop);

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
