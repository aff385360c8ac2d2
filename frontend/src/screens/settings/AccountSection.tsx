import { Link2, LoaderCircle, RefreshCw, UserRound } from 'lucide-react';
import { openExternal } from '../../api/bridge';
import type { AccountStatus } from '../../api/types';
import { plural } from '../../lib/format';
import { StandingDisplay, standingDisplay } from '../../lib/history';
import { regionCode } from '../../lib/labels';
import { analyticsUrl, profileUrl } from '../../lib/links';
import { useAppStore } from '../../store/store';

export function planLabel(subscriptionStatus: string | null | undefined): string {
  return subscriptionStatus === 'premium' || subscriptionStatus === 'pro' || subscriptionStatus === 'active' ? 'Premium' : 'Free';
}

export function claimedCount(account: AccountStatus | null | undefined): number {
  if (typeof account?.effectiveClaimedToonsCount === 'number') return account.effectiveClaimedToonsCount;
  return account?.claimedToons?.length ?? 0;
}

function StandingBadge({ standing, accepted, alwaysCount }: { standing: StandingDisplay; accepted: number; alwaysCount: boolean }) {
  const count = alwaysCount || accepted > 0 ? ` • ${accepted.toLocaleString()} accepted` : '';
  return (
    <span className={`badge standing-${standing.kind}`} title={standing.tooltip}>
      {standing.label}
      {count}
    </span>
  );
}

export function AccountSection({ limit }: { limit: number }) {
  const { state, engine, refreshAccount, startPairing, cancelPairing, unpairAccount, openPairingPage } = useAppStore();
  const account = state.account;
  const standing = standingDisplay(account);
  const busy = state.accountBusy;
  const open = (url: string) => openExternal(url, engine.bridge).catch((e) => console.error('Failed to open link:', e));
  const claimed = claimedCount(account);
  const accepted = account?.acceptedUploads ?? 0;
  const paired = account?.paired === true;

  let body;
  if (paired && account) {
    const tags = account.linkedBattletags ?? [];
    const primary = tags.find((t) => t.isPrimary) ?? tags[0] ?? null;
    const name = primary?.battletag || account.maskedEmail || 'Connected TARVEX Account';
    const unlinked = account.unlinkedDiscoveredCount ?? 0;
    body = (
      <>
        <div className="account-line">
          <UserRound size={16} aria-hidden="true" />
          <strong>{name}</strong>
          {primary && <span className="badge">{regionCode(primary.region)}</span>}
          <span className="badge badge-accent">{planLabel(account.subscriptionStatus)}</span>
          {standing && <StandingBadge standing={standing} accepted={accepted} alwaysCount />}
          <span
            className="badge"
            title={`Tracks unique HotS account/region folders uploaded across your connected uploaders (limit ${limit}; each region counts separately). Separate from the 8 Linked BattleTags profile limit.`}
          >
            Accounts: {claimed} / {limit}
          </span>
        </div>
        {primary && account.maskedEmail && <p className="muted">Signed in as {account.maskedEmail}</p>}
        {tags.length > 1 && (
          <ul className="tag-list">
            {tags.map((t) => (
              <li key={`${t.battletag}-${t.region}`}>
                {t.battletag} ({regionCode(t.region)})
              </li>
            ))}
          </ul>
        )}
        <div className="actions">
          <button type="button" className="button" onClick={() => open(analyticsUrl())}>
            Open Analytics
          </button>
          <button type="button" className="button" onClick={() => open(profileUrl())}>
            Manage Profile
          </button>
          <button type="button" className="button" disabled={busy} onClick={() => unpairAccount()}>
            Disconnect
          </button>
        </div>
        {standing?.hint && <p className="muted hint">{standing.hint}</p>}
        {unlinked > 0 && (
          <p className="account-unlinked">
            Detected {unlinked} unlinked BattleTag{plural(unlinked)} from this uploader’s replays.{' '}
            <button type="button" className="button button-small" onClick={() => open(profileUrl())}>
              Link on Profile
            </button>
          </p>
        )}
      </>
    );
  } else if (state.pairing) {
    body = (
      <>
        <p>
          <LoaderCircle size={14} className="spin" aria-hidden="true" /> Waiting for confirmation in your browser…
        </p>
        <p>
          Verify that your browser shows code <strong className="verify-code">{state.pairing.verifyCode}</strong> and click{' '}
          <strong>Confirm &amp; Pair Uploader</strong>
        </p>
        <div className="actions">
          <button type="button" className="button" onClick={() => openPairingPage()}>
            Re-open Browser
          </button>
          <button type="button" className="button" onClick={() => cancelPairing()}>
            Cancel
          </button>
        </div>
      </>
    );
  } else {
    body = (
      <>
        <p>
          Pair this desktop uploader with your TARVEX account to unify live desktop uploads on <code>/replays</code>, discover your BattleTags in 1
          click on your profile, and jump straight to your personal analytics.
        </p>
        <div className="actions">
          <button type="button" className="button button-primary" disabled={busy} onClick={() => startPairing()}>
            {busy ? <LoaderCircle size={14} className="spin" aria-hidden="true" /> : <Link2 size={14} aria-hidden="true" />} Connect TARVEX Account
          </button>
        </div>
        {standing && (
          <>
            <div className="account-line">
              <span className="muted">Uploader status:</span>
              <StandingBadge standing={standing} accepted={accepted} alwaysCount={false} />
              <span className="badge" title={`Each uploader supports up to ${limit} unique HotS account/region folders (each region counts separately).`}>
                Accounts: {claimed} / {limit}
              </span>
            </div>
            {standing.hint && <p className="muted hint">{standing.hint}</p>}
          </>
        )}
      </>
    );
  }

  return (
    <section className="card settings-section" aria-labelledby="settings-account">
      <div className="section-head">
        <h2 id="settings-account">TARVEX Account</h2>
        {(paired || standing) && (
          <button
            type="button"
            className="button button-small"
            aria-label="Refresh Account Status"
            title="Refresh Account Status"
            disabled={busy}
            onClick={() => refreshAccount()}
          >
            <RefreshCw size={14} aria-hidden="true" /> Refresh
          </button>
        )}
      </div>
      {body}
    </section>
  );
}
