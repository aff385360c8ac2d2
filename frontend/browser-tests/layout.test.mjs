// How much of the Replays screen a player sees at the window sizes that
// matter: the smallest window (800×560), the default one (960×680) and a
// roomy one (1280×800). Row heights and the rows visible without scrolling
// are measured on a 25-row ledger and saved with the screenshots.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { accessible, resize, shot, useBrowser } from './harness.mjs';

const session = useBrowser('figures-layout.json');
const { figures } = session;

const SIZES = [
  [800, 560],
  [960, 680],
  [1280, 800],
];

// 25 processed replays of every kind a history holds (uploads with a match
// page, duplicates, skips and failures, rows with and without a result,
// long map and file names), answered page by page; `extra` overrides other answers.
const ledger = (extra = '() => ({})') => `(f) => {
  const heroes = ['Jaina', 'Valla', 'Muradin', 'Li-Ming', 'Stukov'];
  const maps = ['Cursed Hollow', 'Braxis Holdout', 'Infernal Shrines', 'Alterac Pass', 'Towers of Doom'];
  const statuses = [
    { type: 'Success', message: 'Uploaded' },
    { type: 'Success', message: 'Uploaded' },
    { type: 'Duplicate', message: null },
    { type: 'Skipped', message: 'old_patch' },
    { type: 'Rejected', message: 'Invalid replay' },
    { type: 'Success', message: 'Uploaded' },
    { type: 'Skipped', message: 'disallowed_mode' },
  ];
  const row = (i) => f.result({
    id: 'r' + i,
    file_name: '2025-05-' + String(1 + (i % 28)).padStart(2, '0') + ' 18.' + String(i % 60).padStart(2, '0') + '.12 ' + maps[i % 5] + '.StormReplay',
    fingerprint: 'fp-' + i,
    player_hero: heroes[i % 5],
    map_name: maps[i % 5],
    player_winner: i % 4 === 3 ? null : i % 4 !== 1,
    tarvex_status: statuses[i % statuses.length],
    game_result: 'Storm League (2.55.3)',
    game_length_secs: 900 + i * 37,
    uploaded_at: new Date(Date.UTC(2025, 4, 1, 18, 0, 0) - i * 3600000).toISOString(),
  });
  return base(f, Object.assign({
    get_upload_stats: f.stats({ total: 25, successful: 15, duplicates: 3, skipped: 4, failed: 3, today: 2 }),
    get_upload_history: (args) => {
      const q = args.query;
      const n = Math.max(0, Math.min(q.limit, 25 - q.offset));
      return { items: Array.from({ length: n }, (_, i) => row(q.offset + i)), total: 25 };
    },
  }, (${extra})(f)));
}`;

const summary = (over) => ({ processed: 25, total: 25, duplicates: 3, skipped: 4, uploaded: 15, errors: 0, quota_reached: false, quota_deferred: 0, ...over });

// The screen's own measure of the history: the tallest row, and how many rows
// lie wholly inside the scrolling screen and the window without scrolling.
async function measure(page) {
  return page.evaluate(() => {
    const screen = document.querySelector('.screen').getBoundingClientRect();
    const bottom = Math.min(screen.bottom, window.innerHeight);
    const rows = [...document.querySelectorAll('.history-table tbody tr')].map((tr) => tr.getBoundingClientRect());
    const header = document.querySelector('header').getBoundingClientRect();
    return {
      rowHeight: Math.max(...rows.map((r) => r.height)),
      rowsVisible: rows.filter((r) => r.top >= screen.top - 0.5 && r.bottom <= bottom + 0.5).length,
      firstRowTop: Math.round(rows[0].top),
      headerHeight: header.height,
    };
  });
}

// One row of the header: every item sits beside the others, none below.
async function headerRows(page) {
  return page.evaluate(() => {
    const items = [...document.querySelectorAll('header .pill, header .today')].map((el) => el.getBoundingClientRect()).filter((r) => r.width > 0);
    const tops = [...new Set(items.map((r) => Math.round(r.top + r.height / 2)))];
    // Items of one row share their middle, give or take a pixel or two.
    return tops.filter((t, i) => tops.findIndex((u) => Math.abs(u - t) <= 2) === i).length;
  });
}

describe('the Replays list at the usual window sizes', () => {
  it('shows rows of one line and a screenful of them, the cards and the scan summary with it', async () => {
    const { page, check } = await session.open('/', eval(ledger()));
    await page.getByText('2025-05-01 18.00.12 Cursed Hollow.StormReplay').waitFor();
    await page.evaluate((s) => window.__FAKE__.fire('scan-complete', s), summary({ errors: 2 }));
    await page.getByText('Scan complete: 15 uploaded, 3 duplicates, 4 skipped, 2 failed (25 files)').waitFor();
    const least = { '800x560': 2, '960x680': 5, '1280x800': 5 };
    figures.replays = {};
    // Every size is measured before any is judged, so one run shows them all.
    const faults = [];
    for (const [width, height] of SIZES) {
      const size = `${width}x${height}`;
      await resize(page, width, height);
      const m = await measure(page);
      figures.replays[size] = m;
      await shot(page, `layout-replays-${size}`);
      if (m.rowHeight > 48) faults.push(`a row is ${m.rowHeight} px tall at ${size}`);
      if (m.rowsVisible < least[size]) faults.push(`${m.rowsVisible} rows in view at ${size}, fewer than ${least[size]}`);
      if (!(await page.getByText('Total', { exact: true }).isVisible())) faults.push(`no statistics cards at ${size}`);
      // Short of room the row buttons may be icons; their names and tooltips stay whole.
      for (const name of ['View Match — Jaina on Cursed Hollow', 'Copy Link — Jaina on Cursed Hollow']) {
        const button = page.getByRole('button', { name, exact: true }).first();
        if (!(await button.isVisible())) faults.push(`${name} is not shown at ${size}`);
        else if ((await button.getAttribute('title')) !== name) faults.push(`${name} has no tooltip of its name at ${size}`);
      }
    }
    assert.deepEqual(faults, [], JSON.stringify(figures.replays));
    await accessible(page, 'layout-replays-1280x800');
    await resize(page, 800, 560);
    await accessible(page, 'layout-replays-800x560');
    await check();
    await page.close();
  });

  it('keeps the copy feedback beside its button without growing the row', async () => {
    const { page, check } = await session.open('/', eval(ledger()), { width: 800, height: 560 });
    const name = 'Copy Link — Jaina on Cursed Hollow';
    await page.getByRole('button', { name, exact: true }).first().waitFor();
    const before = await measure(page);
    await page.getByRole('button', { name, exact: true }).first().click();
    await page.getByText(/^(Copied!|Failed to copy)$/).first().waitFor();
    const after = await measure(page);
    await shot(page, 'layout-replays-copied-800x560');
    assert.ok(after.rowHeight <= 48, `row height with the feedback showing: ${after.rowHeight}`);
    assert.equal(after.firstRowTop, before.firstRowTop);
    await check();
    await page.close();
  });
});

describe('the scan summary', () => {
  // Green for a clean scan only; failures turn it to the warning tone.
  const cases = [
    ['no failures', summary({ errors: 0 }), 'success'],
    ['two failures', summary({ errors: 2 }), 'warning'],
  ];
  for (const [name, s, tone] of cases) {
    it(`${name}: reads in the ${tone} tone`, async () => {
      const { page, check } = await session.open('/', eval(ledger()));
      await page.getByText('Cursed Hollow.StormReplay', { exact: false }).first().waitFor();
      await page.evaluate((p) => window.__FAKE__.fire('scan-complete', p), s);
      const region = page.getByRole('region', { name: 'Last scan' });
      await region.waitFor();
      const [r, g] = await region.evaluate((el) => getComputedStyle(el).borderTopColor.match(/[\d.]+/g).map(Number));
      assert.equal(g > r ? 'success' : 'warning', tone, `border colour rgb ${r}, ${g}`);
      await check();
      await page.close();
    });
  }
});

const quotaAt = 'Date.now() + 3 * 3600 * 1000';
const headerStates = [
  [
    'the quota banner and an update',
    `(f) => ({
      get_watcher_status: f.watcher({ daily_quota_reset_at_ms: ${quotaAt}, daily_quota_message: 'Daily upload limit reached' }),
      get_update_status: { status: 'available', version: '0.7.0', url: 'https://www.tarvex.example/download' },
    })`,
    ['Watching for replays…', 'Daily quota • resets', 'Update v0.7.0 available'],
  ],
  [
    'every pill at once',
    `(f) => ({
      get_watcher_status: f.watcher({
        dry_run: true,
        daily_quota_reset_at_ms: ${quotaAt},
        toon_limit_exceeded: { localCount: 12, serverClaimedCount: 0, projectedCount: 12, maxAllowed: 10, pausedFoldersCount: 2 },
      }),
      get_update_status: { status: 'ready', version: '0.7.0', waiting_on: { reason: 'hots-running' } },
    })`,
    ['Watching for replays…', 'Choose account folders (12/10)', 'Daily quota • resets', 'Dry Run • Mock Server', 'Update v0.7.0 waiting (HotS running)', 'Postpone 24 h'],
  ],
];

describe('the header at the smallest window', () => {
  for (const [name, extra, texts] of headerStates) {
    it(`${name}: one row, the full texts as names, the first history row in view`, async () => {
      const { page, check } = await session.open('/', eval(ledger(extra)), { width: 800, height: 560 });
      await page.getByText('Cursed Hollow.StormReplay', { exact: false }).first().waitFor();
      await page.locator('header').getByText('Postpone 24 h').or(page.locator('header').getByText('Update v0.7.0', { exact: false })).first().waitFor({ state: 'attached' });
      await resize(page, 800, 560);
      const m = await measure(page);
      const rows = await headerRows(page);
      figures[`header: ${name}`] = { ...m, headerRows: rows };
      await shot(page, `layout-header-${name.replaceAll(' ', '-')}-800x560`);
      assert.equal(rows, 1, `the header keeps one row (${m.headerHeight} px high)`);
      assert.ok(m.headerHeight <= 56, `the header is one row high: ${m.headerHeight}`);
      const header = page.locator('header');
      for (const t of texts) {
        const names = await header.locator('.pill').evaluateAll((els) => els.map((el) => el.getAttribute('aria-label') || el.textContent.trim()));
        assert.ok(names.some((n) => n.includes(t)), `"${t}" is still a pill's name: ${JSON.stringify(names)}`);
      }
      if (name === 'the quota banner and an update') {
        await page.getByText('Daily upload quota reached — resets at', { exact: false }).waitFor();
        assert.ok(m.rowsVisible >= 1, `the first history row is in view: ${JSON.stringify(m)}`);
        // Given the room again, the pills take their words back.
        await resize(page, 1280, 800);
        const worded = await header.locator('.pill-text').evaluateAll((els) => els.map((el) => el.getBoundingClientRect().width > 1));
        assert.ok(worded.length >= 3 && worded.every(Boolean), `every pill shows its words at 1280×800: ${worded}`);
        await shot(page, `layout-header-${name.replaceAll(' ', '-')}-1280x800`);
        await resize(page, 800, 560);
      }
      await accessible(page, `layout-header-${name.replaceAll(' ', '-')}`);
      await check();
      await page.close();
    });
  }

  it('the lobby-scout notice scrolls away with the screen', async () => {
    const extra = `(f) => ({ get_config: f.settings({ upgraded_from_v03_lobby_scout: true, lobby_scout_enabled: false }) })`;
    const { page, check } = await session.open('/', eval(ledger(extra)), { width: 800, height: 560 });
    const notice = page.getByRole('region', { name: 'Live Lobby Scout opt-in notice' });
    await notice.waitFor();
    await page.getByText('Cursed Hollow.StormReplay', { exact: false }).first().waitFor();
    const top = async () => (await notice.boundingBox()).y;
    const before = await top();
    await page.locator('.screen').evaluate((el) => el.scrollBy(0, 120));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
    const after = await top();
    figures.lobbyNotice = { before, after, ...(await measure(page)) };
    await shot(page, 'layout-notice-scrolled-800x560');
    assert.ok(before - after >= 100, `the notice moved up with the screen: ${before} → ${after}`);
    await check();
    await page.close();
  });
});
