// One method per back-end command. Each returns the command's reply or
// throws its error as one text (see errorText).

import { Bridge, currentBridge, invoke } from './bridge';
import type {
  AccountStatus,
  ActiveLobby,
  DirectoryValidation,
  HistoryPage,
  HistoryQuery,
  LocalToonFolder,
  PairingStart,
  ScanCompletePayload,
  ScanStartResult,
  Settings,
  UpdateCheckResult,
  UpdatePhase,
  UploadResult,
  UploadStats,
  WatcherStatus,
} from './types';

export function createCommandClient(bridge: Bridge = currentBridge()) {
  const call = <T>(cmd: string, args: Record<string, unknown> = {}) => invoke<T>(cmd, args, bridge);
  return {
    getConfig: () => call<Settings>('get_config'),
    setConfig: (config: Settings) => call<null>('set_config', { config }),
    getDefaultReplayDirectory: () => call<string>('get_default_replay_directory'),
    validateDirectory: (path: string) => call<DirectoryValidation>('validate_directory', { path }),
    openLogsFolder: () => call<null>('open_logs_folder'),
    openReplayFolder: () => call<null>('open_replay_folder'),
    getWatcherStatus: () => call<WatcherStatus>('get_watcher_status'),
    getHistory: (query: HistoryQuery) => call<HistoryPage>('get_upload_history', { query }),
    getStats: () => call<UploadStats>('get_upload_stats'),
    clearHistory: () => call<null>('clear_upload_history'),
    retryFailed: () => call<ScanStartResult>('retry_failed_uploads'),
    manualUpload: (filePath: string) => call<UploadResult>('manual_upload', { filePath }),
    uploadPaths: (paths: string[]) => call<ScanCompletePayload | null>('upload_paths', { paths }),
    scanDirectory: (directoryPath: string | null) => call<ScanStartResult>('scan_directory', { directoryPath }),
    cancelScan: () => call<boolean>('cancel_scan'),
    checkForUpdates: () => call<UpdateCheckResult>('check_for_updates'),
    getUpdateStatus: () => call<UpdatePhase>('get_update_status'),
    installUpdateNow: () => call<null>('install_update_now'),
    postponeUpdate: (hours: number) => call<number>('postpone_update', { hours }),
    getActiveLobby: () => call<ActiveLobby | null>('get_active_lobby'),
    scoutRecentReplay: (filePath: string | null = null) => call<ActiveLobby>('scout_recent_replay', { filePath }),
    retryActiveLobby: () => call<ActiveLobby>('retry_active_lobby'),
    getAccountStatus: () => call<AccountStatus>('get_account_status'),
    startAccountPairing: () => call<PairingStart>('start_account_pairing'),
    unpairAccount: () => call<null>('unpair_account'),
    listLocalToonFolders: (directoryPath: string | null = null) =>
      call<LocalToonFolder[]>('list_local_toon_folders', { directoryPath }),
  };
}

export type CommandClient = ReturnType<typeof createCommandClient>;
