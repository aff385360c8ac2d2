import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import App from '../../App';
import type { UploadResult } from '../../api/types';
import { FakeBridge, createFakeBridge } from '../../../test/fakeBridge';
import { account, result, settings, stats, watcher } from '../../../test/fixtures';
import { NOTICE_KEY } from './Replays';

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const rows = (n: number, from = 0): UploadResult[] =>
  Array.from({ length: n }, (_, i) => result({ id: `r${from + i}`, file_name: `Match ${from + i}.StormReplay`, fingerprint: `fp-${from + i}` }));

// A ledger of `total` rows answered page by page (search ignored).
const ledger = (total: number) => (args: Record<string, unknown>) => {
  const q = args.query as { offset: number; limit: number };
  return { items: rows(Math.max(0, Math.min(q.limit, total - q.offset)), q.offset), total };
};

async function renderReplays(extra: Record<string, unknown> = {}) {
  window.history.replaceState(null, '', '/');
  const fake = createFakeBridge({
    answers: {
      get_config: settings(),
      get_watcher_status: watcher(),
      get_upload_stats: stats({ total: 45, successful: 40, failed: 3, duplicates: 1, skipped: 1 }),
      get_update_status: { status: 'idle' },
      get_active_lobby: null,
      get_account_status: account(),
      ...extra,
    },
  });
  render(<App bridge={fake} />);
  await flush();
  return fake;
}

const historyQueries = (fake: FakeBridge) => fake.calls.filter((c) => c.cmd === 'get_upload_history').map((c) => c.args.query);
const table = () => screen.getByRole('table', { name: 'Uploaded replay history' });
const bodyRows = () => within(table()).getAllByRole('row').slice(1);
const user = () => userEvent.setup({ delay: null });

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: false });
  vi.setSystemTime(new Date(2025, 4, 1, 12, 0, 0));
  window.localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('history loading', () => {
  it('asks 150 ms after it opens, and shows 23 rows on page 1 with 2 active uploads and 1 transient error', async () => {
    const fake = await renderReplays({ get_upload_history: ledger(45) });
    expect(screen.getByText('Loading history…')).toBeTruthy();
    act(() => {
      fake.fire('upload-progress', { id: 'a1', file_name: 'Live one.StormReplay', stage: 'hashing', progress: 0 });
      fake.fire('upload-progress', { id: 'a2', file_name: 'Live two.StormReplay', stage: 'uploading_tarvex', progress: 50 });
      fake.fire('upload-error', result({ id: 'e1', file_name: 'Broken.StormReplay', tarvex_status: { type: 'Error', message: 'Network down' } }));
    });
    await wait(149);
    expect(historyQueries(fake)).toEqual([]);
    await wait(1);
    expect(historyQueries(fake)).toEqual([{ offset: 0, limit: 20, tab: 'all', search: null }]);
    await flush();
    expect(bodyRows()).toHaveLength(23);
    expect(within(bodyRows()[0]).getByText('Reading…')).toBeTruthy();
    expect(within(bodyRows()[1]).getByText('Uploading…')).toBeTruthy();
    expect(within(bodyRows()[2]).getByRole('button', { name: 'Failed: show error details for Broken.StormReplay' })).toBeTruthy();
    const pages = screen.getByRole('navigation', { name: 'History pages' });
    expect(pages.textContent).toContain('1–20 of 45');
    expect(pages.textContent).toContain('1 / 3');
    // Tab counts: All takes the statistics and the rows of this page.
    expect(screen.getByRole('tab', { name: /All/ }).textContent).toBe('All 48');
    expect(screen.getByRole('tab', { name: /Processing/ }).textContent).toBe('Processing 2');
    expect(screen.getByRole('tab', { name: /Failed/ }).textContent).toBe('Failed 4');
    expect(screen.getByRole('button', { name: /Retry Failed \(4\)/ })).toBeTruthy();

    // A page the user picks is asked for at once, without the typing delay.
    await user().click(within(pages).getByRole('button', { name: 'Next' }));
    expect(historyQueries(fake).at(-1)).toEqual({ offset: 20, limit: 20, tab: 'all', search: null });
    await flush();
    expect(bodyRows()).toHaveLength(20);
    expect(bodyRows()[0].textContent).toContain('Match 20.StormReplay');
  });

  it('typing sends one request 150 ms after the last key, trimmed, from page 1', async () => {
    const fake = await renderReplays({ get_upload_history: ledger(45) });
    await wait(150);
    await user().click(screen.getByRole('button', { name: 'Next' }));
    await wait(150);
    const before = historyQueries(fake).length;
    const box = screen.getByRole('searchbox', { name: 'Search replays by hero, map, or file name' });
    await user().type(box, '  Jai');
    await wait(100);
    await user().type(box, 'na ');
    await wait(149);
    expect(historyQueries(fake)).toHaveLength(before);
    await wait(1);
    expect(historyQueries(fake).slice(before)).toEqual([{ offset: 0, limit: 20, tab: 'all', search: 'Jaina' }]);
  });

  it('applies only the reply to the newest request', async () => {
    const fake = await renderReplays();
    await wait(150);
    await user().click(screen.getByRole('tab', { name: /Failed/ }));
    await wait(150);
    expect(historyQueries(fake).map((q) => (q as { tab: string }).tab)).toEqual(['all', 'failed']);
    fake.resolve('get_upload_history', { items: rows(1, 900), total: 1 }, 1);
    await flush();
    fake.resolve('get_upload_history', { items: rows(3, 100), total: 3 }, 0);
    await flush();
    expect(bodyRows().map((r) => r.textContent)).toEqual([expect.stringContaining('Match 900')]);
  });

  it('keeps refreshing about once a second while a scan sends an event every 50 ms, and the table follows', async () => {
    // A ledger that grows by one row per processed replay, newest first, and
    // answers 200 ms after it is asked: slower than the events come.
    let total = 0;
    const fake = await renderReplays({
      get_upload_history: () => {
        const snapshot = total;
        const items = Array.from({ length: Math.min(20, snapshot) }, (_, i) =>
          result({ id: `r${snapshot - 1 - i}`, file_name: `Match ${snapshot - 1 - i}.StormReplay` }),
        );
        return new Promise((resolve) => setTimeout(() => resolve({ items, total: snapshot }), 200));
      },
    });
    const newestShown = () => {
      const first = screen.queryAllByRole('row').find((r) => /Match \d+\.StormReplay/.test(r.textContent ?? ''));
      return first ? Number(/Match (\d+)/.exec(first.textContent ?? '')![1]) : -1;
    };
    const lags: number[] = [];
    for (let tick = 1; tick <= 100; tick++) {
      total += 1;
      act(() => fake.fire('replay-processed', result({ id: `r${total - 1}`, batch_mode: true })));
      await wait(50);
      // Once a second: how far the table is behind the ledger.
      if (tick % 20 === 0) lags.push(total - 1 - newestShown());
    }
    const during = historyQueries(fake).length;
    expect(during).toBeGreaterThanOrEqual(4);
    expect(during).toBeLessThanOrEqual(6);
    // From the second second on the table is never more than about 1.2 s
    // (24 events) behind; it never stood at "Loading history…".
    for (const lag of lags.slice(1)) expect(lag).toBeLessThanOrEqual(24);
    // When the events stop, at most one trailing request brings the last row.
    await wait(150 + 200);
    expect(historyQueries(fake).length).toBeLessThanOrEqual(during + 1);
    expect(newestShown()).toBe(99);
  });

  it('shows a failed request above the table', async () => {
    await renderReplays({ get_upload_history: () => Promise.reject('database is locked') });
    await wait(150);
    expect(screen.getByRole('alert').textContent).toBe('Could not load history: database is locked');
  });

  it('goes to the last page when the history shrinks under the page shown', async () => {
    let total = 45;
    const fake = await renderReplays({ get_upload_history: (args: Record<string, unknown>) => ledger(total)(args) });
    await wait(150);
    await user().click(screen.getByRole('button', { name: 'Next' }));
    await wait(150);
    await user().click(screen.getByRole('button', { name: 'Next' }));
    await wait(150);
    expect(historyQueries(fake).at(-1)).toMatchObject({ offset: 40 });
    // Retry Failed took most rows away: 15 are left.
    total = 15;
    const before = historyQueries(fake).length;
    act(() => fake.fire('history-changed'));
    await wait(150);
    // The reply for page 3 says 15 rows: page 1 is asked for at once.
    expect(historyQueries(fake).slice(before)).toEqual([expect.objectContaining({ offset: 40 }), expect.objectContaining({ offset: 0 })]);
    await flush();
    expect(bodyRows()).toHaveLength(15);
    // One page: no paging controls, and nothing stranded on an empty page.
    expect(screen.queryByRole('navigation', { name: 'History pages' })).toBeNull();
  });
});

describe('tabs', () => {
  it('arrow keys wrap, Home and End go to the ends, and the Processing tab asks for all', async () => {
    const fake = await renderReplays({ get_upload_history: ledger(3) });
    const tabs = screen.getByRole('tablist', { name: 'Filter replays' });
    const selected = () => within(tabs).getByRole('tab', { selected: true }).textContent?.replace(/\s*\d+$/, '');
    within(tabs).getByRole('tab', { name: /All/ }).focus();
    const u = user();
    for (const [key, expected] of [
      ['{ArrowLeft}', 'Failed'],
      ['{ArrowRight}', 'All'],
      ['{ArrowRight}', 'Processing'],
      ['{End}', 'Failed'],
      ['{Home}', 'All'],
      ['{ArrowRight}', 'Processing'],
    ] as const) {
      await u.keyboard(key);
      expect(selected()).toBe(expected);
      expect(document.activeElement?.getAttribute('aria-selected')).toBe('true');
    }
    expect(within(tabs).getByRole('tab', { selected: true }).getAttribute('aria-controls')).toBe(table().id);
    await wait(150);
    expect(historyQueries(fake).at(-1)).toMatchObject({ tab: 'all' });
    await flush();
    // No active uploads: nothing on Processing, and no paging.
    expect(screen.getByText('No replays match this filter')).toBeTruthy();
  });

  it.each([
    ['a watcher without folder', watcher({ status: 'error', error: 'No replay folder' }), 'No replay folder found'],
    ['a watching watcher', watcher(), 'No replays yet'],
  ])('an empty history with %s', async (_n, w, title) => {
    await renderReplays({ get_watcher_status: w, get_upload_history: ledger(0) });
    await wait(150);
    expect(screen.getByText(title)).toBeTruthy();
  });
});

describe('row actions', () => {
  it('Copy Link says "Copied!" for 2 s, or "Failed to copy"', async () => {
    await renderReplays({ get_upload_history: ledger(1) });
    await wait(150);
    // user-event puts a clipboard of its own in place; ours goes in after it.
    const u = user();
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
    const copy = screen.getByRole('button', { name: 'Copy Link — Jaina on Cursed Hollow' });
    await u.click(copy);
    await flush();
    expect(writeText).toHaveBeenCalledWith('https://www.tarvex.example/replays/fp-0');
    const feedback = () => copy.parentElement!.querySelector('.copy-feedback')!.textContent;
    expect(feedback()).toBe('Copied!');
    await wait(1999);
    expect(feedback()).toBe('Copied!');
    await wait(1);
    expect(feedback()).toBe('');
    // Refused, and no copy command to fall back on.
    writeText.mockRejectedValue(new Error('not allowed'));
    await u.click(copy);
    await flush();
    expect(feedback()).toBe('Failed to copy');
  });

  it('a failure badge opens the error dialog and Close returns the focus', async () => {
    const failed = result({ id: 'f', file_name: 'Bad.StormReplay', game_result: 'ARAM (2.55)', tarvex_status: { type: 'Unreadable', message: 'truncated archive' } });
    await renderReplays({ get_upload_history: { items: [failed], total: 1 } });
    await wait(150);
    const badge = screen.getByRole('button', { name: 'Unreadable: show error details for Bad.StormReplay' });
    expect(badge.getAttribute('title')).toBe('Unreadable replay: truncated archive');
    await user().click(badge);
    const dialog = screen.getByRole('dialog', { name: 'Upload error details' });
    expect(Array.from(dialog.querySelectorAll('dt, dd')).map((e) => e.textContent)).toEqual([
      'File',
      'Bad.StormReplay',
      'Game',
      'ARAM (2.55)',
      'Error',
      'Unreadable replay: truncated archive',
    ]);
    // An unreadable row has no match page.
    expect(screen.queryByRole('button', { name: /^View Match/ })).toBeNull();
    await user().click(within(dialog).getAllByRole('button', { name: 'Close' }).at(-1)!);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(badge);
  });
});

describe('banners', () => {
  const newAccount = account({ installId: 'install-7', standing: 'new', acceptedUploads: 2 });
  const noticeButton = () => screen.queryByRole('button', { name: 'Dismiss new uploader verification notice' });

  it('the new-install notice, once dismissed, stays dismissed for that install', async () => {
    await renderReplays({ get_account_status: newAccount });
    expect(screen.getByText('New uploader install — replays saved & pending verification')).toBeTruthy();
    await user().click(noticeButton()!);
    expect(noticeButton()).toBeNull();
    expect(window.localStorage.getItem(NOTICE_KEY)).toBe('install-7');
  });

  it.each([
    ['dismissed for this install', 'install-7', false],
    ['dismissed for an earlier install', 'install-6', true],
  ])('the new-install notice %s', async (_n, stored, shown) => {
    window.localStorage.setItem(NOTICE_KEY, stored);
    await renderReplays({ get_account_status: newAccount });
    expect(noticeButton() !== null).toBe(shown);
  });

  it('a storage that throws is ignored: the notice shows and can still be dismissed', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('storage disabled');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('storage disabled');
    });
    await renderReplays({ get_account_status: newAccount });
    await user().click(noticeButton()!);
    expect(noticeButton()).toBeNull();
  });

  it('the daily-quota banner and header pill go away at the reset time', async () => {
    const reset = Date.now() + 90_000;
    await renderReplays({ get_watcher_status: watcher({ daily_quota_reset_at_ms: reset, daily_quota_message: 'Daily upload limit reached' }) });
    const banner = () => screen.queryByText(/^Daily upload quota reached — resets at/);
    const pill = () => screen.queryByText(/Daily quota • resets/);
    expect(banner()).toBeTruthy();
    expect(pill()).toBeTruthy();
    await wait(89_999);
    expect(banner()).toBeTruthy();
    await wait(1);
    expect(banner()).toBeNull();
    expect(pill()).toBeNull();
  });

  it('the latest match banner shows the result and opens the match page', async () => {
    const fake = await renderReplays();
    act(() => fake.fire('replay-processed', result({ id: 'm', player_winner: false, game_length_secs: 754 })));
    const banner = screen.getByRole('region', { name: 'Latest uploaded match' });
    expect(banner.textContent).toContain('Latest Match Ready');
    expect(banner.textContent).toContain('Defeat Jaina on Cursed Hollow • 12:34');
    await user().click(within(banner).getByRole('button', { name: /View Match/ }));
    await flush();
    expect(fake.opened).toEqual(['https://www.tarvex.example/replays/5b1c2a9e-0000-4000-8000-000000000001']);
    await user().click(within(banner).getByRole('button', { name: 'Dismiss latest match banner' }));
    expect(screen.queryByRole('region', { name: 'Latest uploaded match' })).toBeNull();
  });
});

describe('scans', () => {
  it('shows the running scan with its progress and then the summary', async () => {
    const fake = await renderReplays({ scan_directory: { total_files: 40 }, cancel_scan: true });
    await user().click(screen.getByRole('button', { name: /Scan Folder/ }));
    expect(fake.calls.find((c) => c.cmd === 'scan_directory')?.args).toEqual({ directoryPath: '/home/player/Accounts' });
    act(() => fake.fire('scan-progress', { processed: 3, scanned: 12, total: 40, uploaded: 2, duplicates: 1, skipped: 0, errors: 0, stage: 'scanning' }));
    const bar = screen.getByRole('progressbar', { name: 'Scan progress' });
    expect([bar.getAttribute('aria-valuenow'), bar.getAttribute('aria-valuemax')]).toEqual(['12', '40']);
    expect(screen.getByText('12 / 40 scanned')).toBeTruthy();
    expect(screen.getByRole('button', { name: /Scanning…/ }).hasAttribute('disabled')).toBe(true);
    act(() => fake.fire('scan-progress', { processed: 30, scanned: 40, total: 40, uploaded: 20, duplicates: 5, skipped: 2, errors: 3, stage: 'uploading' }));
    expect(screen.getByText('30 / 40 processed')).toBeTruthy();
    expect(screen.getByText('Failed 3')).toBeTruthy();
    act(() => fake.fire('scan-complete', { processed: 40, total: 40, uploaded: 25, duplicates: 10, skipped: 2, errors: 3, quota_reached: false, quota_deferred: 0 }));
    expect(screen.getByText('Scan complete: 25 uploaded, 10 duplicates, 2 skipped, 3 failed (40 files)')).toBeTruthy();
    await user().click(screen.getByRole('button', { name: 'Dismiss scan summary' }));
    expect(screen.queryByText(/^Scan complete/)).toBeNull();
  });
});
