import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, createFakeBridge } from '../../test/fakeBridge';
import { account, pairing, scanSummary, settings, stats, tenPlayerLobby, watcher } from '../../test/fixtures';
import { AppStoreEngine, OPEN_BROWSER_FAILED_TEXT } from './engine';

const STARTUP = ['get_config', 'get_watcher_status', 'get_upload_stats', 'get_update_status', 'get_active_lobby', 'get_account_status'];

const flush = () => vi.advanceTimersByTimeAsync(0);
const toastTexts = (e: AppStoreEngine) => e.getState().toasts.map((t) => `${t.kind}: ${t.text}`);

let fake: FakeBridge;
let engine: AppStoreEngine;
let log: { error: ReturnType<typeof vi.fn> };

function startEngine(options: Parameters<typeof createFakeBridge>[0] = {}) {
  fake = createFakeBridge(options);
  log = { error: vi.fn() };
  engine = new AppStoreEngine({ bridge: fake, log });
  engine.start();
}

// Answers the start-up requests that are still pending with neutral values.
function settleStartup() {
  const neutral: Record<string, unknown> = {
    get_config: settings(),
    get_watcher_status: watcher(),
    get_upload_stats: stats(),
    get_update_status: { status: 'idle' },
    get_active_lobby: null,
    get_account_status: account(),
  };
  for (const cmd of STARTUP) for (const _ of fake.pending(cmd)) fake.resolve(cmd, neutral[cmd]);
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2025, 4, 1, 12, 0, 0));
});

afterEach(() => {
  engine?.stop();
  vi.useRealTimers();
});

describe('start-up', () => {
  it('subscribes first, asks for the six values at once, and is ready only when all have settled', async () => {
    startEngine();
    expect(fake.listenerCount('lobby-updated')).toBe(1);
    expect(fake.pending().map((c) => c.cmd)).toEqual(STARTUP);
    // Settled in an order of their own; the slow account reply comes last.
    fake.resolve('get_active_lobby', tenPlayerLobby());
    fake.resolve('get_upload_stats', stats({ total: 4 }));
    fake.resolve('get_config', settings({ lobby_scout_enabled: false }));
    fake.resolve('get_update_status', { status: 'up-to-date', current: '0.6.1' });
    fake.resolve('get_watcher_status', watcher({ dry_run: true }));
    await flush();
    const s = engine.getState();
    // Each reply is in as soon as it settled.
    expect(s.ready).toBe(false);
    expect(s.config?.lobby_scout_enabled).toBe(false);
    expect(s.lobby?.lobbyHash).toBe('lobby-hash-1');
    expect(s.watcher.dry_run).toBe(true);
    expect(s.stats.total).toBe(4);
    fake.resolve('get_account_status', account({ paired: true }));
    await flush();
    expect(engine.getState().ready).toBe(true);
    expect(engine.getState().account?.paired).toBe(true);
    // Then one statistics refresh after its wait.
    expect(fake.count('get_upload_stats')).toBe(1);
    await vi.advanceTimersByTimeAsync(300);
    expect(fake.count('get_upload_stats')).toBe(2);
  });

  it('keeps what events said after the requests went out, for every field that has an event', async () => {
    startEngine();
    const newer = {
      config: settings({ desktop_notifications: true }),
      watcher: watcher({ status: 'error', error: 'Folder gone' }),
      update: { status: 'available', version: '0.7.0', url: 'https://www.tarvex.example/download' },
      lobby: tenPlayerLobby({ lobbyHash: 'newer' }),
    };
    fake.fire('config-changed', newer.config);
    fake.fire('watcher-status-changed', newer.watcher);
    fake.fire('update-status', newer.update);
    fake.fire('lobby-updated', newer.lobby);
    // The replies describe the moment the requests were answered: older.
    fake.resolve('get_config', settings());
    fake.resolve('get_watcher_status', watcher());
    fake.resolve('get_update_status', { status: 'idle' });
    fake.resolve('get_active_lobby', tenPlayerLobby({ lobbyHash: 'older' }));
    fake.resolve('get_upload_stats', stats());
    fake.resolve('get_account_status', account());
    await flush();
    const s = engine.getState();
    expect(s.ready).toBe(true);
    expect(s.config).toEqual(newer.config);
    expect(s.watcher).toEqual(newer.watcher);
    expect(s.update).toEqual(newer.update);
    expect(s.lobby?.lobbyHash).toBe('newer');
  });

  it('shows a failed settings load while the other five results still apply', async () => {
    startEngine();
    fake.reject('get_config', 'settings store unreadable');
    fake.resolve('get_watcher_status', watcher({ directory: '/x' }));
    fake.resolve('get_upload_stats', stats({ total: 2 }));
    fake.resolve('get_update_status', { status: 'checking' });
    fake.resolve('get_active_lobby', tenPlayerLobby());
    fake.resolve('get_account_status', account({ standing: 'trusted' }));
    await flush();
    const s = engine.getState();
    expect([s.config, s.configError, s.watcher.directory, s.stats.total, s.update.status, s.lobby?.source, s.account?.standing, s.ready]).toEqual([
      null,
      'settings store unreadable',
      '/x',
      2,
      'checking',
      'live',
      'trusted',
      true,
    ]);
  });

  it('comes up in a window whose commands are not all known yet, without breaking', async () => {
    startEngine({ answers: { get_config: settings() }, unknown: 'reject' });
    await flush();
    expect(engine.getState().ready).toBe(true);
    expect(engine.getState().config).toEqual(settings());
    await engine.startScan();
    expect(toastTexts(engine)).toEqual(['error: Could not start scan: Command scan_directory not found']);
  });
});

describe('account replies', () => {
  it('applies only a reply newer than the last applied', async () => {
    startEngine();
    settleStartup();
    await flush();
    const first = engine.refreshAccount();
    const second = engine.refreshAccount();
    fake.resolve('get_account_status', account({ standing: 'newer' }), 1);
    fake.resolve('get_account_status', account({ standing: 'older' }), 0);
    await Promise.all([first, second]);
    expect(engine.getState().account?.standing).toBe('newer');
  });

  it('a refresh started before Disconnect cannot show the account paired again', async () => {
    startEngine();
    settleStartup();
    await flush();
    engine.dispatch({ type: 'account', account: account({ paired: true }) });
    const refresh = engine.refreshAccount();
    const disconnect = engine.unpairAccount();
    expect(engine.getState().accountBusy).toBe(true);
    fake.resolve('unpair_account', null);
    await flush();
    // The status asked after the disconnect arrives first...
    fake.resolve('get_account_status', account({ paired: false }), 1);
    await disconnect;
    // ...and the refresh from before it arrives late.
    fake.resolve('get_account_status', account({ paired: true }), 0);
    await refresh;
    expect(engine.getState().account?.paired).toBe(false);
    expect(engine.getState().accountBusy).toBe(false);
    expect(toastTexts(engine)).toEqual(['info: Disconnected from your TARVEX account.']);
  });

  it('a disconnect that went through says so even when the status after it fails, and the refresh is tried again', async () => {
    startEngine();
    settleStartup();
    await flush();
    const paired = account({
      paired: true,
      standing: 'trusted',
      maskedEmail: 'p***@example.com',
      subscriptionStatus: 'pro',
      linkedBattletags: [{ battletag: 'Main#1234', region: 1, isPrimary: true }],
      unlinkedDiscoveredCount: 2,
    });
    engine.dispatch({ type: 'account', account: paired });
    const disconnect = engine.unpairAccount();
    fake.resolve('unpair_account', null);
    await flush();
    fake.reject('get_account_status', 'Network error contacting TARVEX: timed out');
    await disconnect;
    const s = engine.getState();
    expect(toastTexts(engine)).toEqual(['info: Disconnected from your TARVEX account.']);
    expect(s.accountBusy).toBe(false);
    // Shown as disconnected: nothing of the account it was paired with is left.
    expect(s.account).toMatchObject({ paired: false, maskedEmail: null, subscriptionStatus: null, linkedBattletags: [], unlinkedDiscoveredCount: 0 });
    expect(log.error).toHaveBeenCalledWith('Failed to refresh the account after disconnecting:', 'Network error contacting TARVEX: timed out');
    // The next account refresh asks again and its answer is taken.
    const asked = fake.count('get_account_status');
    await vi.advanceTimersByTimeAsync(600);
    expect(fake.count('get_account_status')).toBe(asked + 1);
    fake.resolve('get_account_status', account({ paired: false, standing: 'new' }));
    await flush();
    expect(engine.getState().account).toMatchObject({ paired: false, standing: 'new' });
  });

  it('a failed disconnect leaves nobody busy', async () => {
    startEngine();
    settleStartup();
    await flush();
    const disconnect = engine.unpairAccount();
    fake.reject('unpair_account', 'offline');
    await disconnect;
    expect(engine.getState().accountBusy).toBe(false);
    expect(toastTexts(engine)).toEqual(['error: Could not disconnect account: offline']);
  });
});

describe('pairing', () => {
  async function startPairingWith(p = pairing({ expiresAtMs: Date.now() + 60_000 })) {
    startEngine();
    settleStartup();
    await flush();
    const started = engine.startPairing();
    fake.resolve('start_account_pairing', p);
    await started;
    return p;
  }

  it('opens the confirmation page and polls one status call at a time', async () => {
    const p = await startPairingWith();
    expect(fake.opened).toEqual([p.claimUrl]);
    expect(engine.getState().accountBusy).toBe(false);
    const before = fake.count('get_account_status');
    await vi.advanceTimersByTimeAsync(2500);
    expect(fake.count('get_account_status')).toBe(before + 1);
    // The call hangs for 15 s: no poll piles up behind it.
    await vi.advanceTimersByTimeAsync(15_000);
    expect(fake.count('get_account_status')).toBe(before + 1);
    fake.resolve('get_account_status', account({ paired: true }));
    await flush();
    expect(engine.getState().pairing).toBeNull();
    expect(engine.getState().account?.paired).toBe(true);
    expect(toastTexts(engine)).toEqual(['success: Connected to your TARVEX account.']);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fake.count('get_account_status')).toBe(before + 1);
  });

  it('ignores a "paired" reply that arrives after Cancel', async () => {
    await startPairingWith();
    await vi.advanceTimersByTimeAsync(2500);
    engine.cancelPairing();
    fake.resolve('get_account_status', account({ paired: true }));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(engine.getState().account?.paired).toBe(false);
    expect(toastTexts(engine)).toEqual([]);
  });

  it('ignores a reply that belongs to an earlier pairing', async () => {
    await startPairingWith();
    await vi.advanceTimersByTimeAsync(2500);
    engine.dispatch({ type: 'pairing', pairing: pairing({ verifyCode: 'NEW-1', expiresAtMs: Date.now() + 60_000 }) });
    fake.resolve('get_account_status', account({ paired: true }));
    await flush();
    expect(engine.getState().pairing?.verifyCode).toBe('NEW-1');
    expect(toastTexts(engine)).toEqual([]);
  });

  it('ends at expiry with one toast and no further calls', async () => {
    await startPairingWith(pairing({ expiresAtMs: Date.now() + 6000 }));
    await vi.advanceTimersByTimeAsync(2500);
    fake.resolve('get_account_status', account());
    await vi.advanceTimersByTimeAsync(2500);
    fake.resolve('get_account_status', account());
    const calls = fake.count('get_account_status');
    await vi.advanceTimersByTimeAsync(2500);
    expect(engine.getState().pairing).toBeNull();
    expect(toastTexts(engine)).toEqual(['info: Pairing code expired. Start pairing again from Settings.']);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fake.count('get_account_status')).toBe(calls);
  });

  it.each([
    ['a script address', 'javascript:alert(document.cookie)'],
    ['a local file', 'file:///home/player/.ssh/id_ed25519'],
    ['an address of the program itself', 'tarvex://localhost/settings'],
  ])('never launches %s from the service', async (_n, claimUrl) => {
    await startPairingWith(pairing({ claimUrl, expiresAtMs: Date.now() + 60_000 }));
    expect(fake.opened).toEqual([]);
    expect(toastTexts(engine)).toEqual([`info: ${OPEN_BROWSER_FAILED_TEXT}`]);
    expect(engine.getState().pairing?.claimUrl).toBe(claimUrl);
  });
});

describe('timers', () => {
  it('removes each toast 6 s after it was added, whatever came after', async () => {
    startEngine();
    engine.toast('info', 'one');
    await vi.advanceTimersByTimeAsync(4000);
    engine.toast('info', 'two');
    await vi.advanceTimersByTimeAsync(1999);
    expect(toastTexts(engine)).toEqual(['info: one', 'info: two']);
    await vi.advanceTimersByTimeAsync(1);
    expect(toastTexts(engine)).toEqual(['info: two']);
    await vi.advanceTimersByTimeAsync(4000);
    expect(toastTexts(engine)).toEqual([]);
  });

  it('joins refreshes requested while one waits, and fetches after 300 ms and 600 ms', async () => {
    startEngine();
    settleStartup();
    await flush();
    await vi.advanceTimersByTimeAsync(300);
    fake.resolve('get_upload_stats', stats());
    const stats0 = fake.count('get_upload_stats');
    const account0 = fake.count('get_account_status');
    // Two processed replays, account without standing: each asks for both refreshes.
    fake.fire('replay-processed', { id: 'a', file_name: 'a', tarvex_status: { type: 'Success' } });
    await vi.advanceTimersByTimeAsync(100);
    fake.fire('replay-processed', { id: 'b', file_name: 'b', tarvex_status: { type: 'Success' } });
    await vi.advanceTimersByTimeAsync(199);
    expect(fake.count('get_upload_stats')).toBe(stats0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.count('get_upload_stats')).toBe(stats0 + 1);
    await vi.advanceTimersByTimeAsync(299);
    expect(fake.count('get_account_status')).toBe(account0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.count('get_account_status')).toBe(account0 + 1);
    fake.reject('get_upload_stats', 'db locked');
    await flush();
    expect(log.error).toHaveBeenCalledWith('Failed to load stats:', 'db locked');
  });

  it('prunes upload rows older than 120 s every 30 s', async () => {
    startEngine();
    fake.fire('upload-progress', { id: 'old', file_name: 'old', stage: 'hashing', progress: 10 });
    await vi.advanceTimersByTimeAsync(100_000);
    fake.fire('upload-progress', { id: 'young', file_name: 'young', stage: 'hashing', progress: 10 });
    await vi.advanceTimersByTimeAsync(20_000); // 120 s: not older yet
    expect(Object.keys(engine.getState().active)).toEqual(['old', 'young']);
    await vi.advanceTimersByTimeAsync(30_000); // 150 s
    expect(Object.keys(engine.getState().active)).toEqual(['young']);
  });

  it('leaves no timer and no subscription after stop, and acts on nothing afterwards', async () => {
    const p = pairing({ expiresAtMs: Date.now() + 60_000 });
    startEngine();
    settleStartup();
    await flush();
    engine.toast('info', 'pending');
    engine.dispatch({ type: 'pairing', pairing: p });
    fake.fire('history-changed');
    fake.fire('scan-complete', scanSummary({ uploaded: 1 }));
    expect(vi.getTimerCount()).toBeGreaterThan(0);
    engine.stop();
    expect(vi.getTimerCount()).toBe(0);
    expect(fake.listenerCount()).toBe(0);
    for (const c of fake.pending()) c.resolve(account({ paired: true }));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(engine.getState().account?.paired).toBe(false);
  });
});

describe('actions', () => {
  beforeEach(async () => {
    startEngine();
    settleStartup();
    await flush();
  });

  it.each([
    ['one uploaded', scanSummary({ total: 1, uploaded: 1 }), 'success: Replay uploaded to TARVEX.'],
    ['one duplicate', scanSummary({ total: 1, duplicates: 1 }), 'info: Replay is already on TARVEX (duplicate).'],
    ['one skipped', scanSummary({ total: 1, skipped: 1 }), 'info: Replay skipped (unsupported mode or patch).'],
    ['one failed', scanSummary({ total: 1, errors: 1 }), 'error: Replay failed to upload.'],
    ['several, with a failure', scanSummary({ total: 5, uploaded: 2, duplicates: 1, skipped: 1, errors: 1 }), 'error: Processed 5 replays (2 uploaded, 1 duplicate, 1 skipped, 1 failed).'],
    ['several, all fine', scanSummary({ total: 3, uploaded: 1, duplicates: 2 }), 'success: Processed 3 replays (1 uploaded, 2 duplicates).'],
    ['several, nothing new', scanSummary({ total: 2, duplicates: 2 }), 'info: Processed 2 replays (2 duplicates).'],
    ['quota with uploads', scanSummary({ total: 9, uploaded: 3, quota_reached: true, quota_deferred: 6 }), 'info: Daily upload quota reached (3 uploaded, 6 deferred for later). Resets at UTC midnight.'],
    ['quota without uploads', scanSummary({ total: 9, quota_reached: true }), 'info: Daily upload quota reached (remaining replays deferred). Resets at UTC midnight.'],
  ])('an upload of files sums up %s in one toast', async (_n, summary, text) => {
    const done = engine.uploadFiles(['/r/a.StormReplay', '/r/b.StormReplay']);
    expect(fake.pending('upload_paths')[0].args).toEqual({ paths: ['/r/a.StormReplay', '/r/b.StormReplay'] });
    const version = engine.getState().historyVersion;
    fake.resolve('upload_paths', summary);
    await done;
    expect(toastTexts(engine)).toEqual([text]);
    expect(engine.getState().historyVersion).toBe(version + 1);
  });

  it('does nothing for an empty drop and nothing when the picker is cancelled', async () => {
    await engine.uploadFiles([]);
    fake.options.pickedFiles = [];
    await engine.pickAndUpload();
    expect(fake.count('upload_paths')).toBe(0);
    expect(fake.filePicks[0]).toMatchObject({ multiple: true, filters: [{ name: 'Heroes Replays', extensions: ['StormReplay'] }] });
  });

  it.each([
    ['saveConfig', () => engine.saveConfig(settings()), 'set_config', 'Could not save settings: '],
    ['cancelScan', () => engine.cancelScan(), 'cancel_scan', 'Could not cancel: '],
    ['retryFailed', () => engine.retryFailed(), 'retry_failed_uploads', 'Could not retry: '],
    ['clearHistory', () => engine.clearHistory(), 'clear_upload_history', 'Could not clear history: '],
    ['uploadFiles', () => engine.uploadFiles(['/a']), 'upload_paths', ''],
    ['installUpdateNow', () => engine.installUpdateNow(), 'install_update_now', 'Could not install update: '],
    ['postponeUpdate', () => engine.postponeUpdate(), 'postpone_update', 'Could not postpone update: '],
    ['scoutRecentReplay', () => engine.scoutRecentReplay(), 'scout_recent_replay', 'Could not scout replay lobby: '],
    ['retryActiveLobby', () => engine.retryActiveLobby(), 'retry_active_lobby', 'Could not retry lobby lookup: '],
    ['refreshAccount', () => engine.refreshAccount(), 'get_account_status', 'Could not refresh TARVEX account: '],
    ['startPairing', () => engine.startPairing(), 'start_account_pairing', 'Could not start account pairing: '],
  ])('%s reports a failure by toast', async (_n, act, cmd, prefix) => {
    const done = act();
    fake.reject(cmd, `Command ${cmd} not found`);
    await done;
    expect(toastTexts(engine)).toEqual([`error: ${prefix}Command ${cmd} not found`]);
    expect(engine.getState().accountBusy).toBe(false);
  });

  it('a failed update check becomes the error phase, not a toast', async () => {
    const done = engine.checkForUpdates();
    fake.reject('check_for_updates', 'manifest unreachable');
    await done;
    expect(engine.getState().update).toEqual({ status: 'error', message: 'manifest unreachable' });
    expect(toastTexts(engine)).toEqual([]);
  });

  it('postponing stores the returned time and says for how long', async () => {
    const done = engine.postponeUpdate(24);
    expect(fake.pending('postpone_update')[0].args).toEqual({ hours: 24 });
    fake.resolve('postpone_update', 123456);
    await done;
    expect(engine.getState().updatePostponedUntil).toBe(123456);
    expect(toastTexts(engine)).toEqual(['info: Automatic update install postponed for 24 hours.']);
  });

  it('a scan of an empty folder says so', async () => {
    const done = engine.startScan('/empty');
    expect(fake.pending('scan_directory')[0].args).toEqual({ directoryPath: '/empty' });
    fake.resolve('scan_directory', { total_files: 0 });
    await done;
    expect(toastTexts(engine)).toEqual(['info: No replay files found in that folder.']);
  });
});

describe('saving settings', () => {
  beforeEach(async () => {
    startEngine();
    settleStartup();
    await flush();
  });

  it('two quick changes go out one after the other, the second built on the first', async () => {
    const first = engine.updateConfig({ desktop_notifications: true });
    const second = engine.updateConfig({ launch_on_startup: true });
    // One save at a time: the second waits for the first to be answered.
    expect(fake.pending('set_config')).toHaveLength(1);
    expect(fake.pending('set_config')[0].args.config).toMatchObject({ desktop_notifications: true, launch_on_startup: false });
    fake.resolve('set_config', null);
    await flush();
    expect(fake.pending('set_config')).toHaveLength(1);
    expect(fake.pending('set_config')[0].args.config).toMatchObject({ desktop_notifications: true, launch_on_startup: true });
    fake.resolve('set_config', null);
    expect(await first).toBe(true);
    expect(await second).toBe(true);
    expect(engine.getState().config).toMatchObject({ desktop_notifications: true, launch_on_startup: true });
  });

  it('a change builds on what config-changed said meanwhile, and a failed save neither sticks nor blocks the next', async () => {
    const first = engine.updateConfig({ desktop_notifications: true });
    const second = engine.updateConfig({ launch_on_startup: true });
    fake.fire('config-changed', settings({ replay_directory: '/games/Accounts' }));
    fake.reject('set_config', 'disk full');
    expect(await first).toBe(false);
    await flush();
    expect(fake.pending('set_config')[0].args.config).toMatchObject({
      replay_directory: '/games/Accounts',
      desktop_notifications: false,
      launch_on_startup: true,
    });
    fake.resolve('set_config', null);
    expect(await second).toBe(true);
    expect(toastTexts(engine)).toEqual(['error: Could not save settings: disk full']);
  });

  it('a function of the settings can drop a key', async () => {
    fake.fire('config-changed', settings({ selected_owner_toons: ['1-Hero-1-1'] }));
    const done = engine.updateConfig(({ selected_owner_toons: _gone, ...rest }) => rest as never);
    expect(Object.hasOwn(fake.pending('set_config')[0].args.config as object, 'selected_owner_toons')).toBe(false);
    fake.resolve('set_config', null);
    expect(await done).toBe(true);
  });
});
