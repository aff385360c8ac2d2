// How a processed replay reads on the Replays screen: its status badge and
// message, skip reasons, the match patch, labels, and the account standing.

import type { AccountStatus, UploadResult } from '../api/types';

export const PAGE_SIZE = 20;

export const HISTORY_TABS = [
  ['all', 'All'],
  ['processing', 'Processing'],
  ['success', 'Success'],
  ['duplicate', 'Duplicate'],
  ['skipped', 'Skipped'],
  ['failed', 'Failed'],
] as const;
export type HistoryTab = (typeof HISTORY_TABS)[number][0];

// The back end knows no Processing tab: those rows live in the page alone.
export const backendTab = (tab: HistoryTab) => (tab === 'processing' ? 'all' : tab);

export const SKIP_REASONS: Record<string, { short: string; long: string }> = {
  brawl: { short: 'Brawl', long: 'Brawls are not tracked on TARVEX' },
  old_patch: { short: 'Old Patch', long: 'Replay patch is older than the supported patch window' },
  server_skipped: { short: 'Server', long: 'TARVEX chose not to process this replay' },
  unsupported_patch: { short: 'Old Patch', long: 'TARVEX no longer accepts replays from this patch' },
  unknown_mode: { short: 'Unknown Mode', long: 'Game mode could not be determined' },
  disallowed_mode: { short: 'AI / Custom', long: 'This game mode is not tracked on TARVEX' },
  no_winner: { short: 'Incomplete', long: 'Match has no winner (disconnect or early leave)' },
  too_large: { short: 'Too Large', long: 'File is larger than TARVEX accepts' },
};

export type StatusKind = 'success' | 'duplicate' | 'skipped' | 'rate-limited' | 'failed' | 'unreadable' | 'unknown';

export interface StatusDisplay {
  kind: StatusKind;
  badge: string;
  // Tooltip of the badge and text of the error dialog.
  message: string;
  // Failed and unreadable rows open the error dialog from their badge.
  opensDialog: boolean;
}

// The ledger writes the game type followed by the major patch in parentheses.
export function patchOf(gameResult: string | null | undefined): string | null {
  if (typeof gameResult !== 'string') return null;
  const m = gameResult.match(/\((\d+\.\d+(?:\.\d+)*)\)/);
  return m ? m[1] : null;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export function statusDisplay(row: Pick<UploadResult, 'tarvex_status' | 'game_result'>): StatusDisplay {
  const type = row.tarvex_status?.type;
  const message = text(row.tarvex_status?.message);
  switch (type) {
    case 'Queued':
    case 'Success':
      return { kind: 'success', badge: 'Success', message: message ?? type, opensDialog: false };
    case 'Duplicate':
      return { kind: 'duplicate', badge: 'Duplicate', message: 'Already uploaded', opensDialog: false };
    case 'InFlight':
      return { kind: 'duplicate', badge: 'Duplicate', message: 'Already being uploaded', opensDialog: false };
    case 'Skipped': {
      const reason = message !== null && Object.hasOwn(SKIP_REASONS, message) ? SKIP_REASONS[message] : null;
      if (!reason) return { kind: 'skipped', badge: 'Skipped', message: 'Replay skipped', opensDialog: false };
      const patch = message === 'old_patch' ? patchOf(row.game_result) : null;
      return {
        kind: 'skipped',
        badge: `Skipped • ${reason.short}`,
        message: patch ? `${reason.long} (replay patch ${patch})` : reason.long,
        opensDialog: false,
      };
    }
    case 'RateLimited':
      return { kind: 'rate-limited', badge: 'Rate Limited', message: message ?? type, opensDialog: false };
    case 'Unreadable':
      return { kind: 'unreadable', badge: 'Unreadable', message: `Unreadable replay: ${message ?? ''}`, opensDialog: true };
    case 'Forbidden':
      return { kind: 'failed', badge: 'Failed', message: message ?? 'Uploader blocked', opensDialog: true };
    case 'Rejected':
    case 'Unauthorized':
    case 'Error':
      return { kind: 'failed', badge: 'Failed', message: message ?? type, opensDialog: true };
    default:
      return { kind: 'unknown', badge: '', message: 'Unknown error', opensDialog: false };
  }
}

// For accessible names: "Jaina on Cursed Hollow", or the file name.
export function rowLabel(row: Pick<UploadResult, 'player_hero' | 'map_name' | 'file_name'>): string {
  const parts = [text(row.player_hero), text(row.map_name) && `on ${row.map_name}`].filter(Boolean);
  return parts.length > 0 ? parts.join(' ') : row.file_name;
}

export function gameLength(secs: number | null | undefined): string | null {
  if (typeof secs !== 'number' || !Number.isFinite(secs) || secs <= 0) return null;
  const total = Math.round(secs);
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

// Does the row match the (trimmed, lower-cased) search term in one of these fields?
export function matches(term: string, ...fields: Array<string | null | undefined>): boolean {
  if (term === '') return true;
  return fields.some((f) => typeof f === 'string' && f.toLowerCase().includes(term));
}

export type StandingKind = 'trusted' | 'established' | 'new';
export interface StandingDisplay {
  kind: StandingKind;
  label: string;
  tooltip: string;
  hint: string | null;
  banner: { title: string; body: string } | null;
}

const NEW_BODY =
  'Replays appear in Match History right away and count toward MMR & stats once corroborated by another player or after a brief initial verification period (a few days of normal uploads), with automatic backlog backfill. Avoid reinstalling so your progress isn’t reset.';

export function standingDisplay(account: AccountStatus | null | undefined): StandingDisplay | null {
  const s = typeof account?.standing === 'string' ? account.standing.trim().toLowerCase() : '';
  if (s === '') return null;
  if (s === 'trusted')
    return {
      kind: 'trusted',
      label: 'Trusted',
      tooltip: 'Trusted uploader — your replays count toward MMR, stats, and leaderboards automatically with expanded daily upload limits.',
      hint: null,
      banner: null,
    };
  if (s === 'established')
    return {
      kind: 'established',
      label: 'Established',
      tooltip: 'Established uploader — your replays count toward MMR, stats, and leaderboards automatically.',
      hint: null,
      banner: null,
    };
  return {
    kind: 'new',
    label: 'New · Verifying',
    tooltip:
      'New uploader install — replays appear in Match History right away and count toward MMR & stats once corroborated by another player or after a brief initial verification period (a few days of normal uploads), with automatic backlog backfill. Avoid reinstalling so your progress isn’t reset.',
    hint: 'Replays are saved in Match History right away and backfill into MMR & stats automatically once corroborated or after a brief initial verification period (a few days of normal uploads). Avoid reinstalling so your progress isn’t reset.',
    banner: { title: 'New uploader install — replays saved & pending verification', body: NEW_BODY },
  };
}

// Short date and time of a row, with the full form as tooltip; the raw text when it is no date.
export function rowTime(uploadedAt: string | undefined): { short: string; full: string } {
  const raw = uploadedAt ?? '';
  const d = new Date(raw);
  if (raw === '' || Number.isNaN(d.getTime())) return { short: raw, full: raw };
  return {
    short: d.toLocaleString(undefined, { dateStyle: 'short', timeStyle: 'short' }),
    full: d.toLocaleString(undefined, { dateStyle: 'full', timeStyle: 'long' }),
  };
}
