import { describe, expect, it } from 'vitest';
import type { LocalToonFolder } from '../api/types';
import { account } from '../../test/fixtures';
import { canResetToAuto, claimedSet, folderAge, folderCap, folderLimit, initialTicks, proposeSelection, selectionSummary, toggleTick } from './folders';

const DAY = 86_400_000;
const NOW = new Date(2025, 4, 20, 12, 0, 0).getTime();

const folder = (n: number, over: Partial<LocalToonFolder> = {}): LocalToonFolder => ({
  toonHandle: `1-Hero-1-${1000 + n}`,
  region: 1,
  replayCount: 10,
  latestReplayMs: NOW - n * DAY,
  playerName: null,
  battletag: null,
  claimedOnServer: false,
  ...over,
});

// Twelve local folders, the newest first; folder 5 is also claimed.
const twelve = Array.from({ length: 12 }, (_, i) => folder(i));
const claims = [{ handle: ' 1-HERO-1-1005 ' }, { handle: '2-Hero-1-77' }, { handle: '3-Hero-1-88' }, { handle: '' }];

describe('the limit and the cap', () => {
  it.each([
    ['the account limit', 5, 8, 5],
    ['an account limit of 0 falls back to the watcher', 0, 8, 8],
    ['no account limit and no watcher record', null, null, 10],
  ])('%s', (_n, own, reported, limit) => {
    const watcherLimit = reported === null ? null : { localCount: 12, serverClaimedCount: 0, projectedCount: 12, maxAllowed: reported, pausedFoldersCount: 2 };
    expect(folderLimit(account({ maxClaimedToons: own }), watcherLimit)).toBe(limit);
  });

  it.each([
    [10, 10],
    [7.9, 7],
    [0.5, 1],
    [0, 10],
    [undefined, 10],
  ])('cap of %s is %d', (limit, cap) => expect(folderCap(limit)).toBe(cap));
});

describe('the automatic proposal', () => {
  it('ticks the claimed local folder and fills the remaining slots with the newest others', () => {
    const claimed = claimedSet(claims);
    expect(claimed.size).toBe(3);
    const ticks = proposeSelection(twelve, claimed, 10);
    // 10 slots minus 3 claimed toons leaves 7 for the newest unclaimed folders.
    expect(ticks).toEqual(['1-Hero-1-1005', ...[0, 1, 2, 3, 4, 6, 7].map((i) => `1-Hero-1-${1000 + i}`)]);
    const s = selectionSummary(twelve, ticks, claims, 10);
    expect([s.claimedCount, s.newlySelected.length, s.projectedTotal, s.exceeds]).toEqual([3, 7, 10, false]);
    expect(s.otherDevice.map((t) => t.handle)).toEqual(['2-Hero-1-77', '3-Hero-1-88']);
    // One more new folder is over the limit.
    const over = selectionSummary(twelve, [...ticks, '1-Hero-1-1008'], claims, 10);
    expect([over.projectedTotal, over.exceeds]).toEqual([11, true]);
  });

  it('orders equal dates by more replays, then by handle', () => {
    const same = NOW - DAY;
    const folders = [
      folder(1, { toonHandle: '1-Hero-1-9', latestReplayMs: same, replayCount: 5 }),
      folder(2, { toonHandle: '1-Hero-1-3', latestReplayMs: same, replayCount: 5 }),
      folder(3, { toonHandle: '1-Hero-1-5', latestReplayMs: same, replayCount: 50 }),
      folder(4, { toonHandle: '1-Hero-1-1', latestReplayMs: same - 1, replayCount: 500 }),
    ];
    expect(proposeSelection(folders, new Set(), 3)).toEqual(['1-Hero-1-5', '1-Hero-1-3', '1-Hero-1-9']);
  });

  it('counts a folder the service marked as uploaded as claimed', () => {
    const folders = [folder(0), folder(1, { claimedOnServer: true }), folder(2)];
    expect(proposeSelection(folders, new Set(), 1)).toEqual(['1-Hero-1-1001', '1-Hero-1-1000']);
    expect(selectionSummary(folders, ['1-Hero-1-1001'], [], 1).newlySelected).toEqual([]);
  });
});

describe('ticks', () => {
  it('a saved allowlist ticks its folders whatever their letter case', () => {
    expect(initialTicks(twelve, [' 1-HERO-1-1003 ', '1-hero-1-1011', '9-Hero-9-9'], new Set(), 10)).toEqual(['1-Hero-1-1003', '1-Hero-1-1011']);
    expect(initialTicks(twelve, [], new Set(), 10)).toEqual([]);
  });

  it('toggling matches without regard to case and removes the entry as stored', () => {
    expect(toggleTick(['1-HERO-1-1', '2-Hero-1-2'], '1-hero-1-1')).toEqual(['2-Hero-1-2']);
    expect(toggleTick(['2-Hero-1-2'], '1-Hero-1-1')).toEqual(['2-Hero-1-2', '1-Hero-1-1']);
  });

  it.each([
    ['11 local folders over a limit of 10', 11, [], false],
    ['10 local folders', 10, [], true],
    ['10 local folders and a claim elsewhere', 10, ['5-Hero-1-1'], false],
    ['10 local folders and a claim of one of them', 10, ['1-hero-1-1000'], true],
  ])('reset to automatic: %s', (_n, count, claimed, shown) => {
    expect(canResetToAuto(twelve.slice(0, count as number), claimedSet((claimed as string[]).map((handle) => ({ handle }))), 10)).toBe(shown);
  });
});

describe('age of a folder', () => {
  const at = (y: number, m: number, d: number, h = 12) => new Date(y, m, d, h).getTime();
  const monthDay = (ms: number, year = false) =>
    new Date(ms).toLocaleDateString(undefined, year ? { month: 'short', day: 'numeric', year: 'numeric' } : { month: 'short', day: 'numeric' });
  it.each([
    ['no date', 0, 'Unknown date'],
    ['not a number', Number.NaN, 'Unknown date'],
    ['in the future', NOW + DAY, 'Today'],
    ['23 hours ago', NOW - 23 * 3_600_000, 'Today'],
    ['a day ago', NOW - DAY, 'Yesterday'],
    ['47 hours ago', NOW - 47 * 3_600_000, 'Yesterday'],
    ['29 days ago', NOW - 29 * DAY, '29d ago'],
    ['30 days ago', at(2025, 3, 20), monthDay(at(2025, 3, 20))],
    ['300 days ago', NOW - 300 * DAY, monthDay(NOW - 300 * DAY)],
    ['301 days ago', NOW - 301 * DAY, monthDay(NOW - 301 * DAY, true)],
  ])('%s', (_n, ms, text) => expect(folderAge(ms, NOW)).toBe(text));

  it('names the month and shows the year only past 300 days', () => {
    expect(folderAge(at(2025, 3, 20), NOW)).toMatch(/Apr/);
    expect(folderAge(NOW - 400 * DAY, NOW)).toMatch(/2024/);
    expect(folderAge(NOW - 200 * DAY, NOW)).not.toMatch(/2024|2025/);
  });
});
