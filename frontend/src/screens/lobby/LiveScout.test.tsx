import { act, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { BrowserRouter } from 'react-router';
import type { ActiveLobby } from '../../api/types';
import { AppStoreProvider } from '../../store/store';
import { Toasts } from '../../shell/Toasts';
import { FakeBridge, createFakeBridge } from '../../../test/fakeBridge';
import { account, modeRating, player, settings, stats, tenPlayerLobby, watcher } from '../../../test/fixtures';
import { LiveScout, SCOUT_PICKER_TITLE } from './LiveScout';

async function renderScout(lobby: ActiveLobby | null, extra: Record<string, unknown> = {}, config = settings()) {
  const fake = createFakeBridge({
    answers: {
      get_config: config,
      get_watcher_status: watcher(),
      get_upload_stats: stats(),
      get_update_status: { status: 'idle' },
      get_active_lobby: lobby,
      get_account_status: account(),
      ...extra,
    },
  });
  render(
    <BrowserRouter>
      <AppStoreProvider bridge={fake}>
        <LiveScout />
        <Toasts />
      </AppStoreProvider>
    </BrowserRouter>,
  );
  await act(async () => {});
  return fake;
}

const team = (name: RegExp) => screen.getByRole('table', { name });
const rowOf = (tag: string) => screen.getByRole('button', { name: new RegExp(`^${tag}`) }).closest('tr') as HTMLElement;

describe('a ten-player lobby', () => {
  it('shows both teams with averages, the clamped win probability, parties and calibration', async () => {
    await renderScout(tenPlayerLobby());
    expect(screen.getByText('LIVE LOADING SCREEN')).toBeTruthy();
    expect(screen.getByText('EU')).toBeTruthy();
    expect(screen.getByTitle('Detected battleground').textContent).toBe('Towers of Doom');
    expect(screen.getByText('Blue 85% (2,400 MMR)')).toBeTruthy();
    expect(screen.getByText('Red 15% (1,800 MMR)')).toBeTruthy();
    expect(screen.getByTitle('Estimated Win Probability: Blue 85% vs Red 15%')).toBeTruthy();
    expect(within(team(/Team 1 Blue player roster and Storm League ratings/)).getAllByRole('row')).toHaveLength(6);
    expect(within(team(/Team 2 Red/)).getAllByRole('row')).toHaveLength(6);
    const p0 = rowOf('Player0');
    expect(within(p0).getByTitle('Premade 2-player party').textContent).toBe('Party A • 2');
    expect(within(p0).getByText('Diamond 3')).toBeTruthy();
    expect(within(p0).getByText('55.0%')).toBeTruthy();
    expect(within(p0).getByTitle('Valla (Storm League): 24W–16L (60.0%)')).toBeTruthy();
    // A known party of one is no stack.
    expect(within(rowOf('Player5')).queryByTitle(/Premade/)).toBeNull();
    expect(within(rowOf('Player9')).getByTitle(/^Calibrating/).textContent).toContain('(?)');
    expect(within(rowOf('Player2')).getByTitle('Picked hero: Muradin')).toBeTruthy();
  });

  it('switches mode by tab and recomputes every figure for it', async () => {
    const user = userEvent.setup();
    await renderScout(tenPlayerLobby());
    const tabs = screen.getByRole('tablist', { name: 'Rating mode' });
    expect(within(tabs).getByRole('tab', { name: 'Storm League' }).getAttribute('aria-selected')).toBe('true');
    await user.click(within(tabs).getByRole('tab', { name: 'Quick Match' }));
    expect(screen.getByText('Blue 50% (2,100 MMR)')).toBeTruthy();
    expect(screen.getAllByText('Avg Quick Match MMR:')).toHaveLength(2);
    await user.keyboard('{ArrowRight}');
    expect(within(tabs).getByRole('tab', { name: 'ARAM' }).getAttribute('aria-selected')).toBe('true');
    expect(screen.getByText('Click any BattleTag to open their full TARVEX profile')).toBeTruthy();
  });

  it('opens a player profile on the public site under the lobby region, NA for an unknown one', async () => {
    const user = userEvent.setup();
    const lobby = tenPlayerLobby({ region: 98, players: [player(0, { battletag: 'Zoë Ü#2121' })] });
    const fake = await renderScout(lobby);
    expect(screen.getByText('NA')).toBeTruthy();
    await user.click(screen.getByRole('button', { name: /^Zoë Ü/ }));
    expect(fake.opened).toEqual(['https://www.tarvex.example/players/na/Zo%C3%AB%20%C3%9C%232121']);
  });

  it('takes an unknown recommended mode as sent and reads ratings from that key', async () => {
    const lobby = tenPlayerLobby({
      detectedMode: null,
      recommendedMode: 'Hero League',
      players: [player(0, { ratingsByMode: { 'Hero League': modeRating({ gameType: 'Hero League', mmr: 3100, leagueTier: 'master' }) } })],
    });
    await renderScout(lobby);
    const tabs = screen.getByRole('tablist', { name: 'Rating mode' });
    expect(within(tabs).queryByRole('tab', { selected: true })).toBeNull();
    expect(within(rowOf('Player0')).getByText('3,100')).toBeTruthy();
    expect(screen.getAllByRole('columnheader', { name: 'Hero League MMR' })).toHaveLength(2);
  });

  it('in All Modes a player with only zero ratings is unranked but keeps overall games', async () => {
    const user = userEvent.setup();
    const lobby = tenPlayerLobby({ players: [player(0, { ratingsByMode: { ARAM: modeRating({ mmr: 0 }) }, gamesPlayed: 80, winRate: 47.5 })] });
    await renderScout(lobby);
    await user.click(screen.getByRole('tab', { name: 'All Modes' }));
    const row = rowOf('Player0');
    expect(within(row).getByText('Unranked')).toBeTruthy();
    expect(within(row).getByText('47.5%')).toBeTruthy();
    expect(within(row).getByText('(80G)')).toBeTruthy();
  });
});

describe('figures the service left empty', () => {
  it('shows "—" for a null win rate, never "NaN%"', async () => {
    const lobby = tenPlayerLobby({
      players: [
        player(0, {
          ratingsByMode: {
            'Storm League': modeRating({ winRate: null, topHeroes: [{ hero: 'Abathur', gamesPlayed: 3, wins: 1, losses: 2, winRate: null }] }),
          },
        }),
      ],
    });
    await renderScout(lobby);
    const row = rowOf('Player0');
    expect(row.textContent).not.toContain('NaN');
    expect(within(row).getAllByText('—').length).toBeGreaterThanOrEqual(1);
    expect(within(row).getByTitle('Abathur (Storm League): 1W–2L (—)')).toBeTruthy();
    expect(within(row).getByText('(100G)')).toBeTruthy();
  });
});

describe('texts from the service and the replay', () => {
  it('are shown as text, never as markup', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const lobby = tenPlayerLobby({
      gameMap: `<b>${hostile}</b>`,
      error: `<script>window.__pwned=2</script> lookup failed`,
      players: [player(0, { battletag: `${hostile}#1`, hero: '<i>Jaina</i>' })],
    });
    await renderScout(lobby);
    expect(document.querySelector('img')).toBeNull();
    expect(document.querySelector('b, i, script')).toBeNull();
    expect(screen.getByText(hostile)).toBeTruthy();
    expect(screen.getByText(`<b>${hostile}</b>`)).toBeTruthy();
    expect(screen.getByText(/<script>window.__pwned=2<\/script> lookup failed — showing offline lobby roster/)).toBeTruthy();
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
  });
});

describe('scouting by hand', () => {
  it('Browse… opens the single-file picker with its title and filter and scouts the chosen file', async () => {
    const user = userEvent.setup();
    const fake = await renderScout(null, { scout_recent_replay: tenPlayerLobby({ source: 'replay' }) });
    fake.options.pickedFiles = ['/replays/Alterac Pass.StormReplay'];
    await user.click(screen.getAllByRole('button', { name: /Browse…/ })[0]);
    expect(fake.filePicks).toEqual([
      { title: SCOUT_PICKER_TITLE, filters: [{ name: 'Heroes of the Storm Replay', extensions: ['StormReplay'] }], multiple: false },
    ]);
    expect(fake.calls.find((c) => c.cmd === 'scout_recent_replay')?.args).toEqual({ filePath: '/replays/Alterac Pass.StormReplay' });
    expect(await screen.findByText('REPLAY LOBBY PREVIEW')).toBeTruthy();
  });

  it('a picker that fails ends in a toast', async () => {
    const user = userEvent.setup();
    const fake = await renderScout(null);
    fake.options.pickedFiles = () => Promise.reject('no portal');
    await user.click(screen.getAllByRole('button', { name: /Choose Replay File…/ })[0]);
    expect(await screen.findByText('Could not open file picker: no portal')).toBeTruthy();
  });

  it('a command the back end does not know yet ends in a toast', async () => {
    const user = userEvent.setup();
    const fake: FakeBridge = await renderScout(null);
    fake.options.unknown = 'reject';
    await user.click(screen.getAllByRole('button', { name: /Preview with Latest Replay/ })[0]);
    expect(await screen.findByText('Could not scout replay lobby: Command scout_recent_replay not found')).toBeTruthy();
    expect(screen.getByText('Waiting for a Match Loading Screen…')).toBeTruthy();
  });

  it('while the lobby loads, unrated players show Scouting… and the latest-replay scout waits', async () => {
    await renderScout(tenPlayerLobby({ loading: true, players: [player(0)] }));
    expect(within(rowOf('Player0')).getByText('Scouting…')).toBeTruthy();
    expect((screen.getByRole('button', { name: /Scout Latest Replay/ }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: /Browse…/ }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('a lookup error offers Retry Lookup, which replaces the lobby', async () => {
    const user = userEvent.setup();
    const fake = await renderScout(tenPlayerLobby({ error: 'Lobby scout service unavailable' }), {
      retry_active_lobby: tenPlayerLobby({ lobbyHash: 'retried' }),
    });
    await user.click(screen.getByRole('button', { name: 'Retry Lookup' }));
    expect(fake.count('retry_active_lobby')).toBe(1);
    expect(screen.queryByRole('button', { name: 'Retry Lookup' })).toBeNull();
  });
});

describe('without a lobby', () => {
  it('with the scout off explains the opt-in and Enable saves both switches', async () => {
    const user = userEvent.setup();
    const config = settings({ lobby_scout_enabled: false });
    const fake = await renderScout(null, { set_config: null }, config);
    expect(screen.getByText('Live Lobby Scout is Opt-In')).toBeTruthy();
    expect(screen.getByText('tarvex.example/api/players/lobby-scout')).toBeTruthy();
    await user.click(screen.getByRole('button', { name: 'Enable Live Lobby Scout' }));
    expect(fake.calls.find((c) => c.cmd === 'set_config')?.args).toEqual({
      config: { ...config, lobby_scout_enabled: true, lobby_scout_notice_dismissed: true },
    });
    expect(await screen.findByText('Waiting for a Match Loading Screen…')).toBeTruthy();
  });
});
