// The account-folder selection's arithmetic: the limit, what is proposed,
// what a selection costs in uploader slots, and how old a folder is.

import type { AccountStatus, ClaimedToonSummary, LocalToonFolder, OwnerToonLimit } from '../api/types';

export const DEFAULT_FOLDER_LIMIT = 10;

// The account's own limit, else the one the watcher reported, else the default.
export function folderLimit(account: AccountStatus | null | undefined, watcherLimit: OwnerToonLimit | null | undefined): number {
  const own = account?.maxClaimedToons;
  if (typeof own === 'number' && own > 0) return own;
  const reported = watcherLimit?.maxAllowed;
  if (typeof reported === 'number' && reported > 0) return reported;
  return DEFAULT_FOLDER_LIMIT;
}

// Whole slots, at least one.
export function folderCap(limit: number | null | undefined): number {
  if (typeof limit !== 'number' || !Number.isFinite(limit) || limit === 0) return DEFAULT_FOLDER_LIMIT;
  return Math.max(1, Math.floor(limit));
}

export const lower = (h: string) => h.trim().toLowerCase();

export function claimedSet(claimed: ClaimedToonSummary[] | null | undefined): Set<string> {
  const set = new Set<string>();
  for (const c of claimed ?? []) {
    const h = typeof c?.handle === 'string' ? lower(c.handle) : '';
    if (h !== '') set.add(h);
  }
  return set;
}

const isClaimed = (f: LocalToonFolder, claimed: Set<string>) => f.claimedOnServer || claimed.has(f.toonHandle.toLowerCase());

// Claimed folders always; the free slots go to the folders with the newest
// replays, then the busiest, then by handle.
export function proposeSelection(folders: LocalToonFolder[], claimed: Set<string>, limit: number | null | undefined): string[] {
  const cap = folderCap(limit);
  const ticked = folders.filter((f) => isClaimed(f, claimed)).map((f) => f.toonHandle);
  const free = Math.max(0, cap - claimed.size);
  const others = folders
    .filter((f) => !isClaimed(f, claimed))
    .sort(
      (a, b) =>
        (b.latestReplayMs ?? 0) - (a.latestReplayMs ?? 0) ||
        (b.replayCount ?? 0) - (a.replayCount ?? 0) ||
        a.toonHandle.localeCompare(b.toonHandle),
    );
  return [...ticked, ...others.slice(0, free).map((f) => f.toonHandle)];
}

// Ticks from a saved allowlist (entries compared trimmed and lower-cased), else the proposal.
export function initialTicks(
  folders: LocalToonFolder[],
  saved: string[] | null | undefined,
  claimed: Set<string>,
  limit: number | null | undefined,
): string[] {
  if (Array.isArray(saved)) {
    const wanted = new Set(saved.filter((s) => typeof s === 'string').map(lower));
    return folders.filter((f) => wanted.has(f.toonHandle.toLowerCase())).map((f) => f.toonHandle);
  }
  return proposeSelection(folders, claimed, limit);
}

export const isTicked = (ticks: string[], handle: string) => ticks.some((t) => t.toLowerCase() === handle.toLowerCase());

// A removal takes the entry out as it was stored.
export function toggleTick(ticks: string[], handle: string): string[] {
  const at = ticks.findIndex((t) => t.toLowerCase() === handle.toLowerCase());
  return at >= 0 ? ticks.filter((_, i) => i !== at) : [...ticks, handle];
}

export interface SelectionSummary {
  cap: number;
  claimed: Set<string>;
  claimedCount: number;
  selected: string[];
  newlySelected: string[];
  projectedTotal: number;
  exceeds: boolean;
  otherDevice: ClaimedToonSummary[];
}

export function selectionSummary(
  folders: LocalToonFolder[],
  ticks: string[],
  claimedToons: ClaimedToonSummary[] | null | undefined,
  limit: number | null | undefined,
): SelectionSummary {
  const cap = folderCap(limit);
  const claimed = claimedSet(claimedToons);
  const selectedFolders = folders.filter((f) => isTicked(ticks, f.toonHandle));
  const newly = selectedFolders.filter((f) => !isClaimed(f, claimed));
  const local = new Set(folders.map((f) => f.toonHandle.toLowerCase()));
  const otherDevice = (claimedToons ?? []).filter((c) => {
    const h = typeof c?.handle === 'string' ? lower(c.handle) : '';
    return h !== '' && !local.has(h);
  });
  const projectedTotal = claimed.size + newly.length;
  return {
    cap,
    claimed,
    claimedCount: claimed.size,
    selected: selectedFolders.map((f) => f.toonHandle),
    newlySelected: newly.map((f) => f.toonHandle),
    projectedTotal,
    exceeds: newly.length > 0 && projectedTotal > cap,
    otherDevice,
  };
}

// Reset to automatic mode is offered only when every claimed and local folder fits the limit.
export function canResetToAuto(folders: LocalToonFolder[], claimed: Set<string>, limit: number): boolean {
  const all = new Set([...claimed, ...folders.map((f) => f.toonHandle.toLowerCase())]);
  return all.size <= limit;
}

// Two lists of folders with the same content are the same list: a refetch
// that changed nothing keeps the user's unsaved ticks.
export function sameFolders(a: LocalToonFolder[], b: LocalToonFolder[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  return a.every((f, i) => {
    const g = b[i];
    return (
      f.toonHandle === g.toonHandle &&
      f.region === g.region &&
      f.replayCount === g.replayCount &&
      f.latestReplayMs === g.latestReplayMs &&
      (f.playerName ?? null) === (g.playerName ?? null) &&
      (f.battletag ?? null) === (g.battletag ?? null) &&
      f.claimedOnServer === g.claimedOnServer
    );
  });
}

const DAY_MS = 86_400_000;

export function folderAge(latestReplayMs: number | null | undefined, now: number = Date.now()): string {
  if (typeof latestReplayMs !== 'number' || !Number.isFinite(latestReplayMs) || latestReplayMs <= 0) return 'Unknown date';
  const days = Math.trunc((now - latestReplayMs) / DAY_MS);
  if (days <= 0) return 'Today';
  if (days === 1) return 'Yesterday';
  if (days < 30) return `${days}d ago`;
  try {
    const options: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric' };
    if (days > 300) options.year = 'numeric';
    return new Date(latestReplayMs).toLocaleDateString(undefined, options);
  } catch {
    return `${days}d ago`;
  }
}
