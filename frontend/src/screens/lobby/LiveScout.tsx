// The Live Scout screen: the detected or scouted lobby with both teams'
// ratings for a chosen mode, and the buttons that scout a replay by hand.

import { useEffect, useState } from 'react';
import { FileSearch, RefreshCw, Radar, TriangleAlert } from 'lucide-react';
import { errorText } from '../../api/bridge';
import type { ActiveLobby } from '../../api/types';
import { lobbyRegion } from '../../lib/labels';
import { blueWinProbability, modeForLobby, RATING_MODES, teamAverage } from '../../lib/lobby';
import { IS_LINUX } from '../../lib/platform';
import { SERVICE_DOMAIN } from '../../lib/links';
import { useAppStore } from '../../store/store';
import { TeamTable } from './TeamTable';

export const SCOUT_PICKER_TITLE = 'Select a .StormReplay file to scout its 10-player lobby';
const SCOUT_FILTER = { name: 'Heroes of the Storm Replay', extensions: ['StormReplay'] };
const LOBBY_FILE = 'replay.server.battlelobby';

function useSelectedMode(lobby: ActiveLobby | null): [string, (m: string) => void] {
  const [mode, setMode] = useState<string>('Storm League');
  const hash = lobby?.lobbyHash;
  const detected = lobby?.detectedMode;
  const recommended = lobby?.recommendedMode;
  useEffect(() => {
    if (hash === undefined && detected === undefined && recommended === undefined) return;
    setMode((current) => modeForLobby(current, detected, recommended));
  }, [hash, detected, recommended]);
  return [mode, setMode];
}

function ModeTabs({ mode, onSelect }: { mode: string; onSelect: (m: string) => void }) {
  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
    const i = RATING_MODES.indexOf(mode as (typeof RATING_MODES)[number]);
    const step = e.key === 'ArrowRight' ? 1 : -1;
    const next = RATING_MODES[(Math.max(i, 0) + step + RATING_MODES.length) % RATING_MODES.length];
    onSelect(next);
    const buttons = e.currentTarget.querySelectorAll<HTMLButtonElement>('[role="tab"]');
    buttons[RATING_MODES.indexOf(next)]?.focus();
  };
  return (
    <div className="tabs" role="tablist" aria-label="Rating mode" onKeyDown={onKeyDown}>
      {RATING_MODES.map((m) => (
        <button
          key={m}
          type="button"
          role="tab"
          aria-selected={m === mode}
          tabIndex={m === mode || !RATING_MODES.includes(mode as never) ? 0 : -1}
          className={m === mode ? 'tab active' : 'tab'}
          onClick={() => onSelect(m)}
        >
          {m}
        </button>
      ))}
    </div>
  );
}

function WinProbability({ lobby, mode }: { lobby: ActiveLobby; mode: string }) {
  const blue = teamAverage(lobby.players, 0, mode);
  const red = teamAverage(lobby.players, 1, mode);
  if (blue === null || red === null) {
    return <p className="muted hint">Click any BattleTag to open their full TARVEX profile</p>;
  }
  const p = blueWinProbability(blue, red);
  return (
    <div className="win-probability">
      <span className="prob-label-blue">
        Blue {p}% ({blue.toLocaleString()} MMR)
      </span>
      <div className="prob-bar" title={`Estimated Win Probability: Blue ${p}% vs Red ${100 - p}%`}>
        <div className="prob-blue" style={{ width: `${p}%` }} />
      </div>
      <span className="prob-label-red">
        Red {100 - p}% ({red.toLocaleString()} MMR)
      </span>
    </div>
  );
}

function LobbyFile() {
  return <code>{LOBBY_FILE}</code>;
}

export function LiveScout() {
  const { state, engine, scoutRecentReplay, retryActiveLobby, updateConfig, toast } = useAppStore();
  const lobby = state.lobby;
  const [mode, setMode] = useSelectedMode(lobby);
  const [scouting, setScouting] = useState(false);
  const [retrying, setRetrying] = useState(false);

  const scoutLatest = async () => {
    setScouting(true);
    try {
      await scoutRecentReplay(null);
    } finally {
      setScouting(false);
    }
  };

  const browse = async () => {
    let paths: string[];
    try {
      paths = await engine.bridge.pickFiles({ title: SCOUT_PICKER_TITLE, filters: [SCOUT_FILTER], multiple: false });
    } catch (e) {
      toast('error', `Could not open file picker: ${errorText(e)}`);
      return;
    }
    if (!paths || paths.length === 0) return;
    setScouting(true);
    try {
      await scoutRecentReplay(paths[0]);
    } finally {
      setScouting(false);
    }
  };

  const retry = async () => {
    setRetrying(true);
    try {
      await retryActiveLobby();
    } finally {
      setRetrying(false);
    }
  };

  const loading = lobby?.loading === true;
  const region = lobbyRegion(lobby?.region);
  const config = state.config;

  const scoutButtons = (latestLabel: string, browseLabel: string) => (
    <div className="actions">
      <button
        type="button"
        className="button button-primary"
        title="Scout the 10-player lobby from your most recent .StormReplay file"
        disabled={scouting || loading}
        onClick={scoutLatest}
      >
        <Radar size={14} aria-hidden="true" /> {latestLabel}
      </button>
      <button type="button" className="button" title="Choose a specific .StormReplay file to scout" disabled={scouting} onClick={browse}>
        <FileSearch size={14} aria-hidden="true" /> {browseLabel}
      </button>
    </div>
  );

  return (
    <section className="screen-body live-scout">
      <div className="scout-head">
        <h1>Live Lobby Scout</h1>
        {lobby && (
          <div className="scout-badges">
            <span className={lobby.source === 'live' ? 'badge badge-live' : 'badge badge-accent'}>
              {lobby.source === 'live' ? 'LIVE LOADING SCREEN' : 'REPLAY LOBBY PREVIEW'}
            </span>
            <span className="badge">{region.code}</span>
            {lobby.detectedMode && (
              <span className="badge" title="Detected game mode">
                {lobby.detectedMode}
              </span>
            )}
            {lobby.gameMap && (
              <span className="badge" title="Detected battleground">
                {lobby.gameMap}
              </span>
            )}
          </div>
        )}
      </div>
      <p className="muted">
        Automatically detects <LobbyFile /> when a match starts and scouts all 10 players' MMR, premade stacks, and signature heroes.
      </p>
      {scoutButtons('Scout Latest Replay', 'Browse…')}

      {lobby && (
        <>
          <ModeTabs mode={mode} onSelect={setMode} />
          <WinProbability lobby={lobby} mode={mode} />
          {lobby.error && (
            <div className="alert alert-warn" role="alert">
              <TriangleAlert size={16} aria-hidden="true" />
              <span>{lobby.error} — showing offline lobby roster and premade party stacks.</span>
              <button type="button" className="button" disabled={retrying || loading} onClick={retry}>
                <RefreshCw size={14} aria-hidden="true" className={retrying ? 'spin' : undefined} /> Retry Lookup
              </button>
            </div>
          )}
          <div className="teams">
            <TeamTable lobby={lobby} team={0} mode={mode} regionSegment={region.segment} />
            <TeamTable lobby={lobby} team={1} mode={mode} regionSegment={region.segment} />
          </div>
        </>
      )}

      {!lobby && config?.lobby_scout_enabled && (
        <div className="card empty-state">
          <h2>Waiting for a Match Loading Screen…</h2>
          <p className="muted">
            As soon as you enter a Heroes of the Storm loading screen, TARVEX will automatically extract all 10 BattleTags and premade
            party stacks from <LobbyFile />.
          </p>
          {scoutButtons('Preview with Latest Replay', 'Choose Replay File…')}
        </div>
      )}

      {!lobby && !config?.lobby_scout_enabled && (
        <div className="card empty-state">
          <h2>Live Lobby Scout is Opt-In</h2>
          <p className="muted">
            When enabled, Live Lobby Scout watches{' '}
            {IS_LINUX ? <code>Wine/Proton prefix AppData/Local/Temp</code> : <code>%TEMP%\Heroes of the Storm</code>} for{' '}
            <LobbyFile /> and sends the 10 lobby BattleTags to <code>{`${SERVICE_DOMAIN}/api/players/lobby-scout`}</code> so that MMR,
            premade stacks and signature heroes can be viewed during the loading screen.
          </p>
          <div className="actions">
            <button
              type="button"
              className="button button-primary"
              disabled={!config}
              onClick={() => config && updateConfig({ lobby_scout_enabled: true, lobby_scout_notice_dismissed: true })}
            >
              Enable Live Lobby Scout
            </button>
          </div>
          {scoutButtons('Preview with Latest Replay', 'Choose Replay File…')}
        </div>
      )}
    </section>
  );
}
