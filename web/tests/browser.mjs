// The web front's page in headless Chromium: two players see each other
// move, a watcher sees the moves and a win, a page taken offline or reloaded
// takes its seat back and the others see it away and back, a page away past
// the seat's grace joins anew saying so, a page whose connection drops says so
// and takes its seat back, a copy of a tab takes the seat over and the first
// page says so, the leave button frees the seat, and every page's screenshot
// shows something.
//
//   node browser.mjs BIN_DIR [SCREENSHOT_DIR]
//
// Starts a labyrinth game server and the web front on loopback (stopped by
// their ids at the end) and prints one line per check. With SCREENSHOT_DIR the
// phone's and the big screen's screenshots are kept there.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const bin = path.resolve(process.argv[2] || 'build/bin');
const keep = process.argv[3] ? path.resolve(process.argv[3]) : null;
const www = path.resolve(here, '..', 'www');
const wait = 10000;  // every wait of the test, in milliseconds
const processes = new Set();
const outputs = [];  // every program's output, looked through for sanitizer reports at the end
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'pyro-web-'));

function fail(why) {
  throw new Error(why);
}

// Starts a program and waits for a line of its output matching pattern; the match.
function start(argv, pattern) {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
    processes.add(child);
    let out = '';
    const record = { name: path.basename(argv[0]), text: '' };
    outputs.push(record);
    const timer = setTimeout(() => reject(new Error(`${path.basename(argv[0])} did not start: ${out}`)), wait);
    const look = (chunk) => {
      out += chunk;
      record.text += chunk;
      const m = out.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve({ child, match: m });
      }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.on('exit', () => {
      processes.delete(child);
      clearTimeout(timer);
      reject(new Error(`${path.basename(argv[0])} ended: ${out}`));
    });
  });
}

function stop(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
    setTimeout(() => child.kill('SIGKILL'), wait).unref();
  });
}

async function startGame(maps, extra = []) {
  // A port pair of its own: tried in a range until one is free.
  for (let tries = 0; tries < 20; ++tries) {
    const port = 31700 + Math.floor(Math.random() * 400) * 2;
    try {
      const g = await start([path.join(bin, 'pyrolabyrinth-game'), '--port', String(port), '--maps', maps, ...extra],
        /listening on port \d+/);
      return { child: g.child, port };
    } catch { /* taken: another */ }
  }
  fail('no port for the game server');
}

async function startWeb(gamePort, httpPort = 0) {
  const w = await start([path.join(bin, 'pyrolabyrinth-web'), '--game', `127.0.0.1:${gamePort}`, '--http',
    String(httpPort), '--bind', '127.0.0.1', '--www', www, '--public-url', 'http://192.0.2.10:8080',
    // A page that goes silent is let go within 3 s (its seat kept).
    '--idle-timeout', '3'],
  /listening on http:\/\/127\.0\.0\.1:(\d+)\//);
  return { child: w.child, port: Number(w.match[1]) };
}

// The legend's entry for a player by name: its cell, or null.
async function cellOf(page, name) {
  return page.evaluate((n) => {
    for (const li of document.querySelectorAll('#legend li')) {
      const who = li.querySelector('.who');
      if (who && who.textContent.replace(' (you)', '') === n) return `${li.dataset.x},${li.dataset.y}`;
    }
    return null;
  }, name);
}

async function until(page, what, check, ...args) {
  try {
    await page.waitForFunction(check, { timeout: wait, polling: 50 }, ...args);
  } catch {
    fail(`${what}: not seen within ${wait} ms`);
  }
}

// The legend's mark (letter) of a player by name, or null.
async function markOf(page, name) {
  return page.evaluate((n) => {
    for (const li of document.querySelectorAll('#legend li')) {
      const who = li.querySelector('.who');
      if (who && who.textContent.replace(' (you)', '') === n) return li.querySelector('.mark').textContent;
    }
    return null;
  }, name);
}

// Whether the legend shows the player by name as away.
async function isAway(page, name) {
  return page.evaluate((n) => [...document.querySelectorAll('#legend li.away .who')]
    .some((who) => who.textContent.replace(' (you)', '') === n), name);
}

// Records every line the page's log gets from now on, in window.seenLog.
async function recordLog(page) {
  await page.evaluate(() => {
    if (window.seenLogObserver) window.seenLogObserver.disconnect();
    window.seenLog = [];
    window.seenLogObserver = new MutationObserver((changes) => {
      for (const c of changes) for (const n of c.addedNodes) window.seenLog.push(n.textContent);
    });
    window.seenLogObserver.observe(document.querySelector('#log'), { childList: true });
  });
}

async function seenLog(page) {
  return page.evaluate(() => window.seenLog);
}

// The page's log lines about name, from what recordLog kept.
async function seenOf(page, name) {
  return (await seenLog(page)).filter((line) => line.startsWith(name + ' '));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function ok(what) {
  console.log(`ok: ${what}`);
}

// Checks that a screenshot is not blank: decoded in the browser, it has
// several colours that each cover a fair share of it.
async function checkScreenshot(browser, png, what) {
  const page = await browser.newPage();
  const colours = await page.evaluate(async (data) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + data;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    const counts = new Map();
    for (let i = 0; i < px.length; i += 4 * 7) {
      const key = (px[i] >> 4) * 256 + (px[i + 1] >> 4) * 16 + (px[i + 2] >> 4);
      counts.set(key, (counts.get(key) || 0) + 1);
    }
    const total = px.length / (4 * 7);
    return [...counts.values()].filter((n) => n > total / 500).length;
  }, png.toString('base64'));
  await page.close();
  if (colours < 4) fail(`${what}: the screenshot looks blank (${colours} colours)`);
  ok(`${what}: screenshot with ${colours} colours`);
}

async function main() {
  const maps = path.join(scratch, 'maps');
  fs.mkdirSync(maps);
  fs.writeFileSync(path.join(maps, 'box'), '#######\n#S    #\n# ### #\n#    E#\n#######\n');
  fs.writeFileSync(path.join(maps, 'line'), 'S E\n');
  const game = await startGame(maps);
  let web = await startWeb(game.port);
  const base = `http://127.0.0.1:${web.port}`;

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
    userDataDir: fs.mkdtempSync(path.join(scratch, 'profile-')),
  });
  try {
    // The lobby lists the levels and asks for a name.
    const lobby = await browser.newPage();
    await lobby.goto(base + '/', { waitUntil: 'load' });
    await until(lobby, 'the lobby lists the levels',
      () => document.querySelectorAll('#levels tbody tr').length === 2);
    ok('the lobby lists the levels and their players');

    // Two players, a desktop and a phone.
    const ann = await browser.newPage();
    await ann.setViewport({ width: 1200, height: 800 });
    await ann.goto(base + '/?level=box&name=ann', { waitUntil: 'load' });
    await until(ann, 'ann joins', () => document.querySelector('#legend .you') !== null);
    const bob = await browser.newPage();
    await bob.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
    await bob.goto(base + '/?level=box&name=bob', { waitUntil: 'load' });
    await until(bob, 'bob sees ann', () => document.querySelectorAll('#legend li[data-id]').length === 2);
    await until(ann, 'ann sees bob join', () => document.querySelectorAll('#legend li[data-id]').length === 2);
    ok('two pages join one level and see each other');

    await ann.bringToFront();
    await ann.keyboard.press('ArrowRight');
    await until(bob, 'bob sees ann move', (n) => {
      for (const li of document.querySelectorAll('#legend li')) {
        if (li.textContent.endsWith(n) && li.dataset.x === '2') return true;
      }
      return false;
    }, 'ann');
    await bob.bringToFront();
    await bob.keyboard.press('d');
    await until(ann, 'ann sees bob move', () => [...document.querySelectorAll('#legend li')]
      .some((li) => li.textContent.endsWith('bob') && li.dataset.x === '2'));
    await bob.tap('#pad [data-dir=right]');
    await until(ann, 'ann sees bob move by the on-screen button', () => [...document.querySelectorAll('#legend li')]
      .some((li) => li.textContent.endsWith('bob') && li.dataset.x === '3'));
    // A swipe to the left on the board.
    const board = await (await bob.$('#canvas')).boundingBox();
    const y = board.y + board.height / 2;
    await bob.touchscreen.touchStart(board.x + board.width * 0.7, y);
    await bob.touchscreen.touchMove(board.x + board.width * 0.5, y);
    await bob.touchscreen.touchEnd();
    await until(ann, 'ann sees bob move by a swipe', () => [...document.querySelectorAll('#legend li')]
      .some((li) => li.textContent.endsWith('bob') && li.dataset.x === '2'));
    ok('each sees the other move (arrow key, WASD, on-screen button, swipe)');

    // A watcher on the big screen sees a move and a win.
    const watch = await browser.newPage();
    await watch.setViewport({ width: 1920, height: 1080 });
    await watch.goto(base + '/?watch=line', { waitUntil: 'load' });
    await until(watch, 'the watcher sees the level', () => document.querySelector('#title').textContent === 'line');
    await until(watch, 'the join address and QR code', () => {
      const img = document.querySelector('#qr');
      return img.complete && img.naturalWidth > 0 &&
        document.querySelector('#join-url').textContent === 'http://192.0.2.10:8080/?level=line';
    });
    const carl = await browser.newPage();
    await carl.goto(base + '/?level=line&name=carl', { waitUntil: 'load' });
    await until(watch, 'the watcher sees carl join', () => [...document.querySelectorAll('#legend li')]
      .some((li) => li.textContent.endsWith('carl') && li.dataset.x === '0'));
    await carl.bringToFront();
    await carl.keyboard.press('ArrowRight');
    await until(watch, 'the watcher sees carl move', () => [...document.querySelectorAll('#legend li')]
      .some((li) => li.textContent.endsWith('carl') && li.dataset.x === '1'));
    await carl.keyboard.press('ArrowRight');
    await until(watch, 'the watcher sees carl win', () => [...document.querySelectorAll('#log li')]
      .some((li) => li.textContent.startsWith('carl won in 2 moves')));
    await until(carl, 'carl sees his win', () => [...document.querySelectorAll('#log li')]
      .some((li) => li.textContent.startsWith('You won')));
    ok('a watcher sees the moves and a win, with the join address and its QR code');

    // The big screen of the players' level.
    const screen = await browser.newPage();
    await screen.setViewport({ width: 1920, height: 1080 });
    await screen.goto(base + '/?watch=box', { waitUntil: 'load' });
    await until(screen, 'the big screen shows both players', () =>
      document.querySelectorAll('#legend li[data-id]').length === 2 && document.querySelector('#qr').complete);

    const shots = [['lobby', lobby], ['desktop player', ann], ['phone player', bob], ['watcher', watch],
      ['big screen', screen]];
    for (const [what, page] of shots) {
      await page.bringToFront();
      const png = await page.screenshot({ type: 'png' });
      await checkScreenshot(browser, png, what);
      if (keep && what === 'phone player') fs.writeFileSync(path.join(keep, 'web-phone.png'), png);
      if (keep && what === 'big screen') fs.writeFileSync(path.join(keep, 'web-watch.png'), png);
    }

    // Ann's phone loses its network for 5 s: she keeps her seat, on her
    // cell, and bob sees her away, then back, never leave or join.
    const annCell = await cellOf(ann, 'ann');
    const annMark = await markOf(bob, 'ann');
    if (annCell !== await cellOf(bob, 'ann')) fail(`ann is at ${annCell} on her page, elsewhere on bob's`);
    await recordLog(bob);
    await ann.setOfflineMode(true);
    await until(bob, 'bob sees ann away', () => [...document.querySelectorAll('#legend li.away')]
      .some((li) => li.textContent.includes('ann')));
    await sleep(5000);
    await ann.setOfflineMode(false);
    await until(ann, 'ann takes her seat back', () => document.querySelector('#status').classList.contains('ok') &&
      [...document.querySelectorAll('#log li')].some((li) => li.textContent === 'you are back on box'));
    await until(bob, 'bob sees ann back', () => [...document.querySelectorAll('#log li')]
      .some((li) => li.textContent === 'ann is back'));
    const checkSeat = async (what) => {
      for (const [page, whose] of [[ann, 'her own'], [bob, "bob's"]]) {
        const cell = await cellOf(page, 'ann');
        if (cell !== annCell) fail(`${what}: ann is at ${cell} on ${whose} page, not ${annCell}`);
        if (await isAway(page, 'ann')) fail(`${what}: ann still shows away on ${whose} page`);
      }
      if (await markOf(ann, 'ann') !== '@') fail(`${what}: ann is not @ on her page`);
      if (await markOf(bob, 'ann') !== annMark) fail(`${what}: ann's letter changed on bob's page`);
      const seen = await seenOf(bob, 'ann');
      if (seen.join('|') !== 'ann is away|ann is back') fail(`${what}: bob saw ${JSON.stringify(seen)}`);
    };
    await checkSeat('offline for 5 s');
    ok('a page offline for 5 s sits on its cell with its letter again; the other saw it away and back');

    // A reload takes the seat back too.
    await recordLog(bob);
    await ann.reload({ waitUntil: 'load' });
    await until(ann, 'ann takes her seat back after a reload', () =>
      [...document.querySelectorAll('#log li')].some((li) => li.textContent === 'you are back on box'));
    await until(bob, 'bob sees ann back after the reload', () => [...document.querySelectorAll('#log li')]
      .some((li) => li.textContent === 'ann is back'));
    await checkSeat('reloaded');
    ok('a reloaded page takes its seat back');

    // Past the seat's grace (4 s on a game server of its own) the seat is
    // gone: the other saw it leave, and the page joins anew, saying so.
    const shortGame = await startGame(maps, ['--seat-grace', '4']);
    const shortWeb = await startWeb(shortGame.port);
    const shortBase = `http://127.0.0.1:${shortWeb.port}`;
    const dan = await browser.newPage();
    await dan.goto(shortBase + '/?level=box&name=dan', { waitUntil: 'load' });
    await until(dan, 'dan joins', () => document.querySelector('#legend .you') !== null);
    await dan.bringToFront();
    await dan.keyboard.press('ArrowRight');
    const eve = await browser.newPage();
    await eve.goto(shortBase + '/?level=box&name=eve', { waitUntil: 'load' });
    await until(eve, 'eve sees dan moved', () => [...document.querySelectorAll('#legend li')]
      .some((li) => li.textContent.endsWith('dan') && li.dataset.x === '2'));
    await recordLog(eve);
    await dan.setOfflineMode(true);
    await until(eve, 'eve sees dan away', () => [...document.querySelectorAll('#legend li.away')]
      .some((li) => li.textContent.includes('dan')));
    // A big screen opened meanwhile shows him away too.
    const big = await browser.newPage();
    await big.goto(shortBase + '/?watch=box', { waitUntil: 'load' });
    await until(big, 'the big screen shows dan away', () => [...document.querySelectorAll('#legend li.away')]
      .some((li) => li.textContent.includes('dan')));
    await until(big, 'the big screen sees dan leave', () => document.querySelectorAll('#legend li[data-id]').length === 1);
    await big.close();
    await until(eve, 'eve sees dan leave once the grace is over', () => [...document.querySelectorAll('#log li')]
      .some((li) => li.textContent === 'dan left'));
    await dan.setOfflineMode(false);
    await until(dan, 'dan joins anew, saying why', () => {
      const n = document.querySelector('#notice');
      return !n.hidden && n.textContent === 'Your seat was not kept (seat expired): you joined anew.' &&
        document.querySelector('#legend .you') !== null;
    });
    await until(eve, 'eve sees dan join anew', () => [...document.querySelectorAll('#log li')]
      .some((li) => li.textContent === 'dan joined'));
    if (await cellOf(dan, 'dan') !== '1,1') fail(`dan joined anew at ${await cellOf(dan, 'dan')}, not a start cell`);
    const danSeen = await seenOf(eve, 'dan');
    if (danSeen.join('|') !== 'dan is away|dan left|dan joined') fail(`eve saw ${JSON.stringify(danSeen)}`);
    await dan.bringToFront();
    const expiredShot = await dan.screenshot({ type: 'png' });
    await checkScreenshot(browser, expiredShot, 'page whose seat was not kept');
    await dan.close();
    await eve.close();
    await stop(shortWeb.child);
    await stop(shortGame.child);
    ok('past the grace the seat is gone: the other saw it leave, the page joins anew saying so');

    // The connection drops: the page says so, and takes its seat back when it comes back.
    await recordLog(bob);
    await stop(web.child);
    await until(ann, 'ann is told the connection is lost', () => {
      const s = document.querySelector('#status');
      return s.classList.contains('lost') && s.textContent.startsWith('Connection lost');
    });
    ok('a page whose connection drops says so');
    await ann.bringToFront();
    const lostShot = await ann.screenshot({ type: 'png' });
    await checkScreenshot(browser, lostShot, 'page without its connection');
    web = await startWeb(game.port, web.port);
    await until(ann, 'ann takes her seat back', () => document.querySelector('#status').classList.contains('ok') &&
      [...document.querySelectorAll('#log li')].some((li) => li.textContent === 'you are back on box'));
    await until(bob, 'bob sees ann back', () => [...document.querySelectorAll('#log li')]
      .some((li) => li.textContent === 'ann is back'));
    if (await cellOf(ann, 'ann') !== annCell) fail(`ann came back at ${await cellOf(ann, 'ann')}, not ${annCell}`);
    ok('it takes its seat back when the connection comes back');

    // A copy of ann's tab (its sessionStorage with it) takes her seat over,
    // bob seeing her back; her first page, told at its next move, says so.
    const seat = await ann.evaluate(() => sessionStorage.getItem('pyrolabyrinth.seat'));
    const copy = await browser.newPage();
    await copy.evaluateOnNewDocument((kept) => {
      if (location.search.includes('level=')) sessionStorage.setItem('pyrolabyrinth.seat', kept);
    }, seat);
    await recordLog(bob);
    await copy.goto(base + '/?level=box&name=ann', { waitUntil: 'load' });
    await until(copy, 'the copy takes the seat', () => [...document.querySelectorAll('#log li')]
      .some((li) => li.textContent === 'you are back on box'));
    if (await cellOf(copy, 'ann') !== annCell) fail(`the copy is at ${await cellOf(copy, 'ann')}, not ${annCell}`);
    await ann.bringToFront();
    await ann.keyboard.press('ArrowUp');
    await until(ann, 'ann is told her seat plays elsewhere', () =>
      document.querySelector('#notice').textContent === 'Your seat is played from another page now.');
    await until(bob, 'bob sees ann back', () => [...document.querySelectorAll('#log li')]
      .some((li) => li.textContent === 'ann is back'));
    await ann.close();
    ok('a copy of the tab takes the seat over, and the first page says so');

    // The leave button frees the seat at once: bob sees ann leave, and her
    // page goes to the lobby with her name and no seat kept.
    await recordLog(bob);
    await copy.bringToFront();
    await copy.click('#leave');
    await until(bob, 'bob sees ann leave', () => [...document.querySelectorAll('#log li')]
      .some((li) => li.textContent === 'ann left'));
    await until(copy, 'ann is in the lobby', () => !document.querySelector('#lobby').hidden &&
      document.querySelector('#name').value === 'ann');
    if (await copy.evaluate(() => sessionStorage.length) !== 0) fail('the page still keeps a seat after leaving');
    const leftSeen = await seenOf(bob, 'ann');
    if (leftSeen.join('|') !== 'ann left') fail(`bob saw ${JSON.stringify(leftSeen)}`);
    ok('the leave button frees the seat at once');
  } finally {
    await browser.close();
  }
}

let status = 0;
try {
  await main();
  for (const child of [...processes]) await stop(child);
  for (const o of outputs) {
    if (/Sanitizer|runtime error:/.test(o.text)) fail(`${o.name} reported:\n${o.text}`);
  }
  console.log('all browser checks passed');
} catch (e) {
  console.error(`FAILED: ${e.message}`);
  status = 1;
} finally {
  for (const child of [...processes]) await stop(child);
  fs.rmSync(scratch, { recursive: true, force: true });
}
process.exit(status);
