import { describe, expect, it } from 'vitest';
import { installWaitText, minutesLeft, postponeDate, readyUpdateLabel, resetTextWithNote, resetTime } from './text';

const at = (h: number, m: number) => new Date(2025, 4, 1, h, m).getTime();
const timeOf = (ms: number) => new Date(ms).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });

describe('reset time', () => {
  it.each([
    ['missing', undefined, 'UTC midnight', 'UTC midnight'],
    ['null', null, 'UTC midnight', 'UTC midnight'],
    ['zero', 0, 'UTC midnight', 'UTC midnight'],
    ['negative', -5, 'UTC midnight', 'UTC midnight'],
    ['not finite', Number.POSITIVE_INFINITY, 'UTC midnight', 'UTC midnight'],
    ['NaN', Number.NaN, 'UTC midnight', 'UTC midnight'],
    ['a time', at(9, 5), timeOf(at(9, 5)), `${timeOf(at(9, 5))} (UTC midnight)`],
  ])('%s', (_n, ms, plain, withNote) => {
    expect(resetTime(ms as number)).toBe(plain);
    expect(resetTextWithNote(ms as number)).toBe(withNote);
  });

  it('writes two-digit minutes', () => expect(resetTime(at(9, 5))).toMatch(/05/));
});

describe('minutes left', () => {
  it.each([
    [0, '< 1 min'],
    [60, '< 1 min'],
    [61, '~2 min'],
    [120, '~2 min'],
    [121, '~3 min'],
    [3600, '~60 min'],
  ])('%d s gives %s', (secs, text) => expect(minutesLeft(secs)).toBe(text));
});

describe('postpone date', () => {
  it('falls back to "later" for a time that cannot be written', () => expect(postponeDate(Number.NaN)).toBe('later'));
  it('names the month, day, hour and minute', () => {
    const text = postponeDate(at(14, 7));
    expect(text).toMatch(/May/);
    expect(text).toMatch(/07/);
  });
});

describe('install wait text and header label', () => {
  const now = at(12, 0);
  const later = at(18, 30);
  it.each([
    ['postponed', { reason: 'postponed', until_ms: later }, null, `Automatic install postponed until ${postponeDate(later)}.`, 'Update v1.2.0 postponed'],
    ['no reason, postponed time ahead', undefined, later, `Automatic install postponed until ${postponeDate(later)}.`, 'Update v1.2.0 postponed'],
    ['no reason, postponed time past', undefined, at(1, 0), null, 'Update v1.2.0 installs when idle'],
    ['game running', { reason: 'hots-running' }, null, 'Waiting for Heroes of the Storm to close before installing.', 'Update v1.2.0 waiting (HotS running)'],
    ['scan', { reason: 'scan-active' }, null, 'Waiting for the current replay scan to finish.', 'Update v1.2.0 waiting (scanning)'],
    ['uploads', { reason: 'uploads-active' }, null, 'Waiting for active replay uploads to finish.', 'Update v1.2.0 waiting (uploading)'],
    ['live match', { reason: 'live-match-active' }, null, 'Waiting for the current live match to finish.', 'Update v1.2.0 waiting (in match)'],
    ['quiet period', { reason: 'quiet-period', remaining_secs: 150 }, null, 'Installs automatically once idle (~3 min remaining).', 'Update v1.2.0 installs in ~3 min'],
    ['quiet period under a minute', { reason: 'quiet-period', remaining_secs: 30 }, null, 'Installs automatically once idle (< 1 min remaining).', 'Update v1.2.0 installs in < 1 min'],
    ['dry run', { reason: 'dry-run' }, null, 'Automatic idle install is disabled in dry-run mode.', 'Update v1.2.0 ready (dry run)'],
    ['ready to install', { reason: 'ready-to-install' }, null, 'Ready — installing on the next idle check.', 'Update v1.2.0 installs when idle'],
    ['an unknown reason', { reason: 'something-new' }, null, null, 'Update v1.2.0 installs when idle'],
  ])('%s', (_n, waiting, postponed, text, label) => {
    expect(installWaitText(waiting as never, postponed, now)).toBe(text);
    expect(readyUpdateLabel('1.2.0', waiting as never, postponed, now)).toBe(label);
  });
});
