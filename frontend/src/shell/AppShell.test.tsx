import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BrowserRouter } from 'react-router';
import App from '../App';
import { AppShell } from './AppShell';
import { AppStoreProvider } from '../store/store';
import { DRAG_ENTER, DRAG_LEAVE, DROP } from '../api/bridge';
import { useAppStore } from '../store/store';
import { createFakeBridge } from '../../test/fakeBridge';
import { account, result, scanSummary, settings, stats, tenPlayerLobby, watcher } from '../../test/fixtures';

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

function setVisibility(state: 'hidden' | 'visible') {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
  document.dispatchEvent(new Event('visibilitychange'));
}

async function renderApp(path = '/', config = settings(), extra: Record<string, unknown> = {}) {
  window.history.replaceState(null, '', path);
  const fake = createFakeBridge({
    version: '9.8.7',
    answers: {
      get_config: config,
      get_watcher_status: watcher(),
      get_upload_stats: stats(),
      get_update_status: { status: 'idle' },
      get_active_lobby: null,
      get_account_status: account(),
      ...extra,
    },
  });
  const view = render(<App bridge={fake} />);
  await flush();
  return { fake, view };
}

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: false });
  setVisibility('visible');
});

afterEach(() => {
  vi.useRealTimers();
});

describe('routes and sidebar', () => {
  it('lands any unknown path on the Replays screen, and the sidebar changes the route', async () => {
    await renderApp('/no/such/page');
    expect(window.location.pathname).toBe('/');
    expect(screen.getByRole('heading', { name: 'Replay Queue' })).toBeTruthy();
    const user = userEvent.setup({ delay: null });
    const nav = screen.getByRole('navigation', { name: 'Main' });
    await user.click(within(nav).getByRole('link', { name: /Live Scout/ }));
    expect(window.location.pathname).toBe('/lobby');
    expect(within(nav).getByRole('link', { name: /Live Scout/ }).getAttribute('aria-current')).toBe('page');
    expect(within(nav).getByRole('link', { name: /Replays/ }).getAttribute('aria-current')).toBeNull();
    await user.click(within(nav).getByRole('link', { name: /Settings/ }));
    expect(window.location.pathname).toBe('/settings');
  });

  it('shows the version the shell reports', async () => {
    await renderApp('/');
    expect(screen.getByTestId('app-version').textContent).toBe('v9.8.7');
  });

  it('throws a clear error when the store is used outside its provider', () => {
    const Probe = () => {
      useAppStore();
      return null;
    };
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow('useAppStore must be used inside <AppStoreProvider>');
    quiet.mockRestore();
  });
});

describe('navigation events', () => {
  it.each([
    ['settings', '/settings'],
    ['lobby', '/lobby'],
    ['anything', '/'],
  ])('navigate %s opens %s', async (payload, path) => {
    const { fake } = await renderApp('/lobby');
    act(() => fake.fire('navigate', payload));
    expect(window.location.pathname).toBe(path);
  });

  it('a lobby opening on a hidden page waits until the page is shown, and happens once', async () => {
    const { fake } = await renderApp('/settings');
    setVisibility('hidden');
    act(() => fake.fire('navigate-to-lobby'));
    expect(window.location.pathname).toBe('/settings');
    act(() => setVisibility('visible'));
    expect(window.location.pathname).toBe('/lobby');
    act(() => fake.fire('navigate', 'settings'));
    act(() => setVisibility('hidden'));
    act(() => setVisibility('visible'));
    expect(window.location.pathname).toBe('/settings');
  });

  it('a lobby opening in a window without focus takes the focus from the focused control first', async () => {
    const { fake } = await renderApp('/');
    const focused = screen.getByRole('link', { name: /Settings/ });
    focused.focus();
    const hasFocus = vi.spyOn(document, 'hasFocus').mockReturnValue(false);
    act(() => fake.fire('navigate-to-lobby'));
    hasFocus.mockRestore();
    expect(window.location.pathname).toBe('/lobby');
    expect(document.activeElement).toBe(document.body);
  });

  it('open-manual-upload goes home and opens the picker', async () => {
    const { fake } = await renderApp('/lobby');
    act(() => fake.fire('open-manual-upload'));
    await flush();
    expect(window.location.pathname).toBe('/');
    expect(fake.filePicks).toHaveLength(1);
  });
});

describe('drag and drop', () => {
  it('shows the overlay while files are over the window and uploads what is dropped', async () => {
    const { fake } = await renderApp('/settings', settings(), { upload_paths: scanSummary({ total: 1, uploaded: 1 }) });
    const overlay = () => screen.queryByText('Drop .StormReplay files or folders to upload');
    act(() => fake.fire(DRAG_ENTER));
    expect(overlay()).toBeTruthy();
    act(() => fake.fire(DRAG_LEAVE));
    expect(overlay()).toBeNull();
    act(() => fake.fire(DRAG_ENTER));
    act(() => fake.fire(DROP, { paths: ['/r/one.StormReplay'] }));
    await flush();
    expect(overlay()).toBeNull();
    expect(window.location.pathname).toBe('/');
    expect(fake.calls.filter((c) => c.cmd === 'upload_paths').map((c) => c.args)).toEqual([{ paths: ['/r/one.StormReplay'] }]);
    expect(screen.getByText('Replay uploaded to TARVEX.')).toBeTruthy();
  });
});

describe('lobby-scout notice', () => {
  it('offers Enable, which saves both switches', async () => {
    const config = settings({ upgraded_from_v03_lobby_scout: true, lobby_scout_enabled: false });
    const { fake } = await renderApp('/', config, { set_config: null });
    const notice = screen.getByRole('region', { name: 'Live Lobby Scout opt-in notice' });
    const user = userEvent.setup({ delay: null });
    await user.click(within(notice).getByRole('button', { name: 'Enable' }));
    await flush();
    expect(fake.calls.find((c) => c.cmd === 'set_config')?.args).toEqual({
      config: { ...config, lobby_scout_enabled: true, lobby_scout_notice_dismissed: true },
    });
    expect(screen.queryByRole('region', { name: 'Live Lobby Scout opt-in notice' })).toBeNull();
  });
});

describe('header', () => {
  it('lights up the counter when today grows, for 2 s', async () => {
    const { fake } = await renderApp('/', settings(), { get_upload_stats: stats({ today: 1 }) });
    await act(() => vi.advanceTimersByTimeAsync(300));
    const counter = () => screen.getByText((_t, el) => el?.classList.contains('today-count') ?? false);
    expect(counter().textContent).toBe('1');
    fake.options.answers!.get_upload_stats = stats({ today: 2 });
    act(() => fake.fire('history-changed'));
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(counter().className).toContain('highlight');
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(counter().className).not.toContain('highlight');
  });

  it('an update page that cannot be opened ends in a toast', async () => {
    await renderApp('/', settings(), { get_update_status: { status: 'available', version: '0.7.0', url: 'ftp://mirror.example/u' } });
    const user = userEvent.setup({ delay: null });
    await user.click(screen.getByRole('button', { name: /Update v0.7.0 available/ }));
    await flush();
    expect(screen.getByText(/^Could not open update page: Refusing to open ftp:/)).toBeTruthy();
  });
});

describe('unmount', () => {
  it('leaves no timer behind: toasts, refreshes, pairing poll, highlight and notification batch', async () => {
    window.history.replaceState(null, '', '/');
    const fake = createFakeBridge({
      answers: {
        get_config: settings({ desktop_notifications: true }),
        get_watcher_status: watcher(),
        get_upload_stats: stats({ today: 1 }),
        get_update_status: { status: 'idle' },
        get_active_lobby: tenPlayerLobby(),
        get_account_status: account(),
        start_account_pairing: { verifyCode: 'A', claimUrl: 'https://www.tarvex.example/p', expiresAtMs: Date.now() + 60_000 },
      },
    });
    let store: ReturnType<typeof useAppStore> | null = null;
    const Probe = () => {
      store = useAppStore();
      return null;
    };
    const view = render(
      <BrowserRouter>
        <AppStoreProvider bridge={fake}>
          <AppShell />
          <Probe />
        </AppStoreProvider>
      </BrowserRouter>,
    );
    await act(() => vi.advanceTimersByTimeAsync(300));
    fake.options.answers!.get_upload_stats = stats({ today: 2 });
    // A success starts the notification batch and both refreshes; the grown
    // counter lights up; pairing starts its poll and toasts nothing yet.
    act(() => fake.fire('upload-success', result()));
    await act(() => vi.advanceTimersByTimeAsync(300));
    await act(() => store!.startPairing());
    act(() => store!.toast('info', 'still showing'));
    act(() => fake.fire('upload-success', result({ id: 'job-2' })));
    expect(screen.getByText((_t, el) => el?.classList.contains('today-count') ?? false).className).toContain('highlight');
    expect(store!.state.pairing).not.toBeNull();
    expect(vi.getTimerCount()).toBeGreaterThanOrEqual(5);
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
    expect(fake.listenerCount()).toBe(0);
  });
});

describe('a postponement that runs out', () => {
  const MINUTE = 60_000;
  const ready = (waiting?: object) => ({ status: 'ready', version: '0.7.0', ...(waiting ? { waiting_on: waiting } : {}) });
  const cases: Array<[string, (until: number) => object, () => unknown, string, string]> = [
    [
      'known only from update-postponed',
      () => ready(),
      () => ready(),
      'Update v0.7.0 installs when idle',
      'Update v0.7.0 is downloaded and installs automatically when the uploader is idle.',
    ],
    [
      'said by the back end, which then has another reason',
      (until) => ready({ reason: 'postponed', until_ms: until }),
      () => ready({ reason: 'quiet-period', remaining_secs: 120 }),
      'Update v0.7.0 installs in ~2 min',
      'Update v0.7.0 is downloaded. Installs automatically once idle (~2 min remaining).',
    ],
    [
      'said by the back end, which cannot be asked again',
      (until) => ready({ reason: 'postponed', until_ms: until }),
      () => Promise.reject('offline'),
      'Update v0.7.0 installs when idle',
      'Update v0.7.0 is downloaded and installs automatically when the uploader is idle.',
    ],
  ];
  for (const [name, before, after, label, line] of cases) {
    it(`${name}: the header and the Settings update line change when the time passes`, async () => {
      vi.setSystemTime(new Date(2025, 4, 1, 12, 0, 0));
      const until = Date.now() + MINUTE;
      const { fake } = await renderApp('/settings', settings(), {
        get_update_status: () => (Date.now() < until ? before(until) : after()),
      });
      act(() => fake.fire('update-postponed', until));
      await flush();
      const header = screen.getByRole('banner');
      expect(within(header).getByText('Update v0.7.0 postponed')).toBeTruthy();
      expect(within(header).queryByRole('button', { name: 'Postpone 24 h' })).toBeNull();
      expect(screen.getByText(/^Update v0\.7\.0 is downloaded\. Automatic install postponed until /)).toBeTruthy();
      await act(() => vi.advanceTimersByTimeAsync(MINUTE - 1));
      expect(within(header).getByText('Update v0.7.0 postponed')).toBeTruthy();
      await act(() => vi.advanceTimersByTimeAsync(1));
      await flush();
      expect(within(header).getByText(label)).toBeTruthy();
      expect(within(header).getByRole('button', { name: 'Postpone 24 h' })).toBeTruthy();
      expect(screen.getByText(line)).toBeTruthy();
    });
  }
});
