// Small records for the tests: settings, a watcher status, an account, and
// a ten-player lobby whose numbers exercise the rating rules.

import type {
  AccountStatus,
  ActiveLobby,
  LobbyModeRating,
  LobbyPlayerScout,
  PairingStart,
  ScanCompletePayload,
  Settings,
  UploadResult,
  UploadStats,
  WatcherStatus,
} from '../src/api/types';

export const settings = (over: Partial<Settings> = {}): Settings => ({
  replay_directory: null,
  launch_on_startup: false,
  desktop_notifications: false,
  run_in_background: true,
  auto_open_lobby_scout: true,
  lobby_scout_enabled: true,
  lobby_scout_notice_dismissed: false,
  upgraded_from_v03_lobby_scout: false,
  selected_owner_toons: null,
  ...over,
});

export const watcher = (over: Partial<WatcherStatus> = {}): WatcherStatus => ({
  status: 'watching',
  directory: '/home/player/Accounts',
  error: null,
  dry_run: false,
  ...over,
});

export const stats = (over: Partial<UploadStats> = {}): UploadStats => ({
  total: 0,
  successful: 0,
  failed: 0,
  duplicates: 0,
  skipped: 0,
  today: 0,
  ...over,
});

export const account = (over: Partial<AccountStatus> = {}): AccountStatus => ({
  paired: false,
  installId: 'install-1',
  standing: null,
  acceptedUploads: 0,
  maskedEmail: null,
  subscriptionStatus: null,
  linkedBattletags: [],
  unlinkedDiscoveredCount: 0,
  claimedToons: [],
  claimedToonsCount: 0,
  effectiveClaimedToonsCount: 0,
  ...over,
});

export const pairing = (over: Partial<PairingStart> = {}): PairingStart => ({
  verifyCode: 'K7Q-2MX',
  claimUrl: 'https://www.tarvex.example/pair?code=K7Q-2MX',
  expiresAtMs: 10 * 60 * 1000,
  ...over,
});

export const result = (over: Partial<UploadResult> = {}): UploadResult => ({
  id: 'job-1',
  file_name: 'Cursed Hollow (12).StormReplay',
  file_hash: 'ab'.repeat(32),
  fingerprint: '5b1c2a9e-0000-4000-8000-000000000001',
  tarvex_status: { type: 'Success', message: 'Uploaded' },
  map_name: 'Cursed Hollow',
  game_result: 'Storm League',
  game_length_secs: 1260,
  player_hero: 'Jaina',
  player_winner: true,
  uploaded_at: '2025-05-01T18:00:00Z',
  batch_mode: false,
  ...over,
});

export const scanSummary = (over: Partial<ScanCompletePayload> = {}): ScanCompletePayload => ({
  processed: 0,
  total: 0,
  duplicates: 0,
  skipped: 0,
  uploaded: 0,
  errors: 0,
  quota_reached: false,
  quota_deferred: 0,
  ...over,
});

export const modeRating = (over: Partial<LobbyModeRating> = {}): LobbyModeRating => ({
  gameType: 'Storm League',
  mmr: 2000,
  leagueTier: 'gold',
  isCalibrating: false,
  gamesPlayed: 100,
  wins: 55,
  losses: 45,
  winRate: 55,
  topHeroes: [],
  ...over,
});

export const player = (slot: number, over: Partial<LobbyPlayerScout> = {}): LobbyPlayerScout => ({
  slot,
  team: slot < 5 ? 0 : 1,
  battletag: `Player${slot}#${1000 + slot}`,
  partyId: null,
  partySize: 1,
  hero: null,
  gamesPlayed: 120,
  wins: 60,
  losses: 60,
  winRate: 50,
  ratingsByMode: {},
  topHeroes: [],
  ...over,
});

// Blue averages 2400 and red 1800 in Storm League: the probability clamps at 85.
export function tenPlayerLobby(over: Partial<ActiveLobby> = {}): ActiveLobby {
  const players = Array.from({ length: 10 }, (_, slot) =>
    player(slot, {
      ratingsByMode: {
        'Storm League': modeRating({
          mmr: slot < 5 ? 2400 : 1800,
          leagueTier: slot < 5 ? 'DIAMOND 3' : 'silver',
          isCalibrating: slot === 9,
          topHeroes: [{ hero: 'Valla', gamesPlayed: 40, wins: 24, losses: 16, winRate: 60 }],
        }),
        'Quick Match': modeRating({ gameType: 'Quick Match', mmr: 2100, gamesPlayed: 300 }),
      },
      partyId: slot === 0 || slot === 1 ? 'party-1' : slot === 5 ? 'party-2' : null,
      partySize: slot === 0 || slot === 1 ? 2 : 1,
      hero: slot === 2 ? 'Muradin' : null,
    }),
  );
  return {
    lobbyHash: 'lobby-hash-1',
    region: 2,
    detectedAt: '2025-05-01T18:00:00Z',
    source: 'live',
    recommendedMode: 'Storm League',
    detectedMode: 'Storm League',
    gameMap: 'Towers of Doom',
    players,
    loading: false,
    error: null,
    ...over,
  };
}
