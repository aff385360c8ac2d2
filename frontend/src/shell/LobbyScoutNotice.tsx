import { Radar } from 'lucide-react';
import { useAppStore } from '../store/store';

export function LobbyScoutNotice() {
  const { state, updateConfig } = useAppStore();
  const c = state.config;
  if (!c || !c.upgraded_from_v03_lobby_scout || c.lobby_scout_enabled || c.lobby_scout_notice_dismissed) return null;
  return (
    <section className="notice" aria-label="Live Lobby Scout opt-in notice">
      <Radar size={16} aria-hidden="true" />
      <span>Live Lobby Scout is now opt-in in v0.4.0 — re-enable in Settings or click Enable.</span>
      <div className="notice-actions">
        <button type="button" className="button button-primary" onClick={() => updateConfig({ lobby_scout_enabled: true, lobby_scout_notice_dismissed: true })}>
          Enable
        </button>
        <button type="button" className="button" onClick={() => updateConfig({ lobby_scout_notice_dismissed: true })}>
          Dismiss
        </button>
      </div>
    </section>
  );
}
