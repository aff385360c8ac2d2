import { describe, expect, it } from 'vitest';
import { account } from '../../test/fixtures';
import { gameLength, patchOf, rowLabel, standingDisplay, statusDisplay } from './history';

const row = (type: string | undefined, message?: unknown, game_result: string | null = 'Storm League (2.55)') => ({
  tarvex_status: (type === undefined ? undefined : { type, message }) as never,
  game_result,
});

describe('status of a history row', () => {
  it.each([
    // type, message, badge, message shown, opens the error dialog
    ['Queued', 'Queued for processing', 'Success', 'Queued for processing', false],
    ['Queued', undefined, 'Success', 'Queued', false],
    ['Success', '', 'Success', 'Success', false],
    ['Duplicate', undefined, 'Duplicate', 'Already uploaded', false],
    ['InFlight', undefined, 'Duplicate', 'Already being uploaded', false],
    ['RateLimited', 'Slow down', 'Rate Limited', 'Slow down', false],
    ['RateLimited', null, 'Rate Limited', 'RateLimited', false],
    ['Unreadable', 'bad MPQ header', 'Unreadable', 'Unreadable replay: bad MPQ header', true],
    ['Forbidden', undefined, 'Failed', 'Uploader blocked', true],
    ['Forbidden', 'Install revoked', 'Failed', 'Install revoked', true],
    ['Rejected', 'Invalid replay', 'Failed', 'Invalid replay', true],
    ['Unauthorized', undefined, 'Failed', 'Unauthorized', true],
    ['Error', 42, 'Failed', 'Error', true],
    [undefined, undefined, '', 'Unknown error', false],
    ['SomethingNew', 'x', '', 'Unknown error', false],
  ])('%s with message %j', (type, message, badge, shown, dialog) => {
    const s = statusDisplay(row(type, message));
    expect([s.badge, s.message, s.opensDialog]).toEqual([badge, shown, dialog]);
  });
});

describe('skip reasons', () => {
  it.each([
    ['brawl', 'Skipped • Brawl', 'Brawls are not tracked on TARVEX'],
    ['old_patch', 'Skipped • Old Patch', 'Replay patch is older than the supported patch window (replay patch 2.55.3)'],
    ['server_skipped', 'Skipped • Server', 'TARVEX chose not to process this replay'],
    ['unsupported_patch', 'Skipped • Old Patch', 'TARVEX no longer accepts replays from this patch'],
    ['unknown_mode', 'Skipped • Unknown Mode', 'Game mode could not be determined'],
    ['disallowed_mode', 'Skipped • AI / Custom', 'This game mode is not tracked on TARVEX'],
    ['no_winner', 'Skipped • Incomplete', 'Match has no winner (disconnect or early leave)'],
    ['too_large', 'Skipped • Too Large', 'File is larger than TARVEX accepts'],
    ['something_else', 'Skipped', 'Replay skipped'],
    // A key every object has is no reason.
    ['constructor', 'Skipped', 'Replay skipped'],
  ])('%s', (reason, badge, message) => {
    const s = statusDisplay(row('Skipped', reason, 'Storm League (2.55.3)'));
    expect([s.badge, s.message]).toEqual([badge, message]);
  });

  it('an old patch without a patch in the game result gives the long reason alone', () => {
    expect(statusDisplay(row('Skipped', 'old_patch', 'Storm League')).message).toBe('Replay patch is older than the supported patch window');
  });

  it.each([
    ['Storm League (2.55.3)', '2.55.3'],
    ['Quick Match (2.49)', '2.49'],
    ['ARAM (v2.55) (2.53.0.91756)', '2.53.0.91756'],
    ['Storm League (2)', null],
    ['Storm League 2.55', null],
    [null, null],
  ])('patch of %j', (text, patch) => expect(patchOf(text)).toBe(patch));
});

describe('labels of a row', () => {
  it.each([
    [{ player_hero: 'Jaina', map_name: 'Cursed Hollow' }, 'Jaina on Cursed Hollow'],
    [{ player_hero: 'Jaina', map_name: null }, 'Jaina'],
    [{ player_hero: null, map_name: 'Cursed Hollow' }, 'on Cursed Hollow'],
    [{ player_hero: '', map_name: null }, 'x.StormReplay'],
  ])('%j', (fields, label) => expect(rowLabel({ file_name: 'x.StormReplay', ...fields })).toBe(label));

  it.each([
    [1260, '21:00'],
    [61.4, '1:01'],
    [59.6, '1:00'],
    [0, null],
    [-5, null],
    [Number.NaN, null],
    [null, null],
  ])('game length %s', (secs, text) => expect(gameLength(secs)).toBe(text));
});

describe('account standing', () => {
  it.each([
    [' Trusted ', 'trusted', 'Trusted', false],
    ['ESTABLISHED', 'established', 'Established', false],
    ['probation', 'new', 'New · Verifying', true],
    ['new', 'new', 'New · Verifying', true],
  ])('%j', (standing, kind, label, banner) => {
    const d = standingDisplay(account({ standing }));
    expect([d?.kind, d?.label, d?.banner !== null]).toEqual([kind, label, banner]);
  });

  it.each([[null], [''], ['   ']])('%j gives no display', (standing) => expect(standingDisplay(account({ standing }))).toBeNull());
});
