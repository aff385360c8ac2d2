// The store's machinery without React: state, event subscriptions, the
// start-up fetch, the actions the screens call, and every timer. The
// provider starts it on mount and stops it on unmount; after stop() no
// callback acts and no timer is left.

import { Bridge, errorText, openExternal } from '../api/bridge';
import { CommandClient, createCommandClient } from '../api/commands';
import type {
  AccountStatus,
  ActiveLobby,
  PairingStart,
  ScanCompletePayload,
  ScanProgressPayload,
  Settings,
  UpdatePhase,
  UploadProgressPayload,
  UploadResult,
  WatcherStatus,
} from '../api/types';
import { Action, AppState, ToastKind, hasMatchPage, hasStanding, initialState, reducer } from './reducer';
import { batchSummaryToast } from './summary';
import { MAX_WAIT_MS } from '../lib/clock';
import { postponementEnd } from '../lib/text';

export const TOAST_MS = 6000;
export const STATS_REFRESH_MS = 300;
export const ACCOUNT_REFRESH_MS = 600;
export const PRUNE_EVERY_MS = 30000;
export const ACTIVE_ROW_MAX_AGE_MS = 120000;
export const PAIRING_POLL_MS = 2500;

export const OPEN_BROWSER_FAILED_TEXT = 'Could not open browser automatically. Use Re-open Browser to confirm pairing.';
export const REPLAY_FILTER = { name: 'Heroes Replays', extensions: ['StormReplay'] };

// Fields that an event can change; a start-up reply to a request sent before
// such an event is older than what the event said.
type EventField = 'config' | 'watcher' | 'update' | 'lobby';

export interface EngineOptions {
  bridge: Bridge;
  now?: () => number;
  log?: Pick<Console, 'error'>;
}

interface Poll {
  pairing: PairingStart;
  inFlight: boolean;
  handle: ReturnType<typeof setInterval>;
}

// The account as it stands once disconnected: what belonged to the service
// account is gone, what the service knows of this install stays until the
// next status says otherwise.
function disconnected(account: AccountStatus | null): AccountStatus {
  return {
    ...(account ?? {}),
    paired: false,
    maskedEmail: null,
    subscriptionStatus: null,
    linkedBattletags: [],
    unlinkedDiscoveredCount: 0,
  };
}

export class AppStoreEngine {
  readonly bridge: Bridge;
  readonly client: CommandClient;
  private readonly now: () => number;
  private readonly log: Pick<Console, 'error'>;

  private current: AppState = initialState;
  private readonly listeners = new Set<() => void>();
  private alive = false;
  private unlisteners: Array<() => void> = [];
  private readonly timeouts = new Set<ReturnType<typeof setTimeout>>();
  private pruneHandle: ReturnType<typeof setInterval> | null = null;
  private statsPending = false;
  private accountPending = false;
  private toastSeq = 0;
  private poll: Poll | null = null;
  // The end of the update postponement being waited for, and its timer.
  private postponement: { end: number; handle: ReturnType<typeof setTimeout> } | null = null;
  // Account replies: numbered at sending, applied only when newer than the last applied.
  private accountSent = 0;
  private accountApplied = 0;
  private readonly eventCount: Record<EventField, number> = { config: 0, watcher: 0, update: 0, lobby: 0 };

  constructor(options: EngineOptions) {
    this.bridge = options.bridge;
    this.client = createCommandClient(options.bridge);
    this.now = options.now ?? Date.now;
    this.log = options.log ?? console;
  }

  getState = (): AppState => this.current;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  dispatch = (action: Action): void => {
    const next = reducer(this.current, action);
    if (next === this.current) return;
    this.current = next;
    this.syncPairingPoll();
    this.syncPostponement();
    for (const l of Array.from(this.listeners)) l();
  };

  start(): void {
    if (this.alive) return;
    this.alive = true;
    this.subscribeEvents();
    this.pruneHandle = setInterval(
      () => this.dispatch({ type: 'prune-active', olderThan: this.now() - ACTIVE_ROW_MAX_AGE_MS }),
      PRUNE_EVERY_MS,
    );
    void this.startupFetch();
  }

  stop(): void {
    this.alive = false;
    for (const u of this.unlisteners) {
      try {
        u();
      } catch {
        // nothing to undo
      }
    }
    this.unlisteners = [];
    for (const t of this.timeouts) clearTimeout(t);
    this.timeouts.clear();
    if (this.pruneHandle !== null) clearInterval(this.pruneHandle);
    this.pruneHandle = null;
    this.stopPoll();
    this.stopPostponement();
    this.statsPending = false;
    this.accountPending = false;
  }

  // A one-shot timer that stop() clears.
  private later(ms: number, fn: () => void): void {
    const handle = setTimeout(() => {
      this.timeouts.delete(handle);
      if (this.alive) fn();
    }, ms);
    this.timeouts.add(handle);
  }

  // ---- events -------------------------------------------------------------

  private on<T>(name: string, handler: (payload: T) => void): void {
    try {
      const unlisten = this.bridge.listen(name, (message) => {
        if (this.alive) handler(message.payload as T);
      });
      this.unlisteners.push(unlisten);
    } catch (e) {
      this.log.error(`Failed to listen for ${name}:`, e);
    }
  }

  private noteEvent(field: EventField): void {
    this.eventCount[field] += 1;
  }

  private subscribeEvents(): void {
    this.on<UploadResult>('replay-processed', (r) => {
      this.dispatch({ type: 'finished', id: r.id });
      if (!r.batch_mode && hasMatchPage(r)) this.dispatch({ type: 'latest-match', match: r });
      this.dispatch({ type: 'history-changed' });
      this.refreshStatsSoon();
      if (!hasStanding(this.current.account)) this.refreshAccountSoon();
    });
    this.on<UploadResult>('upload-success', (r) => {
      this.dispatch({ type: 'finished', id: r.id });
      if (!r.batch_mode && hasMatchPage(r)) this.dispatch({ type: 'latest-match', match: r });
      this.refreshStatsSoon();
      if (!r.batch_mode || !hasStanding(this.current.account)) this.refreshAccountSoon();
    });
    this.on<UploadResult>('upload-error', (r) => {
      this.dispatch({ type: 'finished', id: r.id });
      this.dispatch({ type: 'transient-error', result: r });
    });
    this.on<UploadProgressPayload>('upload-progress', (p) =>
      this.dispatch({ type: 'progress', id: p.id, file_name: p.file_name, stage: p.stage, progress: p.progress, now: this.now() }),
    );
    this.on('history-changed', () => {
      this.dispatch({ type: 'history-changed' });
      this.refreshStatsSoon();
    });
    this.on('history-cleared', () => this.dispatch({ type: 'history-cleared' }));
    this.on<ScanProgressPayload>('scan-progress', (progress) => this.dispatch({ type: 'scan-progress', progress }));
    this.on<ScanCompletePayload>('scan-complete', (summary) => {
      this.dispatch({ type: 'scan-done', summary });
      this.refreshStatsSoon();
      if ((summary?.uploaded ?? 0) > 0 || !hasStanding(this.current.account)) this.refreshAccountSoon();
    });
    this.on('scan-cancelled', () => {
      this.dispatch({ type: 'scan-done', summary: null });
      this.refreshStatsSoon();
    });
    this.on<WatcherStatus>('watcher-status-changed', (watcher) => {
      this.noteEvent('watcher');
      this.dispatch({ type: 'watcher', watcher });
    });
    this.on<Settings>('config-changed', (config) => {
      this.noteEvent('config');
      this.dispatch({ type: 'config', config });
    });
    this.on<UpdatePhase>('update-status', (phase) => {
      this.noteEvent('update');
      this.dispatch({ type: 'update', phase });
    });
    this.on<number>('update-postponed', (until) => this.dispatch({ type: 'update-postponed', until }));
    this.on<ActiveLobby>('lobby-updated', (lobby) => {
      this.noteEvent('lobby');
      this.dispatch({ type: 'lobby', lobby });
    });
  }

  // ---- start-up -----------------------------------------------------------

  // Each reply is applied as it settles; a field that an event changed after
  // the request went out keeps the event's value.
  private async startupFetch(): Promise<void> {
    const sentAt = { ...this.eventCount };
    const unchanged = (field: EventField) => this.alive && this.eventCount[field] === sentAt[field];
    const c = this.client;
    const replies = [
      c.getConfig().then(
        (config) => unchanged('config') && this.dispatch({ type: 'config', config }),
        (e) => unchanged('config') && this.dispatch({ type: 'config', config: null, error: errorText(e) }),
      ),
      c.getWatcherStatus().then((watcher) => unchanged('watcher') && this.dispatch({ type: 'watcher', watcher })),
      c.getStats().then((stats) => this.alive && this.dispatch({ type: 'stats', stats })),
      c.getUpdateStatus().then((phase) => unchanged('update') && this.dispatch({ type: 'update', phase })),
      c.getActiveLobby().then((lobby) => lobby && unchanged('lobby') && this.dispatch({ type: 'lobby', lobby })),
      this.fetchAccount().then(({ n, account }) => this.applyAccount(n, account)),
    ];
    await Promise.allSettled(replies);
    if (!this.alive) return;
    this.dispatch({ type: 'ready' });
    this.refreshStatsSoon();
  }

  // ---- account ------------------------------------------------------------

  private async fetchAccount(): Promise<{ n: number; account: AccountStatus }> {
    const n = ++this.accountSent;
    const account = await this.client.getAccountStatus();
    return { n, account };
  }

  private applyAccount(n: number, account: AccountStatus): boolean {
    if (!this.alive || n <= this.accountApplied) return false;
    this.accountApplied = n;
    this.dispatch({ type: 'account', account });
    return true;
  }

  // ---- debounced refreshes ------------------------------------------------

  refreshStatsSoon(): void {
    if (this.statsPending || !this.alive) return;
    this.statsPending = true;
    this.later(STATS_REFRESH_MS, () => {
      this.statsPending = false;
      this.client.getStats().then(
        (stats) => this.alive && this.dispatch({ type: 'stats', stats }),
        (e) => this.log.error('Failed to load stats:', e),
      );
    });
  }

  refreshAccountSoon(): void {
    if (this.accountPending || !this.alive) return;
    this.accountPending = true;
    this.later(ACCOUNT_REFRESH_MS, () => {
      this.accountPending = false;
      this.fetchAccount().then(
        ({ n, account }) => this.applyAccount(n, account),
        () => {},
      );
    });
  }

  // ---- end of an update postponement ------------------------------------

  // Nothing from the back end marks the end of a postponement; the install
  // wait it reports then is only known by asking.
  private syncPostponement(): void {
    const end = postponementEnd(this.current.update, this.current.updatePostponedUntil);
    if (this.postponement && this.postponement.end === end) return;
    this.stopPostponement();
    const now = this.now();
    if (end === null || !this.alive || end <= now) return;
    const handle = setTimeout(
      () => {
        this.postponement = null;
        if (!this.alive) return;
        // A wait longer than a timer holds is taken in steps.
        if (this.now() < end) this.syncPostponement();
        else void this.refreshUpdateStatus();
      },
      Math.min(MAX_WAIT_MS, end - now),
    );
    this.postponement = { end, handle };
  }

  private stopPostponement(): void {
    if (this.postponement) clearTimeout(this.postponement.handle);
    this.postponement = null;
  }

  // ---- pairing poll -------------------------------------------------------

  private syncPairingPoll(): void {
    const pairing = this.current.pairing;
    if (this.poll && this.poll.pairing === pairing) return;
    this.stopPoll();
    if (!pairing || !this.alive) return;
    const poll: Poll = { pairing, inFlight: false, handle: setInterval(() => this.pollTick(poll), PAIRING_POLL_MS) };
    this.poll = poll;
  }

  private stopPoll(): void {
    if (this.poll) clearInterval(this.poll.handle);
    this.poll = null;
  }

  private isCurrent(poll: Poll): boolean {
    return this.alive && this.poll === poll && this.current.pairing === poll.pairing;
  }

  private pollTick(poll: Poll): void {
    if (!this.isCurrent(poll)) return;
    if (this.now() >= poll.pairing.expiresAtMs) {
      this.dispatch({ type: 'pairing', pairing: null });
      this.toast('info', 'Pairing code expired. Start pairing again from Settings.');
      return;
    }
    // A status call may take far longer than the poll period: one at a time.
    if (poll.inFlight) return;
    poll.inFlight = true;
    this.fetchAccount().then(
      ({ n, account }) => {
        poll.inFlight = false;
        if (!account.paired || !this.isCurrent(poll)) return;
        if (this.applyAccount(n, account)) this.toast('success', 'Connected to your TARVEX account.');
      },
      () => {
        poll.inFlight = false;
      },
    );
  }

  // ---- actions ------------------------------------------------------------

  toast = (kind: ToastKind, text: string): void => {
    if (!this.alive) return;
    const id = ++this.toastSeq;
    this.dispatch({ type: 'toast', toast: { id, kind, text } });
    this.later(TOAST_MS, () => this.dispatch({ type: 'dismiss-toast', id }));
  };

  dismissToast = (id: number): void => this.dispatch({ type: 'dismiss-toast', id });

  // Saves go out one at a time. A change is applied to the settings as they
  // are when its turn comes, so a second quick change builds on the first
  // instead of on what the screen saw before either was saved.
  private saveChain: Promise<unknown> = Promise.resolve();
  private savesInFlight = 0;

  private queueSave(build: () => Settings | null): Promise<boolean> {
    const run = async (): Promise<boolean> => {
      if (!this.alive) return false;
      const config = build();
      if (!config) {
        this.toast('error', 'Could not save settings: settings are not loaded yet');
        return false;
      }
      try {
        await this.client.setConfig(config);
        if (this.alive) this.dispatch({ type: 'config', config });
        return true;
      } catch (e) {
        this.toast('error', `Could not save settings: ${errorText(e)}`);
        return false;
      }
    };
    // With nothing in flight the save goes out at once.
    const next = this.savesInFlight === 0 ? run() : this.saveChain.then(run, run);
    this.savesInFlight += 1;
    this.saveChain = next.then(
      () => {
        this.savesInFlight -= 1;
      },
      () => {
        this.savesInFlight -= 1;
      },
    );
    return next;
  }

  // A whole settings object, saved as given (after any save still running).
  saveConfig = (config: Settings): Promise<boolean> => this.queueSave(() => config);

  // Changed keys merged onto the newest settings, or a function of them.
  updateConfig = (change: Partial<Settings> | ((current: Settings) => Settings)): Promise<boolean> =>
    this.queueSave(() => {
      const current = this.current.config;
      if (!current) return null;
      return typeof change === 'function' ? change(current) : { ...current, ...change };
    });

  startScan = async (folder: string | null = null): Promise<void> => {
    try {
      const r = await this.client.scanDirectory(folder);
      if (r && r.total_files === 0) this.toast('info', 'No replay files found in that folder.');
    } catch (e) {
      this.toast('error', `Could not start scan: ${errorText(e)}`);
    }
  };

  cancelScan = async (): Promise<void> => {
    try {
      await this.client.cancelScan();
    } catch (e) {
      this.toast('error', `Could not cancel: ${errorText(e)}`);
    }
  };

  dismissLastScan = (): void => this.dispatch({ type: 'dismiss-last-scan' });

  retryFailed = async (): Promise<void> => {
    this.dispatch({ type: 'clear-transient-errors' });
    try {
      await this.client.retryFailed();
      this.toast('info', 'Retrying failed replays…');
    } catch (e) {
      this.toast('error', `Could not retry: ${errorText(e)}`);
    }
  };

  clearHistory = async (): Promise<void> => {
    try {
      await this.client.clearHistory();
      this.toast('success', 'History cleared. Rescanning your replay folder…');
    } catch (e) {
      this.toast('error', `Could not clear history: ${errorText(e)}`);
    }
  };

  private batchDone(summary: ScanCompletePayload | null | undefined): void {
    if (!summary || !this.alive) return;
    this.dispatch({ type: 'history-changed' });
    this.refreshStatsSoon();
    if (summary.uploaded > 0 || !hasStanding(this.current.account)) this.refreshAccountSoon();
    const t = batchSummaryToast(summary);
    if (t) this.toast(t.kind, t.text);
  }

  uploadFiles = async (paths: string[]): Promise<void> => {
    if (paths.length === 0) return;
    try {
      this.batchDone(await this.client.uploadPaths(paths));
    } catch (e) {
      this.toast('error', errorText(e));
    }
  };

  pickAndUpload = async (): Promise<void> => {
    try {
      const paths = await this.bridge.pickFiles({ title: 'Select replays to upload', filters: [REPLAY_FILTER], multiple: true });
      if (!paths || paths.length === 0) return;
      this.batchDone(await this.client.uploadPaths(paths));
    } catch (e) {
      this.toast('error', `Upload failed: ${errorText(e)}`);
    }
  };

  checkForUpdates = async (): Promise<void> => {
    try {
      const r = await this.client.checkForUpdates();
      if (this.alive && r?.phase) this.dispatch({ type: 'update', phase: r.phase });
    } catch (e) {
      if (this.alive) this.dispatch({ type: 'update', phase: { status: 'error', message: errorText(e) } });
    }
  };

  refreshUpdateStatus = async (): Promise<void> => {
    try {
      const phase = await this.client.getUpdateStatus();
      if (this.alive) this.dispatch({ type: 'update', phase });
    } catch {
      // the next status event or check tells
    }
  };

  installUpdateNow = async (): Promise<void> => {
    try {
      await this.client.installUpdateNow();
    } catch (e) {
      this.toast('error', `Could not install update: ${errorText(e)}`);
    }
  };

  postponeUpdate = async (hours = 24): Promise<void> => {
    try {
      const until = await this.client.postponeUpdate(hours);
      if (this.alive) this.dispatch({ type: 'update-postponed', until });
      this.toast('info', `Automatic update install postponed for ${hours} hours.`);
    } catch (e) {
      this.toast('error', `Could not postpone update: ${errorText(e)}`);
    }
  };

  scoutRecentReplay = async (filePath: string | null = null): Promise<void> => {
    try {
      const lobby = await this.client.scoutRecentReplay(filePath);
      if (this.alive) this.dispatch({ type: 'lobby', lobby });
    } catch (e) {
      this.toast('error', `Could not scout replay lobby: ${errorText(e)}`);
    }
  };

  retryActiveLobby = async (): Promise<void> => {
    try {
      const lobby = await this.client.retryActiveLobby();
      if (this.alive) this.dispatch({ type: 'lobby', lobby });
    } catch (e) {
      this.toast('error', `Could not retry lobby lookup: ${errorText(e)}`);
    }
  };

  refreshAccount = async (): Promise<void> => {
    try {
      const { n, account } = await this.fetchAccount();
      this.applyAccount(n, account);
    } catch (e) {
      this.toast('error', `Could not refresh TARVEX account: ${errorText(e)}`);
    }
  };

  // Opens the pairing's confirmation page; false when it could not be opened
  // (the shell refused the address or no browser started).
  openPairingPage = async (pairing: PairingStart | null = this.current.pairing): Promise<boolean> => {
    try {
      await openExternal(pairing?.claimUrl, this.bridge);
      return true;
    } catch {
      this.toast('info', OPEN_BROWSER_FAILED_TEXT);
      return false;
    }
  };

  startPairing = async (): Promise<void> => {
    this.dispatch({ type: 'account-busy', busy: true });
    try {
      const pairing = await this.client.startAccountPairing();
      if (this.alive) {
        this.dispatch({ type: 'pairing', pairing });
        await this.openPairingPage(pairing);
      }
    } catch (e) {
      this.toast('error', `Could not start account pairing: ${errorText(e)}`);
    } finally {
      if (this.alive) this.dispatch({ type: 'account-busy', busy: false });
    }
  };

  cancelPairing = (): void => this.dispatch({ type: 'pairing', pairing: null });

  unpairAccount = async (): Promise<void> => {
    this.dispatch({ type: 'account-busy', busy: true });
    try {
      try {
        await this.client.unpairAccount();
      } catch (e) {
        this.toast('error', `Could not disconnect account: ${errorText(e)}`);
        return;
      }
      // Whatever was asked before the disconnect went through is out of date.
      this.accountApplied = this.accountSent;
      // The disconnect itself decides what is shown; the status asked after
      // it only fills in what the service says about this install now.
      if (this.alive) this.dispatch({ type: 'account', account: disconnected(this.current.account) });
      try {
        const { n, account } = await this.fetchAccount();
        this.applyAccount(n, account);
      } catch (e) {
        this.log.error('Failed to refresh the account after disconnecting:', e);
        this.refreshAccountSoon();
      }
      if (this.alive) this.dispatch({ type: 'pairing', pairing: null });
      this.toast('info', 'Disconnected from your TARVEX account.');
    } finally {
      if (this.alive) this.dispatch({ type: 'account-busy', busy: false });
    }
  };

  dismissLatestMatch = (): void => this.dispatch({ type: 'latest-match', match: null });
}

export type StoreActions = Pick<
  AppStoreEngine,
  | 'toast'
  | 'dismissToast'
  | 'saveConfig'
  | 'updateConfig'
  | 'startScan'
  | 'cancelScan'
  | 'dismissLastScan'
  | 'retryFailed'
  | 'clearHistory'
  | 'uploadFiles'
  | 'pickAndUpload'
  | 'checkForUpdates'
  | 'refreshUpdateStatus'
  | 'installUpdateNow'
  | 'postponeUpdate'
  | 'scoutRecentReplay'
  | 'retryActiveLobby'
  | 'refreshAccount'
  | 'openPairingPage'
  | 'startPairing'
  | 'cancelPairing'
  | 'unpairAccount'
  | 'dismissLatestMatch'
>;

