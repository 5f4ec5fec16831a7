// The browser test: starts the real server on a fresh data root with the web
// interface on a free port, serves the test page from its client folder, and
// drives the page in headless Chromium: two logins, two WebSocket sessions,
// the commands of cases.mjs on the first, their events seen by the second,
// the plain reads, then an orderly stop.
//
//   node run.mjs /path/to/quillon     (CHROMIUM: the browser, /usr/bin/chromium)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { cases } from './cases.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kPatience = 20000;
const kEventPatience = 5000;
const kPassword = 'not-a-real-password';

function fatal(text) {
  console.error('web browser test: ' + text);
  process.exit(1);
}

const quillon = process.argv[2];
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
if (!quillon || !fs.existsSync(quillon)) fatal('the server program is missing: ' + quillon);
if (!fs.existsSync(chromiumPath)) {
  fatal(`chromium not found at ${chromiumPath}: run scripts/install-deps.sh (or set CHROMIUM)`);
}
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  fatal('the node package playwright-core is missing: run scripts/install-deps.sh ' +
        '(npm ci in tests/e2e/web): ' + e.message);
}

// True when a listener could bind `port` on every address now.
function bindable(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '0.0.0.0', () => s.close(() => resolve(true)));
  });
}

// A port below the kernel's ephemeral range: one from inside it can be taken
// by a client connection of a test running alongside before the server
// listens on it.
async function freePort() {
  let low = 32768;
  try {
    low = parseInt(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8'), 10) || low;
  } catch (e) { /* the usual range */ }
  const from = 10000;
  const span = Math.max(low - from, 1000);
  for (let tries = 0; tries < 1000; tries++) {
    const port = from + Math.floor(Math.random() * span);
    if (await bindable(port)) return port;
  }
  fatal('no free port');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The fields of `want` in `got`: null when they all match, else where not.
function mismatch(want, got, where = 'reply') {
  if (typeof want === 'function') {
    return want(got) ? null : `${where}: ${JSON.stringify(got)} fails its test`;
  }
  if (want === null || typeof want !== 'object') {
    return Object.is(want, got) ? null
        : `${where}: want ${JSON.stringify(want)}, got ${JSON.stringify(got)}`;
  }
  if (Array.isArray(want)) {
    if (!Array.isArray(got) || got.length !== want.length) {
      return `${where}: want ${want.length} items, got ${JSON.stringify(got)}`;
    }
    for (let i = 0; i < want.length; i++) {
      const m = mismatch(want[i], got[i], `${where}[${i}]`);
      if (m) return m;
    }
    return null;
  }
  if (got === null || typeof got !== 'object') {
    return `${where}: want an object, got ${JSON.stringify(got)}`;
  }
  for (const k of Object.keys(want)) {
    const m = mismatch(want[k], got[k], `${where}.${k}`);
    if (m) return m;
  }
  return null;
}

// One case of the table on session `a`: [null when its reply is right, else
// what is wrong; the reply]. The event it must publish joins `awaited`.
async function command(page, c, id, vals, a, awaited) {
  const p = typeof c.p === 'function' ? c.p(vals) : c.p;
  const reply = await page.evaluate(([s, cmd, rid, prm]) => e2e.send(s, cmd, rid, prm),
                                    [a, c.cmd, id, p === undefined ? null : p]);
  const problem = mismatch(['cmd', 'id', 'p', 'code', 'desc'], Object.keys(reply), 'reply keys') ||
                  mismatch({ cmd: c.cmd, id, code: 0, ...(c.reply || {}) }, reply);
  if (!problem && c.event) {
    awaited.push({ id, want: { type: c.event.type, event: { cmd: c.cmd, id, ...(c.event.event || {}) } } });
  }
  return [problem, reply];
}

// Waits until session `b` has seen every awaited event (the bus delivers in
// batches, so once for all): the ids of those it has not seen.
async function missingEvents(page, b, awaited) {
  let missing = awaited;
  for (const until = Date.now() + kEventPatience; missing.length > 0 && Date.now() < until;) {
    await sleep(100);
    const evs = await page.evaluate((s) => e2e.events(s), b);
    missing = missing.filter((w) => !evs.some((e) => mismatch(w.want, e) === null));
  }
  return missing;
}

// A plain read of the table with the session key in the query.
async function plainRead(page, c, vals, key) {
  const target = typeof c.get === 'function' ? c.get(vals) : c.get;
  const sep = target.includes('?') ? '&' : '?';
  const r = await page.evaluate((t) => e2e.getJson(t), target + sep + 'session-uid=' + key);
  const got = { status: r.status, body: r.body };
  return [mismatch({ status: 200, ...(c.reply || {}) }, got), got];
}

// The server on a fresh data root.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-web-'));
const data = path.join(dir, 'data');
const client = path.join(data, 'client');
fs.mkdirSync(client, { recursive: true });
for (const f of ['index.html', 'page.js', 'md5.js']) {
  fs.copyFileSync(path.join(here, f), path.join(client, f));
}
const tcpPort = await freePort();
let webPort = await freePort();
while (webPort === tcpPort) webPort = await freePort();
fs.writeFileSync(path.join(data, 'config.db.json'), JSON.stringify({
  port: tcpPort,
  address: '127.0.0.1',
  db_path: path.join(data, 'db') + '/',
  web_client_api: { enable: true, port: webPort, address: '127.0.0.1', timeout: '' },
}));
let output = '';
const server = spawn(quillon, [], {
  env: {
    VELTO_DB_ROOT: data,
    VELTO_LOCK_DIR: dir,
    VELTO_ADMIN_PASSWORD: kPassword,
    ZTR_ROOT: path.join(dir, 'logs'),
    HOME: path.join(dir, 'home'),
    PATH: '/usr/bin:/bin',
  },
  stdio: ['pipe', 'pipe', 'pipe'],
});
let exited = null;
const exit = new Promise((resolve) => server.on('exit', (code, sig) => {
  exited = code ?? 128 + os.constants.signals[sig];
  resolve(exited);
}));
server.stdout.on('data', (b) => { output += b; });
server.stderr.on('data', (b) => { output += b; });

const origin = `http://127.0.0.1:${webPort}`;
let browser = null;
const failures = [];
let passed = 0;
function check(name, problem) {
  if (problem) {
    failures.push(`${name}: ${problem}`);
    console.log(`FAIL ${name}: ${problem}`);
  } else {
    passed++;
    console.log(`ok   ${name}`);
  }
}

async function finish(code) {
  if (browser) await browser.close().catch(() => {});
  if (exited === null) {
    server.kill('SIGKILL');
    await exit;
  }
  if (code !== 0) {
    console.log('--- server output\n' + output);
    const logs = path.join(dir, 'logs');
    for (const f of fs.existsSync(logs) ? fs.readdirSync(logs, { recursive: true }) : []) {
      const p = path.join(logs, f);
      if (fs.statSync(p).isFile()) console.log(`--- ${f}\n` + fs.readFileSync(p, 'utf8'));
    }
  } else {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failures.length} failed`);
  process.exit(code);
}

try {
  // Up when "info" answers.
  for (const until = Date.now() + kPatience; ;) {
    if (exited !== null) throw new Error(`the server ended with ${exited}`);
    try {
      const res = await fetch(origin + '/info');
      if (res.ok) break;
    } catch (e) { /* not listening yet */ }
    if (Date.now() > until) throw new Error('the web interface did not come up');
    await sleep(100);
  }

  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // As root (CI) Chromium runs only without its sandbox.
    args: [...(root ? ['--no-sandbox'] : []), '--disable-dev-shm-usage'],
  });
  const page = await browser.newPage();
  page.on('pageerror', (e) => check('page script', e.message));
  await page.goto(origin + '/');
  await page.waitForFunction(() => window.e2e !== undefined, null, { timeout: kPatience });

  const info = await page.evaluate(() => e2e.getJson('/info'));
  check('info', mismatch({ product: 'kvam', protocol: 1 }, info.body, 'info'));

  // Two tabs behind one address: both logins hold.
  const logins = [];
  for (let i = 0; i < 2; i++) {
    const r = await page.evaluate(([n, p]) => e2e.login(n, p), ['admin', kPassword]);
    const done = r.done && r.done.body;
    check(`login ${i + 1}`, !done || done.status !== 'ok' ? JSON.stringify(r)
        : r.done.key !== done['session-uid'] ? 'the header key differs from the body' : null);
    logins.push(done ? done['session-uid'] : '');
  }
  const wrong = await page.evaluate(() => e2e.login('admin', 'wrong'));
  check('wrong password', mismatch('#13002 incorrect login or password', wrong.done && wrong.done.text));

  const refused = await page.evaluate(() => e2e.open('f1').then(() => 'opened', (e) => e.message));
  check('unknown session key', mismatch('websocket refused', refused));
  const a = await page.evaluate((k) => e2e.open(k), logins[0]);
  const b = await page.evaluate((k) => e2e.open(k), logins[1]);
  check('session key is the chosen subprotocol', mismatch(logins[0], a.protocol));

  // The table, on session a; session b watches the events.
  const vals = { root: data, tcpPort, webPort };
  const awaited = [];
  const names = {};
  for (const [i, c] of cases.entries()) {
    const id = `c${i + 1}`;
    const name = `${c.cmd || 'GET'} #${i + 1}`;
    let problem, reply;
    try {
      [problem, reply] = c.get ? await plainRead(page, c, vals, logins[0])
                               : await command(page, c, id, vals, a.index, awaited);
    } catch (e) {
      problem = e.message;
    }
    if (!problem && c.save) c.save(reply, vals);
    check(name, problem);
    names[id] = name;
  }
  const missing = await missingEvents(page, b.index, awaited);
  for (const w of awaited) {
    const lost = missing.includes(w);
    check(`${names[w.id]}: event`,
          lost ? `the second session saw no event like ${JSON.stringify(w.want)}` : null);
  }
  // A refused move of the TCP port left its listener where it was.
  const tcpUp = await new Promise((resolve) => {
    const s = net.connect(tcpPort, '127.0.0.1', () => { s.destroy(); resolve(null); });
    s.on('error', (e) => resolve(e.message));
  });
  check('TCP listener after a refused move', tcpUp);
  const anon = await page.evaluate(() => e2e.getJson('/getConnects'));
  check('getConnects without a key', mismatch(403, anon.status));

  // The orderly stop with sessions open.
  server.kill('SIGTERM');
  const code = await Promise.race([exit, sleep(kPatience).then(() => 'still running')]);
  check('orderly stop', mismatch(0, code, 'exit code'));
  const closed = await page.evaluate((s) => e2e.closed(s), a.index);
  check('sessions closed by the stop', mismatch({ code: 1001 }, closed, 'close'));
} catch (e) {
  check('run', e.stack || e.message);
}
await finish(failures.length === 0 ? 0 : 1);
