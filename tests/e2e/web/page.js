// The test page's side of the browser test: logs in with fetch, opens
// WebSocket sessions with the session key as the subprotocol, sends commands
// and keeps every event a session receives. The driver (run.mjs) calls it
// through window.e2e and checks the results.
(function () {
  const kReplyPatience = 10000;
  const sessions = [];

  async function getJson(path) {
    const res = await fetch(path);
    const text = await res.text();
    let body = null;
    try { body = JSON.parse(text); } catch (e) { /* not JSON: an error text */ }
    return { status: res.status, text, body, key: res.headers.get('session-uid') };
  }

  // The two steps of the login: salt and one-time key, then the proof.
  async function login(name, password) {
    const q = encodeURIComponent(name);
    const salt = await getJson('/login?login=' + q);
    if (!salt.body || salt.body.status !== 'ok') return { salt };
    const digest = window.md5(password + salt.body.salt);
    const proof = window.md5(digest + salt.body.key);
    const done = await getJson('/login?login=' + q + '&pass=' + proof);
    return { salt, done };
  }

  // Resolves with the session's number once open; rejects when the server
  // does not upgrade.
  function open(key) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket('ws://' + location.host + '/ws', key ? [key] : []);
      const s = { ws, pending: new Map(), events: [], others: [], closed: null };
      ws.onopen = () => {
        sessions.push(s);
        resolve({ index: sessions.length - 1, protocol: ws.protocol });
      };
      ws.onerror = () => reject(new Error('websocket refused'));
      ws.onclose = (ev) => { s.closed = { code: ev.code }; };
      ws.onmessage = (ev) => {
        const m = JSON.parse(ev.data);
        if (Array.isArray(m)) {
          for (const e of m) s.events.push(e);
          return;
        }
        const wait = s.pending.get(m.id);
        if (wait) {
          s.pending.delete(m.id);
          wait(m);
        } else {
          s.others.push(m);
        }
      };
    });
  }

  // The reply to one request, matched by "id".
  function send(index, cmd, id, p) {
    const s = sessions[index];
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        s.pending.delete(id);
        reject(new Error('no reply to ' + cmd + ' (id ' + id + ')'));
      }, kReplyPatience);
      s.pending.set(id, (m) => { clearTimeout(timer); resolve(m); });
      s.ws.send(JSON.stringify({ cmd, id, p }));
    });
  }

  window.e2e = {
    getJson,
    login,
    open,
    send,
    events: (index) => sessions[index].events.slice(),
    others: (index) => sessions[index].others.slice(),
    closed: (index) => sessions[index].closed,
  };
})();
