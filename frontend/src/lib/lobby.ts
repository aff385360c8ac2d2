// The Live Scout screen's arithmetic: which rating a player shows for a
// mode, team averages, the estimated win probability and the tier labels.

import type { LobbyHeroStat, LobbyModeRating, LobbyPlayerScout } from '../api/types';

export const RATING_MODES = ['Storm League', 'Quick Match', 'ARAM', 'All Modes'] as const;
export const ALL_MODES = 'All Modes';

// A mode's rating without its mode, with the top heroes always present.
export type PlayerRating = Omit<LobbyModeRating, 'gameType' | 'topHeroes'> & { topHeroes: LobbyHeroStat[] };

function fromMode(r: LobbyModeRating): PlayerRating {
  return {
    mmr: r.mmr,
    leagueTier: r.leagueTier,
    isCalibrating: r.isCalibrating,
    gamesPlayed: r.gamesPlayed,
    wins: r.wins,
    losses: r.losses,
    winRate: r.winRate,
    topHeroes: r.topHeroes ?? [],
  };
}

const rated = (r: LobbyModeRating | undefined): r is LobbyModeRating => !!r && typeof r.mmr === 'number' && r.mmr > 0;

export function ratingFor(player: LobbyPlayerScout, mode: string): PlayerRating | null {
  const byMode = player.ratingsByMode ?? {};
  if (mode !== ALL_MODES) {
    const entry = Object.hasOwn(byMode, mode) ? byMode[mode] : undefined;
    return entry ? fromMode(entry) : null;
  }
  // The busiest rated mode stands for the player; the record's own overall
  // figures stand for games and heroes.
  let best: LobbyModeRating | undefined;
  for (const r of Object.values(byMode)) {
    if (!rated(r)) continue;
    if (!best || r.gamesPlayed > best.gamesPlayed || (r.gamesPlayed === best.gamesPlayed && r.mmr > best.mmr)) best = r;
  }
  return {
    mmr: best ? best.mmr : 0,
    leagueTier: best ? best.leagueTier : 'Unranked',
    isCalibrating: best ? best.isCalibrating : false,
    gamesPlayed: player.gamesPlayed,
    wins: player.wins,
    losses: player.losses,
    winRate: player.winRate,
    topHeroes: player.topHeroes ?? [],
  };
}

export function teamAverage(players: LobbyPlayerScout[], team: number, mode: string): number | null {
  const values = players
    .filter((p) => p.team === team)
    .map((p) => ratingFor(p, mode)?.mmr ?? 0)
    .filter((mmr) => mmr > 0);
  if (values.length === 0) return null;
  return Math.round(values.reduce((a, b) => a + b, 0) / values.length);
}

// Blue's chance in percent; red's is 100 minus it. Clamped so that a lopsided
// lobby never reads as a certainty.
export function blueWinProbability(blue: number | null, red: number | null): number {
  if (blue === null || red === null) return 50;
  const d = blue - red;
  const p = 100 / (1 + Math.pow(10, -d / 400));
  return Math.round(Math.min(85, Math.max(15, p)));
}

export function tierLabel(tier: string | null | undefined): string {
  if (!tier || tier.toLowerCase() === 'unranked') return 'Unranked';
  return tier.charAt(0).toUpperCase() + tier.slice(1).toLowerCase();
}

const TIERS = ['master', 'diamond', 'platinum', 'gold', 'silver', 'bronze'] as const;

export function tierClass(tier: string | null | undefined): string {
  const lower = (tier ?? '').toLowerCase();
  const found = TIERS.find((t) => lower.includes(t));
  return found ? `tier-${found}` : 'tier-none';
}

export function winRateClass(winRate: number | null | undefined, games: number): string {
  if (!(games > 0) || typeof winRate !== 'number' || !Number.isFinite(winRate)) return 'wr-muted';
  if (winRate >= 55) return 'wr-strong';
  if (winRate >= 50) return 'wr-good';
  if (winRate < 46) return 'wr-warn';
  return 'wr-neutral';
}

// The mode selection when the lobby changes: the detected mode when it is
// one of the tabs, else the recommended one as sent, else unchanged.
export function modeForLobby(
  current: string,
  detectedMode: string | null | undefined,
  recommendedMode: string | null | undefined,
): string {
  if (detectedMode && (RATING_MODES as readonly string[]).includes(detectedMode)) return detectedMode;
  if (recommendedMode) return recommendedMode;
  return current;
}

// "Name#1234" -> ["Name", "1234"]; a tag without "#" has no number part.
export function splitBattletag(tag: string): [string, string | null] {
  const at = tag.lastIndexOf('#');
  if (at < 0) return [tag, null];
  return [tag.slice(0, at), tag.slice(at + 1)];
}
