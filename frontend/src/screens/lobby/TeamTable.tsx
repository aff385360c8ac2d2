import { LoaderCircle } from 'lucide-react';
import { openExternal } from '../../api/bridge';
import type { ActiveLobby, LobbyPlayerScout } from '../../api/types';
import { percent } from '../../lib/format';
import { partyLabel } from '../../lib/labels';
import { playerProfileUrl } from '../../lib/links';
import { PlayerRating, ratingFor, splitBattletag, teamAverage, tierClass, tierLabel, winRateClass } from '../../lib/lobby';
import { useAppStore } from '../../store/store';

const TEAM_NAMES = ['Team 1 • Blue', 'Team 2 • Red'];
const TEAM_CAPTIONS = ['Team 1 Blue', 'Team 2 Red'];

function RatingCell({ rating, loading }: { rating: PlayerRating | null; loading: boolean }) {
  const mmr = rating?.mmr ?? 0;
  if (loading && mmr === 0) {
    return (
      <span className="muted">
        <LoaderCircle size={12} className="spin" aria-hidden="true" /> Scouting…
      </span>
    );
  }
  if (rating && mmr > 0) {
    return (
      <span className="rating">
        <span className={`tier ${tierClass(rating.leagueTier)}`}>{tierLabel(rating.leagueTier)}</span>{' '}
        <strong>{mmr.toLocaleString()}</strong>
        {rating.isCalibrating && (
          <span className="calibrating" title="Calibrating (fewer than 15 rated games or high rating uncertainty)">
            {' '}
            (?)
          </span>
        )}
      </span>
    );
  }
  return <span className="muted">Unranked</span>;
}

function WinRateCell({ rating }: { rating: PlayerRating | null }) {
  const games = rating?.gamesPlayed ?? 0;
  if (!rating || !(games > 0)) return <span className="wr-muted">No games</span>;
  return (
    <span className={winRateClass(rating.winRate, games)}>
      {percent(rating.winRate, 1)} <span className="muted">({games.toLocaleString()}G)</span>
    </span>
  );
}

function HeroesCell({ rating, mode }: { rating: PlayerRating | null; mode: string }) {
  const heroes = rating?.topHeroes ?? [];
  if (heroes.length === 0) return <span className="muted">—</span>;
  return (
    <span className="heroes">
      {heroes.map((h, i) => (
        <span
          key={`${h.hero}-${i}`}
          className="hero-chip"
          title={`${h.hero} (${mode}): ${h.wins}W–${h.losses}L (${percent(h.winRate, 1)})`}
        >
          {h.hero} <span className={winRateClass(h.winRate, h.gamesPlayed)}>{percent(h.winRate, 0)}</span>{' '}
          <span className="muted">{h.gamesPlayed}g</span>
        </span>
      ))}
    </span>
  );
}

function PlayerCell({ player, regionSegment }: { player: LobbyPlayerScout; regionSegment: string }) {
  const { engine } = useAppStore();
  const [name, number] = splitBattletag(player.battletag);
  const party = partyLabel(player.partyId);
  const open = () =>
    openExternal(playerProfileUrl(regionSegment, player.battletag), engine.bridge).catch((e) =>
      console.error('Failed to open player profile:', e),
    );
  return (
    <div className="player">
      <button type="button" className="link-button battletag" title={`Open ${player.battletag} on TARVEX`} onClick={open}>
        <span>{name}</span>
        {number !== null && <small className="muted">#{number}</small>}
      </button>
      <div className="player-meta">
        {player.hero && (
          <span className="badge" title={`Picked hero: ${player.hero}`}>
            {player.hero}
          </span>
        )}
        {party && player.partySize >= 2 && (
          <span className={`badge party party-${player.partyId}`} title={`Premade ${player.partySize}-player party`}>
            {party} • {player.partySize}
          </span>
        )}
      </div>
    </div>
  );
}

export function TeamTable({
  lobby,
  team,
  mode,
  regionSegment,
}: {
  lobby: ActiveLobby;
  team: 0 | 1;
  mode: string;
  regionSegment: string;
}) {
  const players = lobby.players.filter((p) => p.team === team);
  const avg = teamAverage(lobby.players, team, mode);
  return (
    <div className={`team card team-${team === 0 ? 'blue' : 'red'}`}>
      <div className="team-head">
        <h2>{TEAM_NAMES[team]}</h2>
        <span className="muted">
          Avg {mode} MMR: <strong>{avg === null ? '—' : avg.toLocaleString()}</strong>
        </span>
      </div>
      <table>
        <caption className="sr-only">
          {TEAM_CAPTIONS[team]} player roster and {mode} ratings
        </caption>
        <thead>
          <tr>
            <th scope="col">Player / Stack</th>
            <th scope="col">{mode} MMR</th>
            <th scope="col">Win Rate</th>
            <th scope="col">{mode} Signature Heroes</th>
          </tr>
        </thead>
        <tbody>
          {players.map((p) => {
            const rating = ratingFor(p, mode);
            return (
              <tr key={p.slot}>
                <td>
                  <PlayerCell player={p} regionSegment={regionSegment} />
                </td>
                <td>
                  <RatingCell rating={rating} loading={lobby.loading} />
                </td>
                <td>
                  <WinRateCell rating={rating} />
                </td>
                <td>
                  <HeroesCell rating={rating} mode={mode} />
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
