// The application state and the one reducer that changes it.

import type {
  AccountStatus,
  ActiveLobby,
  PairingStart,
  ScanCompletePayload,
  ScanProgressPayload,
  Settings,
  UpdatePhase,
  UploadResult,
  UploadStats,
  WatcherStatus,
} from '../api/types';

export type ToastKind = 'info' | 'success' | 'error';
export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

export interface ActiveRow {
  id: string;
  file_name: string;
  stage: string;
  progress: number;
  addedAt: number;
}

export interface AppState {
  ready: boolean;
  config: Settings | null;
  configError: string | null;
  watcher: WatcherStatus;
  stats: UploadStats;
  scan: ScanProgressPayload | null;
  lastScan: ScanCompletePayload | null;
  update: UpdatePhase;
  updatePostponedUntil: number | null;
  active: Record<string, ActiveRow>;
  transientErrors: UploadResult[];
  historyVersion: number;
  lobby: ActiveLobby | null;
  account: AccountStatus | null;
  pairing: PairingStart | null;
  accountBusy: boolean;
  latestMatch: UploadResult | null;
  toasts: Toast[];
}

export const ZERO_STATS: UploadStats = { total: 0, successful: 0, failed: 0, duplicates: 0, skipped: 0, today: 0 };

export const initialState: AppState = {
  ready: false,
  config: null,
  configError: null,
  watcher: { status: 'watching', directory: null, error: null, dry_run: false },
  stats: ZERO_STATS,
  scan: null,
  lastScan: null,
  update: { status: 'idle' },
  updatePostponedUntil: null,
  active: {},
  transientErrors: [],
  historyVersion: 0,
  lobby: null,
  account: null,
  pairing: null,
  accountBusy: false,
  latestMatch: null,
  toasts: [],
};

export type Action =
  | { type: 'ready' }
  | { type: 'config'; config?: Settings | null; error?: string | null }
  | { type: 'watcher'; watcher: WatcherStatus }
  | { type: 'stats'; stats: UploadStats }
  | { type: 'scan-progress'; progress: ScanProgressPayload }
  | { type: 'scan-done'; summary?: ScanCompletePayload | null }
  | { type: 'dismiss-last-scan' }
  | { type: 'update'; phase: UpdatePhase }
  | { type: 'update-postponed'; until: number }
  | { type: 'progress'; id: string; file_name: string; stage: string; progress: number; now: number }
  | { type: 'finished'; id: string }
  | { type: 'prune-active'; olderThan: number }
  | { type: 'transient-error'; result: UploadResult }
  | { type: 'clear-transient-errors' }
  | { type: 'history-changed' }
  | { type: 'history-cleared' }
  | { type: 'lobby'; lobby: ActiveLobby | null }
  | { type: 'account'; account: AccountStatus }
  | { type: 'pairing'; pairing: PairingStart | null }
  | { type: 'account-busy'; busy: boolean }
  | { type: 'latest-match'; match: UploadResult | null }
  | { type: 'toast'; toast: Toast }
  | { type: 'dismiss-toast'; id: number };

const MAX_TRANSIENT_ERRORS = 20;
const MAX_TOASTS = 5;

function worthShowing(summary: ScanCompletePayload | null | undefined): ScanCompletePayload | null {
  if (!summary) return null;
  return summary.uploaded > 0 || summary.errors > 0 || summary.quota_reached ? summary : null;
}

export function reducer(state: AppState, action: Action): AppState {
  switch (action.type) {
    case 'ready':
      return { ...state, ready: true };
    case 'config':
      return { ...state, config: action.config ?? state.config, configError: action.error ?? null };
    case 'watcher':
      return { ...state, watcher: action.watcher };
    case 'stats':
      return { ...state, stats: action.stats };
    case 'scan-progress':
      return { ...state, scan: action.progress, lastScan: null };
    case 'scan-done':
      return { ...state, scan: null, lastScan: worthShowing(action.summary), historyVersion: state.historyVersion + 1 };
    case 'dismiss-last-scan':
      return { ...state, lastScan: null };
    case 'update': {
      const phase = action.phase;
      let until = state.updatePostponedUntil;
      if (phase.status === 'ready') {
        const w = phase.waiting_on;
        until = w && w.reason === 'postponed' && typeof w.until_ms === 'number' ? w.until_ms : null;
      }
      return { ...state, update: phase, updatePostponedUntil: until };
    }
    case 'update-postponed':
      return { ...state, updatePostponedUntil: action.until };
    case 'progress': {
      if (action.stage === 'complete') {
        if (!(action.id in state.active)) return state;
        const { [action.id]: _gone, ...rest } = state.active;
        return { ...state, active: rest };
      }
      const addedAt = state.active[action.id]?.addedAt ?? action.now;
      const row: ActiveRow = { id: action.id, file_name: action.file_name, stage: action.stage, progress: action.progress, addedAt };
      return { ...state, active: { ...state.active, [action.id]: row } };
    }
    case 'finished': {
      if (!(action.id in state.active)) return state;
      const { [action.id]: _gone, ...rest } = state.active;
      return { ...state, active: rest };
    }
    case 'prune-active': {
      const kept = Object.values(state.active).filter((row) => row.addedAt >= action.olderThan);
      if (kept.length === Object.keys(state.active).length) return state;
      return { ...state, active: Object.fromEntries(kept.map((row) => [row.id, row])) };
    }
    case 'transient-error': {
      const rest = state.transientErrors.filter((r) => r.id !== action.result.id);
      return { ...state, transientErrors: [action.result, ...rest].slice(0, MAX_TRANSIENT_ERRORS) };
    }
    case 'clear-transient-errors':
      return { ...state, transientErrors: [] };
    case 'history-changed':
      return { ...state, historyVersion: state.historyVersion + 1 };
    case 'history-cleared':
      return {
        ...state,
        stats: ZERO_STATS,
        active: {},
        transientErrors: [],
        lastScan: null,
        latestMatch: null,
        historyVersion: state.historyVersion + 1,
      };
    case 'lobby':
      return { ...state, lobby: action.lobby };
    case 'account':
      return { ...state, account: action.account, pairing: action.account.paired ? null : state.pairing };
    case 'pairing':
      return { ...state, pairing: action.pairing };
    case 'account-busy':
      return { ...state, accountBusy: action.busy };
    case 'latest-match':
      return { ...state, latestMatch: action.match };
    case 'toast':
      return { ...state, toasts: [...state.toasts.slice(-(MAX_TOASTS - 1)), action.toast] };
    case 'dismiss-toast':
      return { ...state, toasts: state.toasts.filter((t) => t.id !== action.id) };
  }
}

const LISTED_PAGE_STATUSES = new Set(['Queued', 'Success', 'Duplicate', 'InFlight']);

export function hasMatchPage(result: UploadResult | null | undefined): boolean {
  if (!result) return false;
  return (
    typeof result.fingerprint === 'string' &&
    result.fingerprint.trim() !== '' &&
    LISTED_PAGE_STATUSES.has(result.tarvex_status?.type)
  );
}

export function hasStanding(account: AccountStatus | null | undefined): boolean {
  return typeof account?.standing === 'string' && account.standing !== '';
}
