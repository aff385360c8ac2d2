import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { Clock, Download, FlaskConical, Folders, LoaderCircle } from 'lucide-react';
import { openExternal } from '../api/bridge';
import { formatNumber } from '../lib/format';
import { SERVICE_DOMAIN } from '../lib/links';
import { installWaitText, isUpdatePostponed, postponementEnd, readyUpdateLabel, resetTime } from '../lib/text';
import { useIsFuture } from '../lib/clock';
import { useAppStore } from '../store/store';

export const HIGHLIGHT_MS = 2000;

function TodayCounter({ today }: { today: number }) {
  const previous = useRef(today);
  const [lit, setLit] = useState(false);
  useEffect(() => {
    const grew = today > previous.current;
    previous.current = today;
    if (!grew) return;
    setLit(true);
    const t = setTimeout(() => setLit(false), HIGHLIGHT_MS);
    return () => clearTimeout(t);
  }, [today]);
  return (
    <div className="today">
      <span className="muted">Uploaded today:</span>{' '}
      <strong className={lit ? 'today-count highlight' : 'today-count'}>{formatNumber(today)}</strong>
    </div>
  );
}

function UpdateControl() {
  const { state, postponeUpdate, toast, engine } = useAppStore();
  const phase = state.update;
  // Drawn again when the postponement ends, which changes the label.
  useIsFuture(postponementEnd(phase, state.updatePostponedUntil));
  const now = Date.now();
  switch (phase.status) {
    case 'available':
      return (
        <button
          type="button"
          className="pill pill-accent"
          title={`Download TARVEX Replay Uploader v${phase.version}`}
          onClick={() => openExternal(phase.url, engine.bridge).catch((e) => toast('error', `Could not open update page: ${e}`))}
        >
          <Download size={14} aria-hidden="true" /> Update v{phase.version} available
        </button>
      );
    case 'downloading':
      return <span className="pill">Downloading update v{phase.version}…</span>;
    case 'ready': {
      const postponed = isUpdatePostponed(phase, state.updatePostponedUntil, now);
      return (
        <>
          <span className="pill" title={installWaitText(phase.waiting_on, state.updatePostponedUntil, now) ?? undefined}>
            {readyUpdateLabel(phase.version, phase.waiting_on, state.updatePostponedUntil, now)}
          </span>
          {!postponed && (
            <button type="button" className="pill" title="Postpone automatic idle update installation for 24 hours" onClick={() => postponeUpdate(24)}>
              Postpone 24 h
            </button>
          )}
        </>
      );
    }
    case 'installing':
      return (
        <span className="pill">
          <LoaderCircle size={14} className="spin" aria-hidden="true" /> Installing v{phase.version}…
        </span>
      );
    default:
      return null;
  }
}

export function Header() {
  const { state } = useAppStore();
  const navigate = useNavigate();
  const w = state.watcher;
  const watcherText =
    w.status === 'watching' ? 'Watching for replays…' : w.status === 'blocked' ? w.error || 'Uploader blocked' : w.error || 'Watcher error';
  const limit = w.toon_limit_exceeded;
  const quotaAt = w.daily_quota_reset_at_ms;
  const quotaActive = useIsFuture(quotaAt);
  return (
    <header className="header">
      <div className="header-left">
        <span className={`pill pill-${w.status === 'watching' ? 'ok' : w.status === 'blocked' ? 'warn' : 'error'}`} title={w.directory ?? ''}>
          <span className={`dot ${w.status === 'watching' ? 'dot-live' : 'dot-error'}`} />
          <span className="pill-text">{watcherText}</span>
        </span>
        {limit && (
          <button
            type="button"
            className="pill pill-warn"
            title={`Detected ${limit.localCount} local HotS account folders (limit ${limit.maxAllowed}). Click to choose which folders to upload.`}
            onClick={() => navigate('/settings#account-folders')}
          >
            <Folders size={14} aria-hidden="true" /> Choose account folders ({limit.projectedCount}/{limit.maxAllowed})
          </button>
        )}
        {quotaActive && (
          <span
            className="pill pill-warn"
            title={
              w.daily_quota_message
                ? `${w.daily_quota_message}. Remaining replays will resume automatically after UTC midnight.`
                : 'Daily upload quota reached. Remaining replays will resume automatically after UTC midnight.'
            }
          >
            <Clock size={14} aria-hidden="true" /> Daily quota • resets {resetTime(quotaAt)}
          </span>
        )}
        {w.dry_run && (
          <span
            className="pill pill-warn"
            title={`Dry-run mode active: replays are validated against the local mock server and stored in a temporary in-memory ledger without uploading to ${SERVICE_DOMAIN}.`}
          >
            <FlaskConical size={14} aria-hidden="true" /> Dry Run • Mock Server
          </span>
        )}
        <UpdateControl />
      </div>
      <TodayCounter today={state.stats.today} />
    </header>
  );
}
