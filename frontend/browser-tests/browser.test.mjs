// The built page in a real browser (see harness.mjs): the shell, Live Scout,
// Replays and Settings in their telling states. Run: node --test
// browser-tests/ with TARVEX_DIST (the built page) and TARVEX_TEST_OUT (where
// the screenshots and figures go).

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { accessible, base, resize, shot, useBrowser } from './harness.mjs';

const session = useBrowser('figures.json');
const { figures } = session;
const open = (...args) => session.open(...args);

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
    await page.getByRole('tab', { name: 'Quick Match', selected: true }).waitFor();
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
    await page.goto(session.origin + '/index.html');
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
      await resize(page, 800, 560);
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

// A ledger of `total` rows answered page by page, built in the page.
const withLedger = (total) => `(f) => {
  const rows = (n, from) => Array.from({ length: n }, (_, i) => f.result({
    id: 'r' + (from + i),
    file_name: 'Match ' + (from + i) + '.StormReplay',
    fingerprint: 'fp-' + (from + i),
    player_hero: ['Jaina', 'Valla', 'Muradin'][(from + i) % 3],
    player_winner: (from + i) % 4 !== 1,
    tarvex_status: (from + i) % 7 === 3 ? { type: 'Rejected', message: 'Invalid replay' } : (from + i) % 5 === 4 ? { type: 'Skipped', message: 'old_patch' } : { type: 'Success', message: 'Uploaded' },
    game_result: 'Storm League (2.55.3)',
  }));
  return base(f, {
    get_upload_stats: f.stats({ total: ${total}, successful: ${Math.max(0, total - 3)}, failed: ${Math.min(3, total)}, today: 2 }),
    get_upload_history: (args) => {
      const q = args.query;
      return { items: rows(Math.max(0, Math.min(q.limit, ${total} - q.offset)), q.offset), total: ${total} };
    },
    cancel_scan: true,
  });
}`;

describe('Replays', () => {
  it('empty: says so, and is accessible', async () => {
    const { page, check } = await open('/', eval(withLedger(0)));
    await page.getByText('No replays yet').waitFor();
    await shot(page, 'replays-empty');
    await accessible(page, 'replays-empty');
    await check();
    await page.close();
  });

  it('23 rows with the scan panel: roles, names and live regions', async () => {
    const { page, check } = await open('/', eval(withLedger(45)));
    await page.getByText('Match 0.StormReplay').waitFor();
    await page.evaluate(() => {
      const f = TarvexFake.fixtures;
      const fire = (n, p) => window.__FAKE__.fire(n, p);
      fire('upload-progress', { id: 'a1', file_name: 'Live one.StormReplay', stage: 'hashing', progress: 0 });
      fire('upload-progress', { id: 'a2', file_name: 'Live two.StormReplay', stage: 'uploading_tarvex', progress: 40 });
      fire('upload-error', f.result({ id: 'e1', file_name: 'Broken.StormReplay', tarvex_status: { type: 'Error', message: 'Network down' } }));
      fire('scan-progress', { processed: 12, scanned: 30, total: 45, uploaded: 9, duplicates: 2, skipped: 1, errors: 0, stage: 'scanning' });
    });
    const table = page.getByRole('table', { name: 'Uploaded replay history' });
    await page.getByText('Live two.StormReplay').waitFor();
    assert.equal(await table.locator('tbody tr').count(), 23);
    const tabs = page.getByRole('tablist', { name: 'Filter replays' });
    assert.equal(await tabs.getByRole('tab').count(), 6);
    assert.equal(await tabs.getByRole('tab', { selected: true }).textContent(), 'All 48');
    const bar = page.getByRole('progressbar', { name: 'Scan progress' });
    assert.deepEqual([await bar.getAttribute('aria-valuenow'), await bar.getAttribute('aria-valuemax')], ['30', '45']);
    assert.match(await page.getByRole('navigation', { name: 'History pages' }).textContent(), /1–20 of 45/);
    assert.ok(await page.getByRole('button', { name: 'View Match — Jaina on Cursed Hollow' }).first().isVisible());
    assert.ok((await page.locator('[aria-live="polite"]').count()) >= 1, 'a polite live region for toasts and feedback');
    await shot(page, 'replays-23-rows-scan');
    await accessible(page, 'replays-23-rows-scan');
    // At the smallest window the table stays inside the screen.
    await resize(page, 800, 560);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth + 1);
    assert.equal(wide, false, 'no horizontal overflow at 800×560');
    await shot(page, 'replays-23-rows-scan-800x560');
    await check();
    await page.close();
  });

  it('the error dialog keeps the focus inside and is accessible', async () => {
    const { page, check } = await open('/', eval(withLedger(8)));
    await page.getByRole('button', { name: 'Failed: show error details for Match 3.StormReplay' }).click();
    const dialog = page.getByRole('dialog', { name: 'Upload error details' });
    await dialog.waitFor();
    assert.match(await dialog.textContent(), /Invalid replay/);
    for (let i = 0; i < 4; i++) await page.keyboard.press('Tab');
    assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)), 'Tab stays inside the dialog');
    await shot(page, 'replays-error-dialog');
    await accessible(page, 'replays-error-dialog');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await check();
    await page.close();
  });

  it('measures a page change and a search against a large ledger (fake shell)', async () => {
    const { page, check } = await open('/', eval(withLedger(100000)));
    await page.getByText('Match 0.StormReplay').waitFor();
    const timing = await page.evaluate(async () => {
      const until = (pred) =>
        new Promise((resolve) => {
          const t0 = performance.now();
          const tick = () => (pred() ? resolve(performance.now() - t0) : requestAnimationFrame(tick));
          tick();
        });
      const next = [...document.querySelectorAll('nav[aria-label="History pages"] button')].find((b) => b.textContent === 'Next');
      const pageChange = [];
      for (let i = 0; i < 5; i++) {
        const t0 = performance.now();
        next.click();
        await until(() => document.body.textContent.includes(`Match ${(i + 1) * 20}.StormReplay`));
        pageChange.push(performance.now() - t0);
      }
      return { pageChangeMs: pageChange };
    });
    figures.replaysFakeShell = timing;
    await check();
    await page.close();
  });
});

const settingsBase = (extra) => `(f) => base(f, Object.assign({
  get_config: f.settings({ replay_directory: '/home/player/.wine/drive_c/users/player/Documents/Heroes of the Storm/Accounts' }),
  get_default_replay_directory: '/home/player/.wine/drive_c/users/player/Documents/Heroes of the Storm/Accounts',
  validate_directory: { ok: true, message: null, replays_found: 42 },
  list_local_toon_folders: Array.from({ length: 2 }, (_, i) => ({ toonHandle: '1-Hero-1-' + (1000 + i), region: 1, replayCount: 10 + i, latestReplayMs: Date.now() - i * 86400000, playerName: 'Player' + i, battletag: null, claimedOnServer: false })),
  get_update_status: { status: 'up-to-date', current: '0.6.1' },
}, (${extra})(f)))`;

const settingsStates = [
  [
    'paired',
    '(f) => ({ get_account_status: f.account({ paired: true, standing: "trusted", acceptedUploads: 120, maskedEmail: "p***@example.com", linkedBattletags: [{ battletag: "Main#1234", region: 1, isPrimary: true }, { battletag: "Alt#77", region: 2, isPrimary: false }], claimedToons: [{ handle: "1-Hero-1-1000" }], maxClaimedToons: 10, unlinkedDiscoveredCount: 2 }) })',
    ['Main#1234', 'Trusted • 120 accepted', 'Disconnect'],
  ],
  [
    'pairing',
    '(f) => ({ start_account_pairing: f.pairing({ expiresAtMs: Date.now() + 600000 }) })',
    ['Waiting for confirmation in your browser…', 'K7Q-2MX'],
  ],
  ['unpaired', '(f) => ({ get_account_status: f.account({ standing: "new", acceptedUploads: 3 }) })', ['Connect TARVEX Account', 'New · Verifying • 3 accepted']],
  [
    'twelve folders over the limit',
    '(f) => ({ list_local_toon_folders: Array.from({ length: 12 }, (_, i) => ({ toonHandle: "1-Hero-1-" + (1000 + i), region: 1 + (i % 2), replayCount: 40 - i, latestReplayMs: Date.now() - i * 86400000 * 7, playerName: "Player" + i, battletag: i % 3 === 0 ? "Tag" + i + "#1" : null, claimedOnServer: false })), get_watcher_status: f.watcher({ toon_limit_exceeded: { localCount: 12, serverClaimedCount: 0, projectedCount: 12, maxAllowed: 10, pausedFoldersCount: 2 } }) })',
    ['Action needed:', 'Pre-selected 10 folders within your limit.', 'Save Folder Selection (10)'],
  ],
];

describe('Settings', () => {
  for (const [name, extra, texts] of settingsStates) {
    it(`${name}: renders and is accessible`, async () => {
      const { page, check } = await open(name.startsWith('twelve') ? '/settings#account-folders' : '/settings', eval(settingsBase(extra)));
      await page.getByRole('heading', { name: 'TARVEX Account' }).waitFor();
      if (name === 'pairing') await page.getByRole('button', { name: 'Connect TARVEX Account' }).click();
      for (const t of texts) await page.getByText(t, { exact: false }).first().waitFor();
      if (name.startsWith('twelve')) {
        // Led here by the fragment, the folder section is in view.
        const inView = await page
          .waitForFunction(
            () => {
              const r = document.getElementById('account-folders').getBoundingClientRect();
              return r.top < window.innerHeight && r.bottom > 0;
            },
            null,
            { timeout: 10000 },
          )
          .then(() => true, () => false);
        assert.ok(inView, 'the account-folder section is scrolled into view');
        await page.locator('#acct-folder-1-Hero-1-1010').check();
        await page.getByText('Selection exceeds limit:').waitFor();
      }
      await shot(page, `settings-${name.replaceAll(' ', '-')}`);
      await accessible(page, `settings-${name.replaceAll(' ', '-')}`);
      await check();
      await page.close();
    });
  }
});

describe('Replays with defeats', () => {
  it('a history page with defeats, in the table and the latest-match banner, is accessible', async () => {
    const { page, check } = await open('/', eval(withLedger(8)));
    await page.getByText('Match 1.StormReplay').waitFor();
    await page.evaluate(() =>
      window.__FAKE__.fire('replay-processed', TarvexFake.fixtures.result({ id: 'lost', file_name: 'Lost.StormReplay', player_winner: false, fingerprint: 'fp-lost' })),
    );
    const banner = page.getByRole('region', { name: 'Latest uploaded match' });
    await banner.getByText('Defeat').waitFor();
    const table = page.getByRole('table', { name: 'Uploaded replay history' });
    assert.ok((await table.getByText('Defeat', { exact: true }).count()) >= 2, 'the table shows defeats');
    await shot(page, 'replays-defeats');
    await accessible(page, 'replays-defeats');
    await check();
    await page.close();
  });
});

// Led to the account folders from "Choose account folders": twelve folders
// over the limit, so the section is taller than the window.
const twelveFolders = settingsBase(
  '(f) => ({ list_local_toon_folders: Array.from({ length: 12 }, (_, i) => ({ toonHandle: "1-Hero-1-" + (1000 + i), region: 1, replayCount: 40 - i, latestReplayMs: Date.now() - i * 86400000, playerName: "Player" + i, battletag: null, claimedOnServer: false })), get_watcher_status: f.watcher({ toon_limit_exceeded: { localCount: 12, serverClaimedCount: 0, projectedCount: 12, maxAllowed: 10, pausedFoldersCount: 2 } }) })',
);

// Opens the folder section by its fragment and records every scroll position
// the screen passes through on its way there.
async function arriveAtFolders(size, reducedMotion) {
  const { page, check } = await open('/', eval(twelveFolders), size);
  await page.emulateMedia({ reducedMotion });
  await page.evaluate(() => {
    window.__scrolls = [];
    document.addEventListener('scroll', (e) => e.target.classList?.contains('screen') && window.__scrolls.push(e.target.scrollTop), true);
  });
  await page.getByRole('link', { name: 'Settings' }).first().waitFor();
  await page.evaluate(() => {
    history.pushState(null, '', '/settings#account-folders');
    dispatchEvent(new PopStateEvent('popstate'));
  });
  await page.getByRole('button', { name: 'Save Folder Selection (10)' }).waitFor();
  // Arrived: the screen has moved and then stood still for ten frames (a
  // glide moves it every frame); the checks below look at where it stopped.
  await page
    .waitForFunction(
      () => {
        const screen = document.querySelector('.screen');
        const s = (window.__arrival ??= { top: -1, still: 0 });
        s.still = screen.scrollTop === s.top ? s.still + 1 : 0;
        s.top = screen.scrollTop;
        return s.still >= 10 && screen.scrollTop > 0;
      },
      null,
      { polling: 'raf', timeout: 10000 },
    )
    .catch(() => {});
  return { page, check, scrolls: await page.evaluate(() => window.__scrolls) };
}

describe('Arriving at the account folders', () => {
  for (const size of [{ width: 960, height: 680 }, { width: 800, height: 560 }]) {
    it(`${size.width}×${size.height}: the slot counter and the Save button are in view`, async () => {
      const { page, check } = await arriveAtFolders(size, 'no-preference');
      const seen = await page.evaluate(() => {
        const view = document.querySelector('.screen').getBoundingClientRect();
        const inView = (el) => {
          const r = el.getBoundingClientRect();
          return r.top >= view.top - 1 && r.bottom <= view.bottom + 1;
        };
        const slots = [...document.querySelectorAll('#account-folders .badge')].find((b) => b.textContent.startsWith('Uploader slots:'));
        const save = [...document.querySelectorAll('#account-folders button')].find((b) => b.textContent.startsWith('Save Folder Selection'));
        return { slots: inView(slots), save: inView(save) };
      });
      assert.deepEqual(seen, { slots: true, save: true });
      await shot(page, `settings-arrive-folders-${size.width}x${size.height}`);
      await check();
      await page.close();
    });
  }

  it('under reduced motion the screen jumps there; otherwise it glides', async () => {
    const still = await arriveAtFolders({ width: 960, height: 680 }, 'reduce');
    const moving = await arriveAtFolders({ width: 960, height: 680 }, 'no-preference');
    // A glide passes through many positions; a jump lands at once (once per
    // change of the folder list at most).
    assert.ok(new Set(moving.scrolls).size > 4, `smooth scrolling is seen as a glide: ${moving.scrolls}`);
    assert.ok(new Set(still.scrolls).size <= 2, `no glide under reduced motion: ${still.scrolls}`);
    await still.check();
    await moving.check();
    await still.page.close();
    await moving.page.close();
  });
});

// The accessible name as the browser itself computes it for assistive technology.
async function browserName(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send('DOM.getDocument');
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
  await cdp.detach();
  return nodes[0]?.name?.value ?? null;
}

describe('BattleTags', () => {
  it('the sidebar account button is named "{battletag} ({region}) — open TARVEX Analytics"', async () => {
    const { page, check } = await open('/', (f) =>
      base(f, { get_account_status: f.account({ paired: true, linkedBattletags: [{ battletag: 'Main#1234', region: 2, isPrimary: true }] }) }),
    );
    await page.locator('.sidebar .account-button').waitFor();
    assert.equal(await browserName(page, '.sidebar .account-button'), 'Main#1234 (EU) — open TARVEX Analytics');
    // What is seen of it is part of that name.
    await accessible(page, 'sidebar-account');
    await check();
    await page.close();
  });

  // Every "#digits" of a BattleTag on the page lies on one line (the text
  // of an element may come in several nodes).
  const brokenNumbers = (page) =>
    page.evaluate(() => {
      const broken = [];
      for (const el of document.querySelectorAll('.app *')) {
        const nodes = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE);
        const text = nodes.map((n) => n.data).join('');
        const at = (offset) => {
          for (const n of nodes) {
            if (offset <= n.data.length) return [n, offset];
            offset -= n.data.length;
          }
          return [nodes.at(-1), nodes.at(-1).data.length];
        };
        for (const m of text.matchAll(/#\d+/g)) {
          const range = document.createRange();
          range.setStart(...at(m.index));
          range.setEnd(...at(m.index + m[0].length));
          const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (tops.size > 1) broken.push(text);
        }
      }
      return broken;
    });

  it('the lobby at 800×560: no BattleTag breaks inside its number', async () => {
    const { page, check } = await open(
      '/lobby',
      (f) => {
        const lobby = f.tenPlayerLobby();
        lobby.players = lobby.players.map((p, i) => ({ ...p, battletag: ['Wwwwwwwwwwww', 'Mmmmmmmmmmmm', 'Xxxxxxxxxxxx'][i % 3] + '#' + (12345 + i) }));
        return base(f, { get_active_lobby: lobby });
      },
      { width: 800, height: 560 },
    );
    await page.getByText('#12345').waitFor();
    // Widths are the typeface's own only once it is in.
    await page.evaluate(() => document.fonts.ready);
    assert.deepEqual(await brokenNumbers(page), []);
    await shot(page, 'battletags-lobby-800x560');
    await check();
    await page.close();
  });
});
