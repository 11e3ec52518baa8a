// The labyrinth's page: the lobby, playing a level and watching one, over one
// WebSocket that carries the game's requests, replies and notifications as
// they are on the wire ("POST move\n{...}" out; a JSON reply or
// "POST moved\n{...}" in).
'use strict';

const params = new URLSearchParams(location.search);
const $ = (id) => document.getElementById(id);
const palette = ['#f7b32b', '#5ad1e6', '#f25f5c', '#9be564', '#c792ea', '#ff9f68', '#70a1ff', '#ffd6e0',
  '#b8f2e6', '#e2c044'];

let ws = null;
let pending = [];        // the kinds of the requests sent whose reply has not come, in order
let retryDelay = 500;
let levelsTimer = null;
let game = null;         // the level on show: {name, width, height, rows, players: Map, me}
let early = [];          // events that came before the reply to join or watch, in order
let moving = 0;          // moves sent whose reply has not come
let retryTimer = null;
let seated = false;      // the reply to join or resume has come on this connection
let leaving = false;     // a leave was sent: its reply takes the page to the lobby

// ---- What the page is for -------------------------------------------------

function mode() {
  if (params.has('watch')) return 'watch';
  if (params.get('level') && params.get('name')) return 'play';
  return 'lobby';
}

// A JSON object in the form the game server reads: members separated by ", ".
function body(members) {
  return '{' + Object.entries(members).map(([k, v]) => bodyText(k) + ': ' + bodyText(v)).join(', ') + '}';
}

// A string as the game server's reader takes it: that reader ends a text at
// its first quote, escaped or not, so a quote is written \u0022, which the
// game decodes.
function bodyText(v) {
  if (typeof v !== 'string') return JSON.stringify(v);
  return '"' + v.split('"').map((part) => JSON.stringify(part).slice(1, -1)).join('\\u0022') + '"';
}

// ---- The seat ---------------------------------------------------------------------
//
// The game server keeps a dropped player's seat for a grace; the token of the
// join (or of the last resume) takes it back from a new connection. It is
// kept for this tab alone, and only for the level and name in the address.

const seatKey = 'pyrolabyrinth.seat';

function savedSeat() {
  try {
    const seat = JSON.parse(sessionStorage.getItem(seatKey));
    if (seat && seat.token && seat.level === params.get('level') && seat.name === params.get('name')) return seat;
  } catch { /* nothing kept, or not ours */ }
  return null;
}

function keepSeat(token, paint) {
  if (!token) return forgetSeat();
  try {
    sessionStorage.setItem(seatKey, JSON.stringify({ level: params.get('level'), name: params.get('name'), token, paint }));
  } catch { /* no storage: a drop then joins anew */ }
}

function forgetSeat() {
  try { sessionStorage.removeItem(seatKey); } catch { /* no storage */ }
}

// ---- Connection ---------------------------------------------------------------

function setStatus(text, kind) {
  const s = $('status');
  s.textContent = text;
  s.className = 'status ' + kind;
}

function connect() {
  clearTimeout(retryTimer);
  retryTimer = null;
  ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
  ws.onopen = () => {
    heard = Date.now();
    retryDelay = 500;
    pending = [];
    early = [];
    moving = 0;
    setStatus('connected', 'ok');
    begin();
  };
  ws.onmessage = (e) => {
    heard = Date.now();
    receive(String(e.data));
  };
  ws.onclose = (e) => {
    if (e.target !== ws) return;
    lost(e.reason);
  };
}

// The connection is gone (or given up): the seat is taken back, or the
// level joined again, once a new one is made.
function lost(reason) {
  clearInterval(levelsTimer);
  ws = null;
  if (leaving) return toLobby();
  const why = reason ? ` (${reason})` : '';
  const back = mode() === 'play' && savedSeat() ? ': taking your seat back…' : ': reconnecting…';
  setStatus(`Connection lost${why}${back}`, 'lost');
  // Until the seat is back, the player is shown where it was, away.
  seated = false;
  if (game && game.players.has(game.me)) {
    game.players.get(game.me).away = true;
    draw();
  }
  retryTimer = setTimeout(connect, retryDelay);
  retryDelay = Math.min(retryDelay * 2, 4000);
}

// Every second an empty message tells the web front the page is there (it
// lets a silent page go, and with it the game server's client: the player
// shows as away); the web front answers each. A connection that brought
// nothing for a few seconds is given up: a new one takes the seat back.
let heard = 0;
const deadAfter = 5000;
setInterval(() => {
  if (!ws || ws.readyState !== WebSocket.OPEN) return;
  if (Date.now() - heard > deadAfter) return giveUp('no answer');
  ws.send('');
}, 1000);

// Lets the connection go without waiting for its closing handshake, which
// cannot pass either.
function giveUp(reason) {
  const dead = ws;
  dead.onclose = null;
  dead.onmessage = null;
  dead.close();
  lost(reason);
}

// A phone that loses its network knows it before its connection times out
// (which may take minutes): the page lets the connection go at once, so the
// seat is kept from then, and tries again as soon as the network is back
// instead of waiting for its next try. Not every browser tells the change by
// an event: it is looked at every second too.
let online = navigator.onLine;
function networkChanged() {
  if (navigator.onLine === online) return;
  online = navigator.onLine;
  if (!online && ws) {
    giveUp('offline');
  } else if (online && !ws) {
    retryDelay = 500;
    connect();
  }
}
window.addEventListener('offline', networkChanged);
window.addEventListener('online', networkChanged);
setInterval(networkChanged, 1000);

function send(kind, text) {
  if (!ws || ws.readyState !== WebSocket.OPEN) return false;
  pending.push(kind);
  ws.send(text);
  return true;
}

function receive(text) {
  if (text === '') return;  // the answer to a keep-alive
  if (text.startsWith('{')) {
    const kind = pending.shift();
    let reply;
    try { reply = JSON.parse(text); } catch { return; }
    onReply(kind, reply);
    return;
  }
  const newline = text.indexOf('\n');
  const head = newline < 0 ? text : text.slice(0, newline);
  let event;
  try { event = JSON.parse(text.slice(newline + 1)); } catch { return; }
  onEvent(head.slice(head.indexOf(' ') + 1), event);
}

// What to ask for once connected, again after every reconnection.
function begin() {
  const m = mode();
  if (m === 'play') {
    const seat = savedSeat();
    if (seat) send('resume', 'POST resume\n' + body({ token: seat.token, level: seat.level }));
    else join();
  } else if (m === 'watch') {
    send('watch', 'POST watch\n' + body({ level: params.get('watch') }));
  } else {
    send('levels', 'GET levels');
    levelsTimer = setInterval(() => send('levels', 'GET levels'), 3000);
  }
}

function join() {
  send('join', 'POST join\n' + body({ level: params.get('level'), name: params.get('name') }));
}

// ---- Replies and events ------------------------------------------------------

// The events that came on the other connection while the reply to join or
// watch was on its way: newer than the state the reply gives, so they are
// applied on top of it, in order.
function applyEarly() {
  const waiting = early;
  early = [];
  for (const [what, e] of waiting) onEvent(what, e);
}

function onReply(kind, r) {
  if (kind === 'levels') return showLevels(r.levels || []);
  if (kind === 'join' || kind === 'resume') {
    if (kind === 'resume' && r.code !== 200) {
      // The seat is gone (its grace ended, the server started again...):
      // a new player, saying so.
      forgetSeat();
      early = [];
      notice(`Your seat was not kept (${r.error || 'refused'}): you joined anew.`);
      return join();
    }
    if (r.code !== 200) return refused(r.error || 'refused');
    const seat = kind === 'resume' ? savedSeat() : null;
    const paint = (seat && seat.paint) || colour(r.id);
    keepSeat(r.token, paint);
    if (kind === 'join' || !game || game.name !== r.level) startLevel(r, r.players || []);
    else resetPlayers(r.players || []);
    game.me = r.id;
    seated = true;
    game.players.set(r.id, { id: r.id, name: params.get('name'), x: r.x, y: r.y, paint });
    log(kind === 'join' ? `you joined ${r.level}` : `you are back on ${r.level}`);
    if (kind === 'resume') $('notice').hidden = true;
    applyEarly();
    return draw();
  }
  if (kind === 'leave') {
    forgetSeat();
    return toLobby();
  }
  if (kind === 'watch') {
    if (r.code !== 200) return refused(r.error || 'refused');
    startLevel(r, r.players || []);
    applyEarly();
    return draw();
  }
  if (kind === 'move') {
    moving = Math.max(0, moving - 1);
    if (r.code === 200 && game && game.players.has(game.me)) {
      const me = game.players.get(game.me);
      me.x = r.x;
      me.y = r.y;
      draw();
    } else if (r.error === 'not joined' && seated) {
      // The seat was taken back from elsewhere with its token (a copy of
      // this tab): it plays there now.
      seated = false;
      forgetSeat();
      if (game) game.players.delete(game.me);
      notice('Your seat is played from another page now.');
      draw();
    }
  }
}

function onEvent(what, e) {
  if (pending[0] === 'join' || pending[0] === 'resume' || pending[0] === 'watch') {
    early.push([what, e]);
    return;
  }
  if (!game || e.level !== game.name) return;
  const p = game.players.get(e.id);
  if (what === 'joined') {
    game.players.set(e.id, { id: e.id, name: e.name, x: e.x, y: e.y, paint: colour(e.id) });
    log(`${e.name} joined`);
  } else if (what === 'moved' && p) {
    p.x = e.x;
    p.y = e.y;
  } else if (what === 'left') {
    game.players.delete(e.id);
    log(`${e.name} left`);
  } else if (what === 'away' && p) {
    // Its connection dropped: it keeps its cell while its seat is kept.
    p.away = true;
    log(`${e.name} is away`);
  } else if (what === 'back') {
    // The same player from a new connection, under that connection's id.
    const before = game.players.get(e.was);
    game.players.delete(e.was);
    game.players.set(e.id, { id: e.id, name: e.name, x: e.x, y: e.y, paint: before ? before.paint : colour(e.id) });
    log(`${e.name} is back`);
  } else if (what === 'won') {
    const who = e.id === game.me ? 'You' : e.name;
    log(`${who} won in ${e.moves} moves (${Number(e.seconds).toFixed(1)} s)`);
    banner(`${who} won!`);
  } else if (what === 'restart') {
    for (const q of e.players || []) {
      const known = game.players.get(q.id);
      if (known) { known.x = q.x; known.y = q.y; }
    }
    log('the level starts over');
  }
  draw();
}

// A message that stays until the player is back or leaves.
function notice(text) {
  const n = $('notice');
  n.textContent = text;
  n.hidden = false;
  log(text);
}

function leave() {
  if (mode() !== 'play' || leaving) return;
  leaving = true;
  forgetSeat();
  // Without a connection the seat cannot be freed now: the server ends it
  // when its grace is over.
  if (!send('leave', 'POST leave\n{}')) toLobby();
}

// The lobby, with the name kept.
function toLobby() {
  location.search = '?' + new URLSearchParams({ name: params.get('name') || '' }).toString();
}

function refused(why) {
  if (mode() === 'watch') {
    setStatus(`cannot watch: ${why}`, 'lost');
    return;
  }
  // Back to the lobby, saying why.
  params.delete('name');
  history.replaceState(null, '', '?' + params.toString());
  show('lobby');
  $('join-error').textContent = `Cannot join: ${why}`;
  begin();
}

// ---- The lobby -----------------------------------------------------------------

function showLevels(levels) {
  const rows = $('levels').tBodies[0];
  rows.replaceChildren();
  const select = $('level');
  const chosen = select.value || params.get('level') || '';
  select.replaceChildren();
  for (const l of levels) {
    const tr = rows.insertRow();
    tr.insertCell().textContent = l.name;
    tr.insertCell().textContent = `${l.width}×${l.height}`;
    tr.insertCell().textContent = l.players;
    const a = document.createElement('a');
    a.href = '?watch=' + encodeURIComponent(l.name);
    a.textContent = 'watch';
    tr.insertCell().append(a);
    const option = new Option(l.name, l.name);
    select.append(option);
  }
  if (levels.some((l) => l.name === chosen)) select.value = chosen;
}

$('join-form').addEventListener('submit', (ev) => {
  ev.preventDefault();
  const name = $('name').value.trim();
  const level = $('level').value;
  if (!name || !level) return;
  // The address carries the choice, so a reload (or a reconnection) joins again.
  location.search = '?' + new URLSearchParams({ level, name }).toString();
});

// ---- A level on show -----------------------------------------------------------

function startLevel(r, players) {
  clearInterval(levelsTimer);
  game = { name: r.level, width: r.width, height: r.height, rows: r.rows || [], players: new Map(), me: -1 };
  resetPlayers(players);
  $('title').textContent = r.level;
  $('leave').hidden = mode() !== 'play';
  show('play');
}

// The players a reply lists; those known already keep their colours.
function resetPlayers(players) {
  const before = game.players;
  game.players = new Map();
  for (const p of players) {
    const known = before.get(p.id);
    game.players.set(p.id, {
      id: p.id, name: p.name, x: p.x, y: p.y, away: p.away === true, paint: known ? known.paint : colour(p.id),
    });
  }
}

// A player's colour comes from the id it was first seen with, and stays
// when it comes back under another.
function colour(id) { return palette[((id % palette.length) + palette.length) % palette.length]; }
function letter(p) { return p.id === game.me ? '@' : (p.name || '?').slice(0, 1).toUpperCase(); }

function draw() {
  if (!game) return;
  const canvas = $('canvas');
  const box = canvas.parentElement.getBoundingClientRect();
  const cell = Math.max(4, Math.floor(Math.min(box.width / game.width, (box.height || box.width) / game.height)));
  const ratio = window.devicePixelRatio || 1;
  canvas.style.width = `${cell * game.width}px`;
  canvas.style.height = `${cell * game.height}px`;
  canvas.width = Math.round(cell * game.width * ratio);
  canvas.height = Math.round(cell * game.height * ratio);
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  const fill = { '#': '#4b5263', ' ': '#e8e4d8', S: '#a7d49b', E: '#f7b32b' };
  for (let y = 0; y < game.height; ++y) {
    const row = game.rows[y] || '';
    for (let x = 0; x < game.width; ++x) {
      g.fillStyle = fill[row[x]] || fill[' '];
      g.fillRect(x * cell, y * cell, cell, cell);
    }
  }
  // Players on one cell are drawn side by side.
  const byCell = new Map();
  for (const p of game.players.values()) {
    const key = `${p.x},${p.y}`;
    if (!byCell.has(key)) byCell.set(key, []);
    byCell.get(key).push(p);
  }
  g.textAlign = 'center';
  g.textBaseline = 'middle';
  for (const group of byCell.values()) {
    const r = cell / (group.length > 1 ? 3.2 : 2.4);
    group.forEach((p, i) => {
      const shift = group.length > 1 ? (i - (group.length - 1) / 2) * (cell / group.length) * 0.7 : 0;
      const cx = p.x * cell + cell / 2 + shift, cy = p.y * cell + cell / 2;
      g.globalAlpha = p.away ? 0.4 : 1;
      g.beginPath();
      g.arc(cx, cy, r, 0, Math.PI * 2);
      g.fillStyle = p.paint;
      g.fill();
      if (p.id === game.me) {
        g.lineWidth = Math.max(2, cell / 12);
        g.strokeStyle = '#000';
        g.stroke();
      }
      g.fillStyle = '#000';
      g.font = `bold ${Math.round(r * 1.2)}px system-ui, sans-serif`;
      g.fillText(letter(p), cx, cy + 1);
      g.globalAlpha = 1;
    });
  }
  drawLegend();
}

function drawLegend() {
  const list = $('legend');
  list.replaceChildren();
  const players = [...game.players.values()].sort((a, b) => (a.id === game.me ? -1 : b.id === game.me ? 1 : a.id - b.id));
  for (const p of players) {
    const li = document.createElement('li');
    li.dataset.id = p.id;
    li.dataset.x = p.x;
    li.dataset.y = p.y;
    if (p.away) li.classList.add('away');
    const mark = document.createElement('span');
    mark.className = 'mark';
    mark.style.background = p.paint;
    mark.textContent = letter(p);
    const label = document.createElement('span');
    label.className = 'who' + (p.id === game.me ? ' you' : '');
    label.textContent = p.id === game.me ? `${p.name} (you)` : p.name;
    li.append(mark, label);
    if (p.away) {
      const away = document.createElement('span');
      away.className = 'away-mark';
      away.textContent = 'away';
      li.append(away);
    }
    list.append(li);
  }
  if (!players.length) {
    const li = document.createElement('li');
    li.textContent = 'nobody is playing yet';
    list.append(li);
  }
}

function log(text) {
  const li = document.createElement('li');
  li.textContent = text;
  const list = $('log');
  list.prepend(li);
  while (list.children.length > 40) list.lastChild.remove();
}

let bannerTimer = null;
function banner(text) {
  const b = $('banner');
  b.textContent = text;
  b.hidden = false;
  clearTimeout(bannerTimer);
  bannerTimer = setTimeout(() => { b.hidden = true; }, 2500);
}

function show(section) {
  $('lobby').hidden = section !== 'lobby';
  $('play').hidden = section !== 'play';
  if (section === 'play') requestAnimationFrame(draw);
}

// ---- Moving --------------------------------------------------------------------

function move(dir) {
  if (mode() !== 'play' || !game || !seated || moving >= 4) return;
  if (send('move', 'POST move\n' + body({ dir }))) ++moving;
}

const keys = {
  ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right',
  w: 'up', s: 'down', a: 'left', d: 'right', W: 'up', S: 'down', A: 'left', D: 'right',
};
document.addEventListener('keydown', (e) => {
  if (e.target instanceof HTMLInputElement || e.ctrlKey || e.metaKey || e.altKey) return;
  const dir = keys[e.key];
  if (!dir) return;
  e.preventDefault();
  move(dir);
});

for (const b of document.querySelectorAll('#pad button')) {
  b.addEventListener('pointerdown', (e) => { e.preventDefault(); move(b.dataset.dir); });
}

let touch = null;
const board = document.querySelector('.board');
board.addEventListener('touchstart', (e) => {
  const t = e.changedTouches[0];
  touch = { x: t.clientX, y: t.clientY };
}, { passive: true });
board.addEventListener('touchend', (e) => {
  if (!touch) return;
  const t = e.changedTouches[0];
  const dx = t.clientX - touch.x, dy = t.clientY - touch.y;
  touch = null;
  if (Math.max(Math.abs(dx), Math.abs(dy)) < 24) return;
  move(Math.abs(dx) > Math.abs(dy) ? (dx > 0 ? 'right' : 'left') : (dy > 0 ? 'down' : 'up'));
}, { passive: true });

window.addEventListener('resize', draw);
$('leave').addEventListener('click', leave);

// ---- Start ---------------------------------------------------------------------

function startWatching() {
  document.body.classList.add('watching');
  $('join-here').hidden = false;
  const level = params.get('watch');
  const page = '/?level=' + encodeURIComponent(level);
  $('qr').src = '/qr.svg?for=' + encodeURIComponent(page);
  fetch('/origin').then((r) => r.text()).then((origin) => {
    $('join-url').textContent = origin.trim() + page;
  }).catch(() => { $('join-url').textContent = location.origin + page; });
}

if (mode() === 'watch') startWatching();
if (mode() === 'lobby') {
  show('lobby');
  if (params.get('name')) $('name').value = params.get('name');
}
connect();
