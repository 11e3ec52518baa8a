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

// ---- Connection ---------------------------------------------------------------

function setStatus(text, kind) {
  const s = $('status');
  s.textContent = text;
  s.className = 'status ' + kind;
}

function connect() {
  ws = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ws');
  ws.onopen = () => {
    retryDelay = 500;
    pending = [];
    early = [];
    moving = 0;
    setStatus('connected', 'ok');
    begin();
  };
  ws.onmessage = (e) => receive(String(e.data));
  ws.onclose = (e) => {
    clearInterval(levelsTimer);
    const why = e.reason ? ` (${e.reason})` : '';
    setStatus(`Connection lost${why}: reconnecting…`, 'lost');
    setTimeout(connect, retryDelay);
    retryDelay = Math.min(retryDelay * 2, 4000);
  };
}

function send(kind, text) {
  if (!ws || ws.readyState !== WebSocket.OPEN) return false;
  pending.push(kind);
  ws.send(text);
  return true;
}

function receive(text) {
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
    send('join', 'POST join\n' + body({ level: params.get('level'), name: params.get('name') }));
  } else if (m === 'watch') {
    send('watch', 'POST watch\n' + body({ level: params.get('watch') }));
  } else {
    send('levels', 'GET levels');
    levelsTimer = setInterval(() => send('levels', 'GET levels'), 3000);
  }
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
  if (kind === 'join') {
    if (r.code !== 200) return refused(r.error || 'refused');
    startLevel(r, r.players || []);
    game.me = r.id;
    game.players.set(r.id, { id: r.id, name: params.get('name'), x: r.x, y: r.y });
    log(`you joined ${r.level}`);
    applyEarly();
    return draw();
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
    }
  }
}

function onEvent(what, e) {
  if (pending[0] === 'join' || pending[0] === 'watch') {
    early.push([what, e]);
    return;
  }
  if (!game || e.level !== game.name) return;
  const p = game.players.get(e.id);
  if (what === 'joined') {
    game.players.set(e.id, { id: e.id, name: e.name, x: e.x, y: e.y });
    log(`${e.name} joined`);
  } else if (what === 'moved' && p) {
    p.x = e.x;
    p.y = e.y;
  } else if (what === 'left') {
    game.players.delete(e.id);
    log(`${e.name} left`);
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
  for (const p of players) game.players.set(p.id, { id: p.id, name: p.name, x: p.x, y: p.y });
  $('title').textContent = r.level;
  show('play');
}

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
      g.beginPath();
      g.arc(cx, cy, r, 0, Math.PI * 2);
      g.fillStyle = colour(p.id);
      g.fill();
      if (p.id === game.me) {
        g.lineWidth = Math.max(2, cell / 12);
        g.strokeStyle = '#000';
        g.stroke();
      }
      g.fillStyle = '#000';
      g.font = `bold ${Math.round(r * 1.2)}px system-ui, sans-serif`;
      g.fillText(letter(p), cx, cy + 1);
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
    const mark = document.createElement('span');
    mark.className = 'mark';
    mark.style.background = colour(p.id);
    mark.textContent = letter(p);
    const label = document.createElement('span');
    label.className = 'who' + (p.id === game.me ? ' you' : '');
    label.textContent = p.id === game.me ? `${p.name} (you)` : p.name;
    li.append(mark, label);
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
  if (mode() !== 'play' || !game || game.me < 0 || moving >= 4) return;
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
