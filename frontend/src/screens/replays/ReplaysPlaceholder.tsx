import { useAppStore } from '../../store/store';
import { formatNumber } from '../../lib/format';

// Stands in for the replay queue until that screen is built.
export function ReplaysPlaceholder() {
  const { state } = useAppStore();
  const s = state.stats;
  return (
    <section className="screen-body">
      <h1>Replay Queue</h1>
      <p className="muted">Monitor automatic uploads and manage your replay history</p>
      <div className="cards">
        {(
          [
            ['Total', s.total],
            ['Successful', s.successful],
            ['Duplicates', s.duplicates],
            ['Skipped', s.skipped],
            ['Failed', s.failed],
          ] as const
        ).map(([label, n]) => (
          <div key={label} className="card stat">
            <span className="muted">{label}</span>
            <strong>{formatNumber(n)}</strong>
          </div>
        ))}
      </div>
      <p className="muted placeholder-note">The replay history comes in a later version of this screen.</p>
    </section>
  );
}
