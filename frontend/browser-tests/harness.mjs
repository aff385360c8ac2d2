// What every browser test file shares: Debian's chromium driven by
// playwright-core, `dist/` served on 127.0.0.1 with the program's own
// Content-Security-Policy, and the shared fake shell injected before the
// page's script. TARVEX_DIST names the built page and TARVEX_TEST_OUT where
// the screenshots and figures go.

import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildSync } from 'esbuild';
import { chromium } from 'playwright-core';
import { AxeBuilder } from '@axe-core/playwright';

const here = path.dirname(fileURLToPath(import.meta.url));
const frontend = path.resolve(here, '..');
const dist = path.resolve(process.env.TARVEX_DIST ?? path.join(frontend, 'dist'));
export const out = path.resolve(process.env.TARVEX_TEST_OUT ?? path.join(os.tmpdir(), 'tarvex-browser-tests'));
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

// The answers of a quiet, healthy program; a scenario overrides some.
export const base = (f, over = {}) => ({
  get_config: f.settings(),
  get_watcher_status: f.watcher(),
  get_upload_stats: f.stats({ total: 12, successful: 9, duplicates: 2, skipped: 1, today: 3 }),
  get_update_status: { status: 'idle' },
  get_active_lobby: null,
  get_account_status: f.account(),
  ...over,
});

// Starts the server and the browser for the calling test file and closes
// them after it; the figures it collects land in `figuresFile` under `out`.
export function useBrowser(figuresFile) {
  const session = { context: null, origin: null, figures: {} };
  let server;
  let userDataDir;

  before(async () => {
    assert.ok(fs.existsSync(path.join(dist, 'index.html')), `no built page in ${dist}`);
    server = await serve(programPolicy());
    session.origin = `http://127.0.0.1:${server.address().port}`;
    userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvex-chromium-'));
    session.context = await chromium.launchPersistentContext(userDataDir, {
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
    await session.context?.close();
    server?.close();
    if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
    fs.writeFileSync(path.join(out, figuresFile), JSON.stringify(session.figures, null, 2));
    console.log('figures', JSON.stringify(session.figures));
  });

  // Opens the page at `route` with the fake shell answering from `scenario`
  // (a function of the fixtures, run in the page). Collects every console
  // error, uncaught error and policy violation.
  session.open = async (route, scenario, { width = 960, height = 680 } = {}) => {
    const page = await session.context.newPage();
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
    await page.goto(session.origin + route, { waitUntil: 'load' });
    await page.locator('nav[aria-label="Main"]').waitFor();
    const check = async () => {
      const violations = await page.evaluate(() => window.__violations);
      assert.deepEqual([...problems, ...violations], [], 'no console errors or policy violations');
    };
    return { page, check };
  };

  return session;
}

// A new viewport size, once drawn: two frames, the resize, then whatever the
// page adjusts in reply to it (the header's resize observer and its render).
export async function resize(page, width, height) {
  await page.setViewportSize({ width, height });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

export const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`), fullPage: false });

// The automated accessibility check: no serious or critical finding.
export async function accessible(page, name) {
  const results = await new AxeBuilder({ page }).analyze();
  const bad = results.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  fs.writeFileSync(path.join(out, `axe-${name}.json`), JSON.stringify(results.violations, null, 2));
  assert.deepEqual(
    bad.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')}`),
    [],
    `accessibility findings on ${name}`,
  );
}
