import { describe, expect, it } from 'vitest';
import { account, pairing, result, scanSummary, settings, stats, watcher } from '../../test/fixtures';
import type { ActiveRow, AppState, Toast } from './reducer';
import { Action, ZERO_STATS, hasMatchPage, initialState, reducer } from './reducer';

const s = (over: Partial<AppState> = {}): AppState => ({ ...initialState, ...over });
const row = (id: string, addedAt: number, stage = 'hashing'): ActiveRow => ({ id, file_name: `${id}.StormReplay`, stage, progress: 10, addedAt });
const toast = (id: number): Toast => ({ id, kind: 'info', text: `t${id}` });
const errors = (n: number) => Array.from({ length: n }, (_, i) => result({ id: `e${i}` }));
const ready = (waiting_on?: unknown) => ({ status: 'ready', version: '0.7.0', ...(waiting_on ? { waiting_on } : {}) }) as never;

// [name, state before, action, the fields expected after]
const cases: Array<[string, AppState, Action, Partial<AppState>]> = [
  ['ready', s(), { type: 'ready' }, { ready: true }],
  ['config with settings', s({ configError: 'old' }), { type: 'config', config: settings() }, { config: settings(), configError: null }],
  ['config error keeps the previous settings', s({ config: settings({ launch_on_startup: true }) }), { type: 'config', config: null, error: 'boom' }, { config: settings({ launch_on_startup: true }), configError: 'boom' }],
  ['watcher', s(), { type: 'watcher', watcher: watcher({ status: 'error', error: 'gone' }) }, { watcher: watcher({ status: 'error', error: 'gone' }) }],
  ['stats', s(), { type: 'stats', stats: stats({ total: 3 }) }, { stats: stats({ total: 3 }) }],
  ['scan progress clears the last summary', s({ lastScan: scanSummary({ uploaded: 1 }) }), { type: 'scan-progress', progress: { processed: 1, total: 2, duplicates: 0, skipped: 0, uploaded: 0, errors: 0, scanned: 1, stage: 'scanning' } }, { lastScan: null, scan: { processed: 1, total: 2, duplicates: 0, skipped: 0, uploaded: 0, errors: 0, scanned: 1, stage: 'scanning' } }],
  ['scan done with uploads keeps the summary', s({ historyVersion: 4 }), { type: 'scan-done', summary: scanSummary({ uploaded: 2, total: 2 }) }, { scan: null, lastScan: scanSummary({ uploaded: 2, total: 2 }), historyVersion: 5 }],
  ['scan done with errors keeps the summary', s(), { type: 'scan-done', summary: scanSummary({ errors: 1 }) }, { lastScan: scanSummary({ errors: 1 }), historyVersion: 1 }],
  ['scan done at the quota keeps the summary', s(), { type: 'scan-done', summary: scanSummary({ quota_reached: true }) }, { lastScan: scanSummary({ quota_reached: true }), historyVersion: 1 }],
  ['scan of only duplicates and skips shows nothing', s({ lastScan: scanSummary({ uploaded: 1 }) }), { type: 'scan-done', summary: scanSummary({ duplicates: 3, skipped: 2, total: 5 }) }, { lastScan: null, historyVersion: 1 }],
  ['cancelled scan', s({ scan: {} as never }), { type: 'scan-done' }, { scan: null, lastScan: null, historyVersion: 1 }],
  ['dismiss last scan', s({ lastScan: scanSummary({ uploaded: 1 }) }), { type: 'dismiss-last-scan' }, { lastScan: null }],
  ['ready and postponed takes the time', s(), { type: 'update', phase: ready({ reason: 'postponed', until_ms: 5000 }) }, { update: ready({ reason: 'postponed', until_ms: 5000 }), updatePostponedUntil: 5000 }],
  ['ready waiting on a scan clears the time', s({ updatePostponedUntil: 5000 }), { type: 'update', phase: ready({ reason: 'scan-active' }) }, { update: ready({ reason: 'scan-active' }), updatePostponedUntil: null }],
  ['ready without a reason clears the time', s({ updatePostponedUntil: 5000 }), { type: 'update', phase: ready() }, { update: ready(), updatePostponedUntil: null }],
  ['available leaves the time', s({ updatePostponedUntil: 5000 }), { type: 'update', phase: { status: 'available', version: '0.7.0', url: 'https://x.example' } }, { updatePostponedUntil: 5000, update: { status: 'available', version: '0.7.0', url: 'https://x.example' } }],
  ['update postponed', s(), { type: 'update-postponed', until: 99 }, { updatePostponedUntil: 99 }],
  ['progress adds a row at the current time', s(), { type: 'progress', id: 'a', file_name: 'a.StormReplay', stage: 'hashing', progress: 10, now: 7 }, { active: { a: row('a', 7) } }],
  ['progress keeps the first time of a row', s({ active: { a: row('a', 7) } }), { type: 'progress', id: 'a', file_name: 'a.StormReplay', stage: 'uploading_tarvex', progress: 50, now: 9 }, { active: { a: { ...row('a', 7, 'uploading_tarvex'), progress: 50 } } }],
  ['complete removes the row', s({ active: { a: row('a', 7), b: row('b', 8) } }), { type: 'progress', id: 'a', file_name: 'a', stage: 'complete', progress: 100, now: 9 }, { active: { b: row('b', 8) } }],
  ['complete of an unknown id changes nothing', s({ active: { b: row('b', 8) } }), { type: 'progress', id: 'zz', file_name: 'z', stage: 'complete', progress: 100, now: 9 }, { active: { b: row('b', 8) } }],
  ['finished removes the row', s({ active: { a: row('a', 1) } }), { type: 'finished', id: 'a' }, { active: {} }],
  ['prune drops rows older than the limit', s({ active: { old: row('old', 10), young: row('young', 50) } }), { type: 'prune-active', olderThan: 20 }, { active: { young: row('young', 50) } }],
  ['transient error goes first and replaces its id', s({ transientErrors: [result({ id: 'x' }), result({ id: 'y' })] }), { type: 'transient-error', result: result({ id: 'y', file_name: 'new' }) }, { transientErrors: [result({ id: 'y', file_name: 'new' }), result({ id: 'x' })] }],
  ['a 21st transient error pushes out the oldest', s({ transientErrors: errors(20) }), { type: 'transient-error', result: result({ id: 'new' }) }, { transientErrors: [result({ id: 'new' }), ...errors(19)] }],
  ['clear transient errors', s({ transientErrors: errors(2) }), { type: 'clear-transient-errors' }, { transientErrors: [] }],
  ['history changed', s({ historyVersion: 2 }), { type: 'history-changed' }, { historyVersion: 3 }],
  ['history cleared resets counters and lists', s({ stats: stats({ total: 9 }), active: { a: row('a', 1) }, transientErrors: errors(1), lastScan: scanSummary({ uploaded: 1 }), latestMatch: result(), historyVersion: 1 }), { type: 'history-cleared' }, { stats: ZERO_STATS, active: {}, transientErrors: [], lastScan: null, latestMatch: null, historyVersion: 2 }],
  ['lobby', s(), { type: 'lobby', lobby: null }, { lobby: null }],
  ['a paired account ends the pairing', s({ pairing: pairing() }), { type: 'account', account: account({ paired: true }) }, { account: account({ paired: true }), pairing: null }],
  ['an unpaired account keeps the pairing', s({ pairing: pairing() }), { type: 'account', account: account() }, { account: account(), pairing: pairing() }],
  ['pairing', s(), { type: 'pairing', pairing: pairing() }, { pairing: pairing() }],
  ['account busy', s(), { type: 'account-busy', busy: true }, { accountBusy: true }],
  ['latest match', s(), { type: 'latest-match', match: result() }, { latestMatch: result() }],
  ['a sixth toast pushes out the oldest', s({ toasts: [1, 2, 3, 4, 5].map(toast) }), { type: 'toast', toast: toast(6) }, { toasts: [2, 3, 4, 5, 6].map(toast) }],
  ['dismiss toast', s({ toasts: [1, 2].map(toast) }), { type: 'dismiss-toast', id: 1 }, { toasts: [toast(2)] }],
];

describe('reducer', () => {
  it.each(cases)('%s', (_name, before, action, expected) => {
    const frozen = structuredClone(before);
    const after = reducer(before, action);
    expect(after).toEqual({ ...before, ...expected });
    expect(before).toEqual(frozen);
  });

  it('returns the same state when nothing changes, so nothing re-renders', () => {
    const before = s({ active: { b: row('b', 8) } });
    expect(reducer(before, { type: 'finished', id: 'zz' })).toBe(before);
    expect(reducer(before, { type: 'prune-active', olderThan: 1 })).toBe(before);
  });
});

describe('match page', () => {
  it.each([
    ['success with a fingerprint', result(), true],
    ['queued', result({ tarvex_status: { type: 'Queued', message: '' } }), true],
    ['duplicate', result({ tarvex_status: { type: 'Duplicate' } }), true],
    ['in flight', result({ tarvex_status: { type: 'InFlight' } }), true],
    ['skipped', result({ tarvex_status: { type: 'Skipped', message: 'old_patch' } }), false],
    ['blank fingerprint', result({ fingerprint: '  ' }), false],
    ['no fingerprint', result({ fingerprint: null }), false],
  ])('%s: %s', (_n, r, expected) => expect(hasMatchPage(r)).toBe(expected));
});
