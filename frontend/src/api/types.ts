// The records that cross the command and event boundary, as the page reads
// them. Optional members may be absent or null.

export interface Settings {
  replay_directory: string | null;
  launch_on_startup: boolean;
  desktop_notifications: boolean;
  run_in_background: boolean;
  auto_open_lobby_scout: boolean;
  lobby_scout_enabled: boolean;
  lobby_scout_notice_dismissed: boolean;
  upgraded_from_v03_lobby_scout: boolean;
  selected_owner_toons?: string[] | null;
}

export interface OwnerToonLimit {
  localCount: number;
  serverClaimedCount: number;
  projectedCount: number;
  maxAllowed: number;
  pausedFoldersCount: number;
}

export interface WatcherStatus {
  status: string;
  directory: string | null;
  error: string | null;
  dry_run: boolean;
  daily_quota_reset_at_ms?: number | null;
  daily_quota_message?: string | null;
  toon_limit_exceeded?: OwnerToonLimit | null;
}

export interface UploadStats {
  total: number;
  successful: number;
  failed: number;
  duplicates: number;
  skipped: number;
  today: number;
}

export interface UploadStatus {
  type: string;
  message?: unknown;
}

export interface UploadResult {
  id: string;
  file_name: string;
  file_hash?: string;
  fingerprint?: string | null;
  tarvex_status: UploadStatus;
  map_name?: string | null;
  game_result?: string | null;
  game_length_secs?: number | null;
  player_hero?: string | null;
  player_winner?: boolean | null;
  uploaded_at?: string;
  batch_mode?: boolean;
}

export interface UploadProgressPayload {
  id: string;
  file_name: string;
  stage: string;
  progress: number;
}

export interface ScanProgressPayload {
  processed: number;
  total: number;
  duplicates: number;
  skipped: number;
  uploaded: number;
  errors: number;
  scanned: number;
  stage: string;
}

export interface ScanCompletePayload {
  processed: number;
  total: number;
  duplicates: number;
  skipped: number;
  uploaded: number;
  errors: number;
  quota_reached: boolean;
  quota_deferred: number;
  quota_reset_at_ms?: number | null;
  quota_message?: string | null;
}

export interface ScanStartResult {
  total_files: number;
  [key: string]: unknown;
}

export type InstallWaitReason =
  | { reason: 'postponed'; until_ms: number }
  | { reason: 'quiet-period'; remaining_secs: number }
  | { reason: string; until_ms?: number; remaining_secs?: number };

export type UpdatePhase =
  | { status: 'idle' }
  | { status: 'checking' }
  | { status: 'up-to-date'; current: string }
  | { status: 'available'; version: string; url: string }
  | { status: 'downloading'; version: string }
  | { status: 'ready'; version: string; waiting_on?: InstallWaitReason | null }
  | { status: 'installing'; version: string }
  | { status: 'error'; message: string };

export interface UpdateCheckResult {
  phase: UpdatePhase;
  [key: string]: unknown;
}

export interface LobbyHeroStat {
  hero: string;
  gamesPlayed: number;
  wins: number;
  losses: number;
  winRate: number | null;
  mmr?: number;
}

export interface LobbyModeRating {
  gameType: string;
  mmr: number;
  leagueTier: string | null;
  isCalibrating: boolean;
  gamesPlayed: number;
  wins: number;
  losses: number;
  winRate: number | null;
  topHeroes?: LobbyHeroStat[];
}

export interface LobbyPlayerScout {
  slot: number;
  team: number;
  battletag: string;
  partyId?: string | null;
  partySize: number;
  hero?: string | null;
  gamesPlayed: number;
  wins: number;
  losses: number;
  winRate: number | null;
  ratingsByMode?: Record<string, LobbyModeRating>;
  topHeroes?: LobbyHeroStat[];
}

export interface ActiveLobby {
  lobbyHash: string;
  region: number;
  detectedAt?: string;
  source: string;
  recommendedMode?: string | null;
  detectedMode?: string | null;
  gameMap?: string | null;
  players: LobbyPlayerScout[];
  loading: boolean;
  error?: string | null;
}

export interface LinkedBattletagSummary {
  battletag: string;
  region: number;
  isPrimary: boolean;
}

export interface ClaimedToonSummary {
  handle: string;
  region?: number | null;
  battletag?: string | null;
}

export interface AccountStatus {
  paired: boolean;
  installId?: string | null;
  standing?: string | null;
  acceptedUploads?: number;
  maskedEmail?: string | null;
  subscriptionStatus?: string | null;
  linkedBattletags?: LinkedBattletagSummary[];
  unlinkedDiscoveredCount?: number;
  claimedToons?: ClaimedToonSummary[];
  claimedToonsCount?: number;
  effectiveClaimedToonsCount?: number;
  maxClaimedToons?: number | null;
}

export interface PairingStart {
  verifyCode: string;
  claimUrl: string;
  expiresAtMs: number;
}

export interface LocalToonFolder {
  toonHandle: string;
  region: number;
  replayCount: number;
  latestReplayMs: number;
  playerName?: string | null;
  battletag?: string | null;
  claimedOnServer: boolean;
}

export interface DirectoryValidation {
  ok: boolean;
  message?: string | null;
  replays_found?: number;
  resolved_path?: string | null;
  [key: string]: unknown;
}

export type HistoryQuery = Record<string, unknown>;
export type HistoryPage = Record<string, unknown>;

export interface DetectedReplay {
  id: string;
  file_path: string;
  file_name: string;
  file_size: number;
  detected_at: string;
}
