import { describe, expect, it } from 'vitest';
import { modeRating, player } from '../../test/fixtures';
import { blueWinProbability, modeForLobby, ratingFor, splitBattletag, teamAverage, tierClass, tierLabel, winRateClass } from './lobby';
import { lobbyRegion, partyLabel, regionCode } from './labels';

describe('win probability of blue', () => {
  it.each([
    ['equal averages', 2000, 2000, 50],
    ['a missing average', null, 2000, 50],
    ['both missing', null, null, 50],
    ['200 ahead', 2200, 2000, 76],
    ['200 behind', 2000, 2200, 24],
    ['600 ahead clamps at 85, not 97', 2400, 1800, 85],
    ['600 behind clamps at 15', 1800, 2400, 15],
    ['a small lead rounds', 2010, 2000, 51],
  ])('%s', (_n, blue, red, p) => expect(blueWinProbability(blue, red)).toBe(p));
});

describe('rating of a player for a mode', () => {
  const sl = modeRating({ mmr: 2500, gamesPlayed: 50, leagueTier: 'master' });
  const qm = modeRating({ gameType: 'Quick Match', mmr: 2100, gamesPlayed: 300, leagueTier: 'gold' });
  const aram = modeRating({ gameType: 'ARAM', mmr: 2300, gamesPlayed: 300, leagueTier: 'platinum', isCalibrating: true });
  const p = player(0, { ratingsByMode: { 'Storm League': sl, 'Quick Match': qm, ARAM: aram }, gamesPlayed: 700, wins: 400, losses: 300, winRate: 57.1 });

  it('a named mode takes that entry or none', () => {
    expect(ratingFor(p, 'Storm League')?.mmr).toBe(2500);
    expect(ratingFor(p, 'Hero League')).toBeNull();
    // A key that only exists on every object is no rating.
    expect(ratingFor(p, 'constructor')).toBeNull();
  });

  it('All Modes takes the busiest rated mode, the higher rating on a tie, and the overall figures', () => {
    expect(ratingFor(p, 'All Modes')).toEqual({
      mmr: 2300,
      leagueTier: 'platinum',
      isCalibrating: true,
      gamesPlayed: 700,
      wins: 400,
      losses: 300,
      winRate: 57.1,
      topHeroes: [],
    });
  });

  it('All Modes with only zero ratings is unranked but keeps the overall games', () => {
    const zero = player(1, { ratingsByMode: { 'Storm League': modeRating({ mmr: 0, gamesPlayed: 900 }) }, gamesPlayed: 42 });
    expect(ratingFor(zero, 'All Modes')).toMatchObject({ mmr: 0, leagueTier: 'Unranked', isCalibrating: false, gamesPlayed: 42 });
  });

  it('team averages count only rated players and round', () => {
    const players = [
      player(0, { team: 0, ratingsByMode: { 'Storm League': modeRating({ mmr: 2001 }) } }),
      player(1, { team: 0, ratingsByMode: { 'Storm League': modeRating({ mmr: 2002 }) } }),
      player(2, { team: 0, ratingsByMode: { 'Storm League': modeRating({ mmr: 0 }) } }),
      player(5, { team: 1 }),
    ];
    expect(teamAverage(players, 0, 'Storm League')).toBe(2002);
    expect(teamAverage(players, 1, 'Storm League')).toBeNull();
  });
});

describe('mode selection when the lobby changes', () => {
  it.each([
    ['a detected tab wins', 'Storm League', 'ARAM', 'Quick Match', 'ARAM'],
    ['an unknown detected mode falls to the recommended one, as sent', 'Storm League', 'Brawl', 'Hero League', 'Hero League'],
    ['nothing known keeps the selection', 'Quick Match', null, null, 'Quick Match'],
  ])('%s', (_n, current, detected, recommended, expected) => expect(modeForLobby(current, detected, recommended)).toBe(expected));
});

describe('labels', () => {
  it.each([
    [undefined, 'Unranked', 'tier-none'],
    ['UNRANKED', 'Unranked', 'tier-none'],
    ['DIAMOND 3', 'Diamond 3', 'tier-diamond'],
    ['grandmaster', 'Grandmaster', 'tier-master'],
    ['silver', 'Silver', 'tier-silver'],
  ])('tier %s', (tier, label, cls) => {
    expect(tierLabel(tier)).toBe(label);
    expect(tierClass(tier)).toBe(cls);
  });

  it.each([
    [60, 10, 'wr-strong'],
    [55, 10, 'wr-strong'],
    [52, 10, 'wr-good'],
    [50, 10, 'wr-good'],
    [47, 10, 'wr-neutral'],
    [45.9, 10, 'wr-warn'],
    [70, 0, 'wr-muted'],
    [null, 10, 'wr-muted'],
  ])('win rate %s over %d games', (wr, games, cls) => expect(winRateClass(wr, games)).toBe(cls));

  it.each([
    [1, 'NA', 'NA', 'na'],
    [2, 'EU', 'EU', 'eu'],
    [3, 'KR', 'KR', 'kr'],
    [5, 'CN', 'CN', 'cn'],
    [4, 'R4', 'NA', 'na'],
    [98, 'R98', 'NA', 'na'],
  ])('region %d', (region, code, lobbyCode, segment) => {
    expect(regionCode(region)).toBe(code);
    expect(lobbyRegion(region)).toEqual({ code: lobbyCode, segment });
  });

  it.each([
    ['party-1', 'Party A'],
    ['party-2', 'Party B'],
    ['party-3', 'Party C'],
    ['party-4', 'Party D'],
    ['party-5', null],
    ['toString', null],
    [null, null],
  ])('party %s', (id, label) => expect(partyLabel(id)).toBe(label));

  it.each([
    ['Name#1234', ['Name', '1234']],
    ['A#B#77', ['A#B', '77']],
    ['NoNumber', ['NoNumber', null]],
  ])('battletag %s', (tag, parts) => expect(splitBattletag(tag)).toEqual(parts));
});
