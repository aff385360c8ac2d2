import { RefObject, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { Clock, Download, FlaskConical, Folders, Hourglass, LoaderCircle, TimerOff } from 'lucide-react';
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
          className="pill pill-accent pill-collapse"
          title={`Download TARVEX Replay Uploader v${phase.version}`}
          onClick={() => openExternal(phase.url, engine.bridge).catch((e) => toast('error', `Could not open update page: ${e}`))}
        >
          <Download size={14} aria-hidden="true" /> <span className="pill-text">Update v{phase.version} available</span>
        </button>
      );
    case 'downloading':
      return (
        <span className="pill pill-collapse" title={`Downloading update v${phase.version}…`}>
          <Download size={14} aria-hidden="true" /> <span className="pill-text">Downloading update v{phase.version}…</span>
        </span>
      );
    case 'ready': {
      const postponed = isUpdatePostponed(phase, state.updatePostponedUntil, now);
      const label = readyUpdateLabel(phase.version, phase.waiting_on, state.updatePostponedUntil, now);
      return (
        <>
          <span className="pill pill-collapse" title={installWaitText(phase.waiting_on, state.updatePostponedUntil, now) ?? label}>
            <Hourglass size={14} aria-hidden="true" /> <span className="pill-text">{label}</span>
          </span>
          {!postponed && (
            <button
              type="button"
              className="pill pill-collapse"
              title="Postpone automatic idle update installation for 24 hours"
              onClick={() => postponeUpdate(24)}
            >
              <TimerOff size={14} aria-hidden="true" /> <span className="pill-text">Postpone 24 h</span>
            </button>
          )}
        </>
      );
    }
    case 'installing':
      return (
        <span className="pill pill-collapse" title={`Installing v${phase.version}…`}>
          <LoaderCircle size={14} className="spin" aria-hidden="true" /> <span className="pill-text">Installing v{phase.version}…</span>
        </span>
      );
    default:
      return null;
  }
}

// The header keeps to one row whatever it holds: when its pills do not fit
// side by side they give up their words for their icons (the words stay as
// their accessible names, the tooltips tell them), and the watcher pill cuts
// its text short. Measured, not guessed from the window width, because how
// much fits depends on which pills are showing.
function useOneRow(header: RefObject<HTMLElement | null>) {
  const fit = useRef(() => {});
  const measured = useRef('');
  fit.current = () => {
    const el = header.current;
    const row = el?.querySelector('.header-left');
    if (!el || !row) return;
    // The header renders with every store change; measure only when its
    // width or its words changed, as a measure costs a layout of the page.
    const key = `${el.clientWidth}\u0000${row.textContent}`;
    if (key === measured.current) return;
    measured.current = key;
    el.classList.remove('header-compact');
    if (row.scrollWidth > row.clientWidth + 1) el.classList.add('header-compact');
  };
  // After every render: a pill may have come, gone or changed its words.
  useLayoutEffect(() => fit.current());
  useEffect(() => {
    const el = header.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => fit.current());
    observer.observe(el);
    // The typeface arriving changes the widths of the same words.
    let alive = true;
    document.fonts?.ready.then(() => {
      if (!alive) return;
      measured.current = '';
      fit.current();
    });
    return () => {
      alive = false;
      observer.disconnect();
    };
  }, [header]);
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
  const ref = useRef<HTMLElement>(null);
  useOneRow(ref);
  return (
    <header className="header" ref={ref}>
      <div className="header-left">
        <span
          className={`pill pill-watcher pill-${w.status === 'watching' ? 'ok' : w.status === 'blocked' ? 'warn' : 'error'}`}
          title={w.directory ?? ''}
        >
          <span className={`dot ${w.status === 'watching' ? 'dot-live' : 'dot-error'}`} />
          <span className="pill-text">{watcherText}</span>
        </span>
        {limit && (
          <button
            type="button"
            className="pill pill-warn pill-collapse"
            title={`Detected ${limit.localCount} local HotS account folders (limit ${limit.maxAllowed}). Click to choose which folders to upload.`}
            onClick={() => navigate('/settings#account-folders')}
          >
            <Folders size={14} aria-hidden="true" />{' '}
            <span className="pill-text">
              Choose account folders ({limit.projectedCount}/{limit.maxAllowed})
            </span>
          </button>
        )}
        {quotaActive && (
          <span
            className="pill pill-warn pill-collapse"
            title={
              w.daily_quota_message
                ? `${w.daily_quota_message}. Remaining replays will resume automatically after UTC midnight.`
                : 'Daily upload quota reached. Remaining replays will resume automatically after UTC midnight.'
            }
          >
            <Clock size={14} aria-hidden="true" /> <span className="pill-text">Daily quota • resets {resetTime(quotaAt)}</span>
          </span>
        )}
        {w.dry_run && (
          <span
            className="pill pill-warn pill-collapse"
            title={`Dry-run mode active: replays are validated against the local mock server and stored in a temporary in-memory ledger without uploading to ${SERVICE_DOMAIN}.`}
          >
            <FlaskConical size={14} aria-hidden="true" /> <span className="pill-text">Dry Run • Mock Server</span>
          </span>
        )}
        <UpdateControl />
      </div>
      <TodayCounter today={state.stats.today} />
    </header>
  );
}
