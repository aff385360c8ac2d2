import { Link, NavLink } from 'react-router';
import { FlaskConical, LoaderCircle, Plus, Radar, Settings as SettingsIcon, Upload } from 'lucide-react';
import { openExternal } from '../api/bridge';
import type { AccountStatus, PairingStart } from '../api/types';
import { regionCode } from '../lib/labels';
import { analyticsUrl, profileUrl } from '../lib/links';
import { useAppStore } from '../store/store';

function primaryBattletag(account: AccountStatus | null) {
  const tags = account?.linkedBattletags ?? [];
  return tags.find((t) => t.isPrimary) ?? tags[0] ?? null;
}

function AccountButton({ account, pairing }: { account: AccountStatus | null; pairing: PairingStart | null }) {
  const { engine } = useAppStore();
  const open = (url: string) => openExternal(url, engine.bridge).catch((e) => console.error('Failed to open link:', e));
  if (account?.paired) {
    const tag = primaryBattletag(account);
    if (tag) {
      const region = regionCode(tag.region);
      return (
        <button
          type="button"
          className="account-button"
          title="Open your TARVEX Personal Analytics"
          // Given whole: a name read from the content gets blanks around the
          // badge, which is a box of its own. The region is shown in its
          // brackets, so that what is seen is what is heard.
          aria-label={`${tag.battletag} (${region}) — open TARVEX Analytics`}
          onClick={() => open(analyticsUrl())}
        >
          <span className="account-tag">{tag.battletag}</span> <span className="badge">({region})</span>
        </button>
      );
    }
    const unlinked = account.unlinkedDiscoveredCount ?? 0;
    return (
      <button type="button" className="account-button" aria-label="Link BattleTag — open TARVEX Profile" onClick={() => open(profileUrl())}>
        <span>Link BattleTag</span>
        {unlinked > 0 && (
          <span className="badge badge-accent">
            <Plus size={10} aria-hidden="true" />
            {unlinked}
          </span>
        )}
      </button>
    );
  }
  return (
    <Link to="/settings" className="account-button">
      {pairing ? (
        <>
          <LoaderCircle size={14} className="spin" aria-hidden="true" />
          <span>Pairing ({pairing.verifyCode})</span>
        </>
      ) : (
        <span>Connect Account</span>
      )}
    </Link>
  );
}

export function Sidebar({ version }: { version: string }) {
  const { state } = useAppStore();
  const { watcher, lobby } = state;
  const watcherLabel = watcher.status === 'watching' ? 'Watcher active' : watcher.status === 'blocked' ? 'Watcher blocked' : 'Watcher error';
  const navClass = ({ isActive }: { isActive: boolean }) => (isActive ? 'nav-item active' : 'nav-item');
  return (
    <aside className="sidebar">
      <div className="brand">
        <div className="brand-icon" aria-hidden="true">
          <Upload size={18} />
        </div>
        <div className="brand-text">
          <span className="brand-name">TARVEX</span>
          <span className="brand-line">Replay Uploader</span>
        </div>
      </div>
      <div className="brand-badges">
        <span className="badge" data-testid="app-version">v{version}</span>
        {watcher.dry_run && (
          <span className="badge badge-warn" title="Dry-run mode: uploads are simulated locally">
            <FlaskConical size={10} aria-hidden="true" /> Dry Run
          </span>
        )}
      </div>
      <nav aria-label="Main" className="nav">
        <NavLink to="/" end className={navClass}>
          <Upload size={16} aria-hidden="true" />
          <span>Replays</span>
        </NavLink>
        <NavLink to="/lobby" end className={navClass}>
          <Radar size={16} aria-hidden="true" />
          <span>Live Scout</span>
          {lobby &&
            (lobby.source === 'live' ? (
              <span className="dot dot-live" title="Live match lobby detected" />
            ) : (
              <span className="dot dot-replay" title="Replay lobby loaded" />
            ))}
        </NavLink>
        <NavLink to="/settings" end className={navClass}>
          <SettingsIcon size={16} aria-hidden="true" />
          <span>Settings</span>
        </NavLink>
      </nav>
      <div className="sidebar-account">
        <AccountButton account={state.account} pairing={state.pairing} />
      </div>
      <div className="sidebar-foot" title={watcher.error || watcher.directory || ''}>
        <span className={`dot ${watcher.status === 'watching' ? 'dot-live' : watcher.status === 'blocked' ? 'dot-warn' : 'dot-error'}`} />
        <span>{watcherLabel}</span>
      </div>
    </aside>
  );
}
