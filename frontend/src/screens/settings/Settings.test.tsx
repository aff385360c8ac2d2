import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import App from '../../App';
import type { LocalToonFolder, UpdatePhase } from '../../api/types';
import { FakeBridge, createFakeBridge } from '../../../test/fakeBridge';
import { account, pairing, settings, stats, watcher } from '../../../test/fixtures';
import { updateLine } from './Settings';

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const user = () => userEvent.setup({ delay: null });
const DAY = 86_400_000;
// An answer that never comes by itself: the test settles the call.
const hold = () => new Promise(() => {});

const folder = (n: number, over: Partial<LocalToonFolder> = {}): LocalToonFolder => ({
  toonHandle: `1-Hero-1-${1000 + n}`,
  region: 1,
  replayCount: 10 + n,
  latestReplayMs: Date.now() - n * DAY,
  playerName: `Player${n}`,
  battletag: null,
  claimedOnServer: false,
  ...over,
});

async function renderSettings(extra: Record<string, unknown> = {}, path = '/settings') {
  window.history.replaceState(null, '', path);
  const fake = createFakeBridge({
    version: '0.6.1',
    answers: {
      get_config: settings({ replay_directory: '/games/Accounts' }),
      get_watcher_status: watcher(),
      get_upload_stats: stats({ total: 1234 }),
      get_update_status: { status: 'idle' },
      get_active_lobby: null,
      get_account_status: account(),
      get_default_replay_directory: '/home/player/.wine/drive_c/users/player/Documents/Heroes of the Storm/Accounts',
      validate_directory: { ok: true, message: null, replays_found: 42 },
      list_local_toon_folders: [folder(0), folder(1)],
      set_config: null,
      ...extra,
    },
  });
  render(<App bridge={fake} />);
  await flush();
  return fake;
}

const saved = (fake: FakeBridge) => fake.calls.filter((c) => c.cmd === 'set_config').map((c) => c.args.config as Record<string, unknown>);
const section = (name: string) => screen.getByRole('heading', { name }).closest('section') as HTMLElement;

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: false });
  vi.setSystemTime(new Date(2025, 4, 20, 12, 0, 0));
});

afterEach(() => {
  vi.useRealTimers();
});

describe('account', () => {
  it('paired: tag, region, plan, standing with its count, account slots, other tags and Disconnect', async () => {
    const fake = await renderSettings({
      get_account_status: account({
        paired: true,
        standing: 'established',
        acceptedUploads: 0,
        maskedEmail: 'p***@example.com',
        subscriptionStatus: 'pro',
        linkedBattletags: [
          { battletag: 'Alt#2', region: 2, isPrimary: false },
          { battletag: 'Main#1', region: 1, isPrimary: true },
        ],
        claimedToons: [{ handle: '1-Hero-1-1000' }, { handle: '2-Hero-1-7' }],
        effectiveClaimedToonsCount: 3,
        maxClaimedToons: 6,
        unlinkedDiscoveredCount: 1,
      }),
      unpair_account: null,
    });
    const s = section('TARVEX Account');
    expect(within(s).getByText('Main#1')).toBeTruthy();
    expect(within(s).getByText('Premium')).toBeTruthy();
    expect(within(s).getByText('Established • 0 accepted')).toBeTruthy();
    // The account's own count, not the length of its list.
    expect(within(s).getByText('Accounts: 3 / 6').getAttribute('title')).toMatch(/^Tracks unique HotS account\/region folders .* \(limit 6;/);
    expect(within(s).getByText('Signed in as p***@example.com')).toBeTruthy();
    expect(within(s).getAllByRole('listitem').map((li) => li.textContent)).toEqual(['Alt#2 (EU)', 'Main#1 (NA)']);
    expect(within(s).getByText(/Detected 1 unlinked BattleTag from this uploader’s replays\./)).toBeTruthy();
    await user().click(within(s).getByRole('button', { name: 'Open Analytics' }));
    await user().click(within(s).getByRole('button', { name: 'Link on Profile' }));
    await flush();
    expect(fake.opened).toEqual(['https://www.tarvex.example/analytics', 'https://www.tarvex.example/profile']);
    await user().click(within(s).getByRole('button', { name: 'Disconnect' }));
    await flush();
    expect(fake.count('unpair_account')).toBe(1);
  });

  it('pairing: the code to verify, Re-open Browser and Cancel', async () => {
    const fake = await renderSettings({ start_account_pairing: pairing({ expiresAtMs: Date.now() + 600_000 }) });
    await user().click(screen.getByRole('button', { name: 'Connect TARVEX Account' }));
    await flush();
    const s = section('TARVEX Account');
    expect(within(s).getByText('Waiting for confirmation in your browser…')).toBeTruthy();
    expect(within(s).getByText('K7Q-2MX').tagName).toBe('STRONG');
    await user().click(within(s).getByRole('button', { name: 'Re-open Browser' }));
    await flush();
    expect(fake.opened).toEqual([pairing().claimUrl, pairing().claimUrl]);
    await user().click(within(s).getByRole('button', { name: 'Cancel' }));
    expect(within(s).getByRole('button', { name: 'Connect TARVEX Account' })).toBeTruthy();
  });

  it.each([
    ['no standing', null, null, false],
    ['a new standing', 'new', 'New · Verifying', true],
  ])('not paired with %s', async (_n, standing, badge, refresh) => {
    await renderSettings({ get_account_status: account({ standing, acceptedUploads: 0 }) });
    const s = section('TARVEX Account');
    expect(within(s).getByText('/replays').tagName).toBe('CODE');
    // The accepted count is only shown above 0 here.
    if (badge) {
      expect(within(s).getByText(badge)).toBeTruthy();
      expect(within(s).getByText('Accounts: 0 / 10').getAttribute('title')).toBe(
        'Each uploader supports up to 10 unique HotS account/region folders (each region counts separately).',
      );
    } else {
      expect(within(s).queryByText(/Accounts:/)).toBeNull();
    }
    expect(within(s).queryByRole('button', { name: 'Refresh Account Status' }) !== null).toBe(refresh);
  });
});

describe('replay folder', () => {
  it('with no folder configured counts the default folder and cannot reset', async () => {
    const fake = await renderSettings({ get_config: settings(), validate_directory: { ok: true, message: null, replays_found: 1 } });
    const s = section('Replay Folder');
    expect(within(s).getByText('1 replay found in the default folder')).toBeTruthy();
    expect(within(s).getByRole('button', { name: 'Use default folder' }).hasAttribute('disabled')).toBe(true);
    expect(fake.calls.find((c) => c.cmd === 'validate_directory')?.args).toEqual({
      path: '/home/player/.wine/drive_c/users/player/Documents/Heroes of the Storm/Accounts',
    });
  });

  it('an invalid folder shows its message and disables opening and scanning; Browse… saves the chosen folder trimmed', async () => {
    const fake = await renderSettings({ validate_directory: { ok: false, message: 'Folder does not exist', replays_found: 0 } });
    fake.options.pickedFolder = '  /mnt/games/prefix  ';
    const s = section('Replay Folder');
    expect(within(s).getByText('Folder does not exist').className).toBe('text-error');
    expect(within(s).getByRole('button', { name: 'Open folder' }).hasAttribute('disabled')).toBe(true);
    expect(within(s).getByRole('button', { name: 'Scan saved folder now' }).hasAttribute('disabled')).toBe(true);
    await user().click(within(s).getByRole('button', { name: /Browse…/ }));
    await flush();
    // Opened at no folder, since the current one is invalid.
    expect(fake.folderPicks).toEqual([{ title: 'Select your Heroes of the Storm replay folder', startFolder: null }]);
    expect(saved(fake).at(-1)?.replay_directory).toBe('/mnt/games/prefix');
  });

  it('keeps only the newest validation and folder list when the folder changes quickly', async () => {
    const fake = await renderSettings({ validate_directory: hold, list_local_toon_folders: hold });
    act(() => fake.fire('config-changed', settings({ replay_directory: '/second/Accounts' })));
    await flush();
    const paths = fake.calls.filter((c) => c.cmd === 'validate_directory').map((c) => c.args.path);
    expect(paths.slice(-1)).toEqual(['/second/Accounts']);
    const older = fake.pending('validate_directory').length - 2;
    // The newer replies come first, the older ones last.
    fake.resolve('validate_directory', { ok: true, message: null, replays_found: 7 }, older + 1);
    fake.resolve('list_local_toon_folders', [folder(3)], fake.pending('list_local_toon_folders').length - 1);
    await flush();
    fake.resolve('validate_directory', { ok: false, message: 'Not a folder', replays_found: 0 }, older);
    fake.resolve('list_local_toon_folders', [folder(0), folder(1), folder(2)], 0);
    await flush();
    const s = section('Replay Folder');
    expect(within(s).getByText('7 replays found')).toBeTruthy();
    expect(within(s).queryByText('Not a folder')).toBeNull();
    expect(document.querySelectorAll('#account-folders li')).toHaveLength(1);
  });
});

describe('application switches', () => {
  it('two quick switches both stick: each save builds on the one before', async () => {
    const fake = await renderSettings({ set_config: hold });
    const u = user();
    await u.click(screen.getByRole('switch', { name: 'Launch on startup' }));
    await u.click(screen.getByRole('switch', { name: 'Desktop notifications' }));
    fake.resolve('set_config', null);
    await flush();
    fake.resolve('set_config', null);
    await flush();
    expect(saved(fake).map((c) => [c.launch_on_startup, c.desktop_notifications])).toEqual([
      [true, false],
      [true, true],
    ]);
  });

  it('the lobby scout switch also dismisses the notice; Auto-switch keeps its value while the scout is off', async () => {
    const fake = await renderSettings({ get_config: settings({ lobby_scout_enabled: false, auto_open_lobby_scout: true }) });
    const auto = screen.getByRole('switch', { name: 'Auto-switch to Live Scout when a match starts' }) as HTMLInputElement;
    expect([auto.checked, auto.disabled]).toEqual([true, true]);
    expect(screen.queryByRole('switch', { name: 'Run in background when closed' })).toBeNull();
    await user().click(screen.getByRole('switch', { name: 'Enable Live Lobby Scout' }));
    await flush();
    expect(saved(fake).at(-1)).toMatchObject({ lobby_scout_enabled: true, lobby_scout_notice_dismissed: true, auto_open_lobby_scout: true });
    expect(auto.disabled).toBe(false);
  });
});

describe('updates', () => {
  const later = new Date(2025, 4, 21, 9, 30).getTime();
  it.each<[string, UpdatePhase, string]>([
    ['idle', { status: 'idle' }, 'v0.6.1. Checks tarvex.example for new releases.'],
    ['checking', { status: 'checking' }, 'Checking for updates…'],
    ['up to date', { status: 'up-to-date', current: '0.6.1' }, 'You are running the latest version (v0.6.1).'],
    ['available', { status: 'available', version: '0.7.0', url: 'https://x.example/' }, 'Update v0.7.0 is available to download.'],
    ['downloading', { status: 'downloading', version: '0.7.0' }, 'Downloading update v0.7.0…'],
    ['ready, no wait', { status: 'ready', version: '0.7.0' }, 'Update v0.7.0 is downloaded and installs automatically when the uploader is idle.'],
    ['ready, scanning', { status: 'ready', version: '0.7.0', waiting_on: { reason: 'scan-active' } }, 'Update v0.7.0 is downloaded. Waiting for the current replay scan to finish.'],
    ['installing', { status: 'installing', version: '0.7.0' }, 'Installing v0.7.0… the uploader will restart.'],
    ['error', { status: 'error', message: 'manifest unreachable' }, 'Update error: manifest unreachable'],
  ])('%s', (_n, phase, line) => expect(updateLine(phase, '0.6.1', null, Date.now())).toBe(line));

  it('a postponed ready update names the date', () => {
    expect(updateLine({ status: 'ready', version: '0.7.0', waiting_on: { reason: 'postponed', until_ms: later } }, '0.6.1', later)).toMatch(
      /^Update v0\.7\.0 is downloaded\. Automatic install postponed until .*May.*\.$/,
    );
  });

  it.each<[string, UpdatePhase, string[], boolean]>([
    ['available', { status: 'available', version: '0.7.0', url: 'https://x.example/' }, ['Download update', 'Check for updates'], false],
    ['ready', { status: 'ready', version: '0.7.0' }, ['Postpone 24 h', 'Install & restart now', 'Check for updates'], false],
    ['checking', { status: 'checking' }, ['Checking…'], true],
    ['downloading', { status: 'downloading', version: '0.7.0' }, ['Check for updates'], true],
  ])('buttons while %s', async (_n, phase, buttons, disabled) => {
    await renderSettings({ get_update_status: phase });
    const row = screen.getByText('Updates').closest('.switch-row') as HTMLElement;
    const found = within(row).getAllByRole('button');
    expect(found.map((b) => b.textContent)).toEqual(buttons);
    expect(found.at(-1)!.hasAttribute('disabled')).toBe(disabled);
  });
});

describe('clear history', () => {
  it('asks every time; Cancel sends nothing, Clear history clears', async () => {
    const fake = await renderSettings({ clear_upload_history: null });
    const u = user();
    await u.click(screen.getByRole('button', { name: /Clear history…/ }));
    let dialog = screen.getByRole('dialog', { name: 'Clear upload history?' });
    expect(dialog.textContent).toContain('This removes all 1,234 history entries');
    await u.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(fake.count('clear_upload_history')).toBe(0);
    await u.click(screen.getByRole('button', { name: /Clear history…/ }));
    dialog = screen.getByRole('dialog', { name: 'Clear upload history?' });
    await u.click(within(dialog).getByRole('button', { name: 'Clear history' }));
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(fake.count('clear_upload_history')).toBe(1);
    expect(screen.getByText('History cleared. Rescanning your replay folder…')).toBeTruthy();
  });
});

describe('account folders', () => {
  const twelve = Array.from({ length: 12 }, (_, i) => folder(i));
  const limitRecord = { localCount: 12, serverClaimedCount: 0, projectedCount: 12, maxAllowed: 10, pausedFoldersCount: 2 };
  const checkbox = (n: number) => document.getElementById(`acct-folder-1-Hero-1-${1000 + n}`) as HTMLInputElement;
  const fieldset = () => screen.getByRole('group', { name: /HotS Account Folders/ });

  it('twelve folders over the limit: the newest ten are proposed, one more exceeds and blocks saving', async () => {
    await renderSettings({ list_local_toon_folders: twelve, get_watcher_status: watcher({ toon_limit_exceeded: limitRecord }) });
    const f = fieldset();
    expect(within(f).getByText('Uploader slots: 10 / 10')).toBeTruthy();
    expect(within(f).getByText('Auto mode')).toBeTruthy();
    expect(within(f).getByText(/^Action needed:/).parentElement!.textContent).toContain('12 local HotS account folders were found (limit 10)');
    expect(twelve.map((_, i) => checkbox(i).checked)).toEqual([...Array(10).fill(true), false, false]);
    expect(within(f).getByText('Pre-selected 10 folders within your limit.')).toBeTruthy();
    await user().click(checkbox(10));
    expect(within(f).getByText(/^Selection exceeds limit:/).parentElement!.textContent).toBe(
      'Selection exceeds limit: Checking 11 new folders brings this uploader to 11 / 10 accounts. Uncheck 1 new folder to save.',
    );
    expect(within(f).getByRole('button', { name: 'Save Folder Selection (11)' }).hasAttribute('disabled')).toBe(true);
    expect(within(f).getByText(/^Unsaved folder selection/)).toBeTruthy();
    expect(within(f).getByRole('button', { name: 'Auto-select top 10' })).toBeTruthy();
  });

  it('saves the ticked folders in list order and says so', async () => {
    const fake = await renderSettings({ list_local_toon_folders: [folder(0), folder(1), folder(2)] });
    const u = user();
    await u.click(checkbox(1));
    await u.click(within(fieldset()).getByRole('button', { name: 'Save Folder Selection (2)' }));
    await flush();
    expect(saved(fake).at(-1)?.selected_owner_toons).toEqual(['1-Hero-1-1000', '1-Hero-1-1002']);
    expect(screen.getByText('Saved 2 HotS account folders — scanning selected folders.')).toBeTruthy();
  });

  it('a saved allowlist in another case ticks its folders; Reset to Auto drops the key', async () => {
    const fake = await renderSettings({
      get_config: settings({ replay_directory: '/games/Accounts', selected_owner_toons: ['1-HERO-1-1001'] }),
      list_local_toon_folders: [folder(0), folder(1)],
    });
    expect([checkbox(0).checked, checkbox(1).checked]).toEqual([false, true]);
    expect(within(fieldset()).getByText('Custom allowlist (1 saved)')).toBeTruthy();
    await user().click(within(fieldset()).getByRole('button', { name: 'Reset to Auto' }));
    await flush();
    expect(Object.hasOwn(saved(fake).at(-1)!, 'selected_owner_toons')).toBe(false);
    expect(screen.getByText('Reset to automatic mode (all local account folders).')).toBeTruthy();
  });

  it('Reset to Auto is hidden when the local folders alone exceed the limit', async () => {
    await renderSettings({
      get_config: settings({ replay_directory: '/games/Accounts', selected_owner_toons: ['1-Hero-1-1000'] }),
      list_local_toon_folders: twelve.slice(0, 11),
    });
    expect(within(fieldset()).queryByRole('button', { name: 'Reset to Auto' })).toBeNull();
  });

  it('a refetch with the same folders keeps unsaved ticks; a changed list starts over', async () => {
    const fake = await renderSettings({ list_local_toon_folders: () => [folder(0), folder(1)] });
    await user().click(checkbox(1));
    expect(checkbox(1).checked).toBe(false);
    // Another folder makes the screen ask again.
    let n = 0;
    const refetch = async (list: LocalToonFolder[]) => {
      fake.options.answers!.list_local_toon_folders = list;
      act(() => fake.fire('config-changed', settings({ replay_directory: `/games/Other${++n}` })));
      await flush();
    };
    await refetch([folder(0), folder(1)]);
    expect(checkbox(1).checked).toBe(false);
    await refetch([folder(0), folder(1), folder(2)]);
    expect([checkbox(0).checked, checkbox(1).checked, checkbox(2).checked]).toEqual([true, true, true]);
  });

  it('names folders claimed from another device', async () => {
    await renderSettings({
      list_local_toon_folders: [folder(0, { claimedOnServer: true, battletag: 'Me#1' })],
      get_account_status: account({
        claimedToons: [
          { handle: '1-Hero-1-1000', battletag: 'Me#1', region: 1 },
          { handle: '2-Hero-1-5', battletag: 'Eu#5', region: 2 },
          { handle: '3-Hero-1-6', battletag: 'Kr#6' },
          { handle: '5-Hero-1-7' },
          { handle: '1-Hero-1-8', battletag: 'Na#8', region: 1 },
          { handle: '1-Hero-1-9', battletag: 'Na#9', region: 1 },
        ],
      }),
    });
    expect(screen.getByText(/^\+5 additional account folders/).textContent).toBe(
      '+5 additional account folders uploaded from another device or browser (Eu#5 (EU), Kr#6, 5-Hero-1-7, Na#8 (NA), …) also count toward your 10-account limit.',
    );
    const row = checkbox(0).closest('li')!;
    expect(row.textContent).toContain('Uploaded');
    expect(row.textContent).toContain('10 replays • Today • 1-Hero-1-1000');
  });

  it.each([
    ['loading', () => new Promise(() => {}), 'Scanning local HotS account folders…'],
    ['empty', [], 'No individual <region>-Hero-… replay folders detected yet in this directory.'],
  ])('%s list', async (_n, answer, text) => {
    await renderSettings({ list_local_toon_folders: answer });
    expect(within(fieldset()).getByText(text)).toBeTruthy();
  });
});
