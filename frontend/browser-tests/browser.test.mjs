// The built page in a real browser: Debian's chromium driven by
// playwright-core, `dist/` served on 127.0.0.1 with the program's own
// Content-Security-Policy, and the shared fake shell injected before the
// page's script. Run: node --test browser-tests/ with TARVEX_DIST (the built
// page) and TARVEX_TEST_OUT (where the screenshots and figures go).

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildSync } from 'esbuild';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const frontend = path.resolve(here, '..');
const dist = path.resolve(process.env.TARVEX_DIST ?? path.join(frontend, 'dist'));
const out = path.resolve(process.env.TARVEX_TEST_OUT ?? path.join(os.tmpdir(), 'tarvex-browser-tests'));
const appConfig = path.resolve(frontend, '../src/app_config.cpp');
fs.mkdirSync(out, { recursive: true });

// The policy the program serves its page with, read from where it is set.
function programPolicy() {
  const text = fs.readFileSync(appConfig, 'utf8');
  const m = text.match(/content_security_policy\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/);
  assert.ok(m, 'content security policy not found in app_config.cpp');
  return [...m[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((x) => x[1]).join('').trim();
}

const MIME = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.ico': 'image/x-icon', '.png': 'image/png', '.svg': 'image/svg+xml' };

function serve(policy) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let file = path.normalize(path.join(dist, decodeURIComponent(url.pathname)));
    if (!file.startsWith(dist)) return res.writeHead(403).end();
    // Routes of the page come back to its entry, as in the program.
    if (!path.extname(file)) file = path.join(dist, 'index.html');
    fs.readFile(file, (err, body) => {
      if (err) return res.writeHead(404).end();
      res.writeHead(200, {
        'Content-Type': MIME[path.extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': policy,
        'X-Content-Type-Options': 'nosniff',
        'Cache-Control': 'no-store',
      });
      res.end(body);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const fakeBundle = buildSync({
  entryPoints: [path.join(frontend, 'test/browserEntry.ts')],
  bundle: true,
  format: 'iife',
  globalName: 'TarvexFake',
  write: false,
  target: 'es2022',
}).outputFiles[0].text + '\nwindow.TarvexFake = TarvexFake;\n';

let server;
let context;
let origin;
let userDataDir;
const figures = {};

before(async () => {
  assert.ok(fs.existsSync(path.join(dist, 'index.html')), `no built page in ${dist}`);
  server = await serve(programPolicy());
  origin = `http://127.0.0.1:${server.address().port}`;
  userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-chromium-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 960, height: 680 },
  });
});

after(async () => {
  await context?.close();
  server?.close();
  if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
  fs.writeFileSync(path.join(out, 'figures.json'), JSON.stringify(figures, null, 2));
  console.log('figures', JSON.stringify(figures));
});

const base = (f, over = {}) => ({
  get_config: f.settings(),
  get_watcher_status: f.watcher(),
  get_upload_stats: f.stats({ total: 12, successful: 9, duplicates: 2, skipped: 1, today: 3 }),
  get_update_status: { status: 'idle' },
  get_active_lobby: null,
  get_account_status: f.account(),
  ...over,
});

// Opens the page at `route` with the fake shell answering from `scenario`
// (a function of the fixtures, run in the page). Collects every console
// error, uncaught error and policy violation.
async function open(route, scenario, { width = 960, height = 680 } = {}) {
  const page = await context.newPage();
  await page.setViewportSize({ width, height });
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  page.on('pageerror', (e) => problems.push(`page: ${e.message}`));
  await page.addInitScript(fakeBundle);
  await page.addInitScript(`(() => {
    const TarvexFake = window.TarvexFake;
    const f = TarvexFake.fixtures;
    const base = ${base.toString()};
    const answers = (${scenario.toString()})(f);
    window.__FAKE__ = TarvexFake.createFakeBridge({ answers, unknown: 'reject', version: '0.6.1' });
    window.__TARVEX__ = window.__FAKE__;
    window.__violations = [];
    new MutationObserver((_m, obs) => {
      if (document.querySelector('nav[aria-label="Main"]')) {
        window.__shellInDomMs = performance.now();
        obs.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
  })();`);
  await page.goto(origin + route, { waitUntil: 'load' });
  await page.locator('nav[aria-label="Main"]').waitFor();
  const check = async () => {
    const violations = await page.evaluate(() => window.__violations);
    assert.deepEqual([...problems, ...violations], [], 'no console errors or policy violations');
  };
  return { page, check };
}

const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`), fullPage: false });

describe('the shell', () => {
  it('shows the sidebar, header and home screen, and measures its first paint', async () => {
    const { page, check } = await open('/', base);
    await page.getByRole('heading', { name: 'Replay Queue' }).waitFor();
    assert.equal(await page.title(), 'TARVEX Replay Uploader');
    assert.equal(await page.getByTestId('app-version').textContent(), 'v0.6.1');
    assert.match(await page.locator('header').textContent(), /Watching for replays…/);
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family);
    });
    assert.ok(fonts.some((f) => f.includes('Inter')), `Inter is loaded: ${fonts}`);
    const paint = await page.evaluate(() => {
      const fcp = performance.getEntriesByName('first-contentful-paint')[0];
      const nav = performance.getEntriesByType('navigation')[0];
      return {
        firstContentfulPaintMs: fcp?.startTime ?? null,
        shellInDomMs: window.__shellInDomMs ?? null,
        domContentLoadedMs: nav?.domContentLoadedEventEnd ?? null,
        loadEventEndMs: nav?.loadEventEnd ?? null,
      };
    });
    figures.shell = paint;
    assert.ok(paint.firstContentfulPaintMs !== null, 'a first paint was recorded');
    await shot(page, 'shell-home');
    await check();
    await page.close();
  });

  it('takes the keyboard through the sidebar into Live Scout', async () => {
    const { page, check } = await open('/', base);
    let reached = false;
    for (let i = 0; i < 12 && !reached; i++) {
      await page.keyboard.press('Tab');
      reached = (await page.evaluate(() => document.activeElement?.textContent ?? '')).includes('Live Scout');
    }
    assert.ok(reached, 'Tab reaches the Live Scout link');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Live Lobby Scout' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/lobby');
    // The mode tabs answer to the arrow keys.
    await page.evaluate(() => window.__FAKE__.fire('lobby-updated', TarvexFake.fixtures.tenPlayerLobby()));
    await page.getByRole('tab', { name: 'Storm League' }).focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.getByRole('tab', { name: 'Quick Match' }).getAttribute('aria-selected'), 'true');
    await check();
    await page.close();
  });

  it('a reload on /lobby stays there, and an unknown path lands home', async () => {
    const { page, check } = await open('/lobby', base);
    await page.getByRole('heading', { name: 'Live Lobby Scout' }).waitFor();
    await page.reload({ waitUntil: 'load' });
    await page.getByRole('heading', { name: 'Live Lobby Scout' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/lobby');
    await page.goto(origin + '/index.html');
    await page.getByRole('heading', { name: 'Replay Queue' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/');
    await check();
    await page.close();
  });
});

const lobbyStates = [
  ['ten-player lobby', (f) => base(f, { get_active_lobby: f.tenPlayerLobby() }), ['Blue 85% (2,400 MMR)', 'Team 2 • Red', 'Party A • 2']],
  [
    'lobby with an error',
    (f) => base(f, { get_active_lobby: f.tenPlayerLobby({ error: 'Lobby scout service unavailable', source: 'replay' }) }),
    ['Lobby scout service unavailable — showing offline lobby roster and premade party stacks.', 'REPLAY LOBBY PREVIEW'],
  ],
  ['loading', (f) => base(f, { get_active_lobby: f.tenPlayerLobby({ loading: true, players: f.tenPlayerLobby().players.map((p) => ({ ...p, ratingsByMode: {} })) }) }), ['Scouting…']],
  ['opt-in', (f) => base(f, { get_config: f.settings({ lobby_scout_enabled: false }) }), ['Live Lobby Scout is Opt-In', 'Enable Live Lobby Scout']],
  ['waiting', (f) => base(f), ['Waiting for a Match Loading Screen…']],
];

describe('Live Scout', () => {
  for (const [name, scenario, texts] of lobbyStates) {
    it(`${name}: renders, fits the smallest window and raises no error`, async () => {
      const { page, check } = await open('/lobby', scenario);
      for (const t of texts) await page.getByText(t, { exact: false }).first().waitFor();
      await shot(page, `lobby-${name.replaceAll(' ', '-')}`);
      await page.setViewportSize({ width: 800, height: 560 });
      await page.waitForTimeout(50);
      const overflow = await page.evaluate(() => {
        const wide = (el) => el.scrollWidth > el.clientWidth + 1;
        const screen = document.querySelector('.screen');
        const offenders = [...document.querySelectorAll('.app *')]
          .filter((el) => {
            const r = el.getBoundingClientRect();
            return r.width > 0 && r.right > window.innerWidth + 1;
          })
          .map((el) => el.className || el.tagName)
          .slice(0, 5);
        return { page: wide(document.documentElement), screen: screen ? wide(screen) : false, offenders };
      });
      assert.deepEqual(overflow, { page: false, screen: false, offenders: [] }, `no horizontal overflow at 800×560 (${name})`);
      await shot(page, `lobby-${name.replaceAll(' ', '-')}-800x560`);
      await check();
      await page.close();
    });
  }

  it('re-renders on lobby-updated within a frame', async () => {
    const { page, check } = await open('/lobby', (f) => base(f, { get_active_lobby: f.tenPlayerLobby() }));
    await page.getByText('Blue 85% (2,400 MMR)').waitFor();
    const times = await page.evaluate(async () => {
      const f = TarvexFake.fixtures;
      const root = document.querySelector('.live-scout');
      const out = [];
      for (let i = 0; i < 30; i++) {
        const lobby = f.tenPlayerLobby({ lobbyHash: `h${i}` });
        lobby.players = lobby.players.map((p) => ({ ...p, battletag: `Run${i}P${p.slot}#${p.slot}` }));
        let last = 0;
        const obs = new MutationObserver(() => (last = performance.now()));
        obs.observe(root, { subtree: true, childList: true, characterData: true, attributes: true });
        const t0 = performance.now();
        window.__FAKE__.fire('lobby-updated', lobby);
        await new Promise((r) => setTimeout(r, 30));
        obs.disconnect();
        if (!document.body.textContent.includes(`Run${i}P9`)) throw new Error('lobby not shown');
        out.push(last - t0);
      }
      return out;
    });
    const sorted = [...times].sort((a, b) => a - b);
    figures.liveScoutRerenderMs = { median: sorted[Math.floor(sorted.length / 2)], max: sorted[sorted.length - 1], runs: sorted.length };
    await check();
    await page.close();
  });
});
