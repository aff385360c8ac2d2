// The home screen: statistics, banners, the scan and upload buttons, the
// running scan or the last scan's summary, and the paged, searchable history
// with the uploads in progress on top.

import { useCallback, useDeferredValue, useId, useMemo, useState } from 'react';
import { useNavigate } from 'react-router';
import { CircleAlert, ExternalLink, FolderSearch, Folders, RotateCcw, ShieldCheck, Trophy, Upload, X } from 'lucide-react';
import { openExternal } from '../../api/bridge';
import type { UploadResult } from '../../api/types';
import { useIsFuture } from '../../lib/clock';
import { formatNumber, plural } from '../../lib/format';
import { HistoryTab, PAGE_SIZE, gameLength, matches, standingDisplay, statusDisplay } from '../../lib/history';
import { matchPageUrl } from '../../lib/links';
import { resetTextWithNote } from '../../lib/text';
import { Modal } from '../../shell/Modal';
import { hasMatchPage } from '../../store/reducer';
import { useAppStore } from '../../store/store';
import { CopyLink } from './CopyLink';
import { EmptyReason, HistoryTable, HistoryTabs, Paging, ShownRow } from './HistoryTable';
import { ScanProgress, ScanSummary } from './ScanPanel';
import { useHistory } from './useHistory';

export const NOTICE_KEY = 'tarvex.newInstallNoticeDismissedKey';

function readDismissed(): string | null {
  try {
    return window.localStorage.getItem(NOTICE_KEY);
  } catch {
    return null;
  }
}

function writeDismissed(id: string): void {
  try {
    window.localStorage.setItem(NOTICE_KEY, id);
  } catch {
    // the notice stays hidden for this page's life
  }
}

function LatestMatch({ match, onDismiss, openMatch }: { match: UploadResult; onDismiss: () => void; openMatch: (url: string) => void }) {
  const url = matchPageUrl(match.fingerprint as string);
  const where = match.player_hero || match.map_name ? [match.player_hero, match.map_name && `on ${match.map_name}`].filter(Boolean).join(' ') : match.file_name;
  const length = gameLength(match.game_length_secs);
  return (
    <section className="card latest-match" aria-label="Latest uploaded match">
      <Trophy size={18} aria-hidden="true" />
      <div className="latest-text">
        <strong>Latest Match Ready</strong>
        <span>
          {typeof match.player_winner === 'boolean' && (
            <span className={match.player_winner ? 'result-win' : 'result-loss'}>{match.player_winner ? 'Victory' : 'Defeat'} </span>
          )}
          {where}
          {length && <span className="muted"> • {length}</span>}
        </span>
      </div>
      <div className="actions">
        <button type="button" className="button button-primary button-small" onClick={() => openMatch(url)}>
          <ExternalLink size={13} aria-hidden="true" /> View Match
        </button>
        <CopyLink url={url} />
        <button type="button" className="icon-button" title="Dismiss" aria-label="Dismiss latest match banner" onClick={onDismiss}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
    </section>
  );
}

function ErrorDialog({ row, onClose }: { row: UploadResult; onClose: () => void }) {
  const s = statusDisplay(row);
  return (
    <Modal
      title="Upload error details"
      icon={<CircleAlert size={16} aria-hidden="true" />}
      onClose={onClose}
      footer={
        <button type="button" className="button" onClick={onClose}>
          Close
        </button>
      }
    >
      <dl className="details">
        <dt>File</dt>
        <dd>{row.file_name}</dd>
        {row.game_result && (
          <>
            <dt>Game</dt>
            <dd>{row.game_result}</dd>
          </>
        )}
        <dt>Error</dt>
        <dd>{s.message}</dd>
      </dl>
    </Modal>
  );
}

export function Replays() {
  const store = useAppStore();
  const { state, engine } = store;
  const navigate = useNavigate();
  const [tab, setTab] = useState<HistoryTab>('all');
  const [searchText, setSearchText] = useState('');
  const deferredSearch = useDeferredValue(searchText);
  const [details, setDetails] = useState<UploadResult | null>(null);
  const [dismissedId, setDismissedId] = useState<string | null>(readDismissed);
  const tableId = useId();

  const search = deferredSearch.trim() === '' ? null : deferredSearch.trim();
  const term = deferredSearch.trim().toLowerCase();
  // The page belongs to one tab and search; another filter starts at page 1.
  const filterKey = `${tab}\u0000${search ?? ''}`;
  const [paging, setPaging] = useState({ key: filterKey, page: 1 });
  const page = paging.key === filterKey ? paging.page : 1;
  const goTo = useCallback((p: number) => setPaging({ key: filterKey, page: p }), [filterKey]);

  const history = useHistory(engine.client, tab, search, page, state.historyVersion, goTo);

  const openMatch = (url: string) => openExternal(url, engine.bridge).catch((e) => console.error('Failed to open match page:', e));

  const activeRows = useMemo(() => Object.values(state.active).filter((r) => matches(term, r.file_name)), [state.active, term]);
  const transient = useMemo(
    () => state.transientErrors.filter((r) => matches(term, r.file_name, r.map_name, r.player_hero)),
    [state.transientErrors, term],
  );
  const failedCount = state.stats.failed + state.transientErrors.length;

  const rows: ShownRow[] = [];
  if (tab === 'processing') {
    for (const row of activeRows) rows.push({ kind: 'active', row });
  } else {
    if (page === 1) {
      if (tab === 'all') for (const row of activeRows) rows.push({ kind: 'active', row });
      if (tab === 'all' || tab === 'failed') for (const row of transient) rows.push({ kind: 'transient', row });
    }
    for (const row of history.items) rows.push({ kind: 'item', row });
  }

  const counts: Record<HistoryTab, number> = {
    all: state.stats.total + activeRows.length + transient.length,
    processing: activeRows.length,
    success: state.stats.successful,
    duplicate: state.stats.duplicates,
    skipped: state.stats.skipped,
    failed: failedCount,
  };

  let empty: EmptyReason = 'none';
  if (tab !== 'processing' && !history.loaded) empty = 'loading';
  else if (term !== '' || tab !== 'all') empty = 'filtered';
  else if (state.watcher.status === 'error') empty = 'no-folder';

  const w = state.watcher;
  const watcherText = w.status === 'watching' ? 'Watcher: Watching' : w.error || (w.status === 'blocked' ? 'Uploader blocked' : 'Watcher error');
  const scanning = state.scan !== null;
  const limit = w.toon_limit_exceeded;
  const quotaFuture = useIsFuture(w.daily_quota_reset_at_ms);
  const showQuota = quotaFuture && !scanning && !state.lastScan?.quota_reached;
  const standing = standingDisplay(state.account);
  const installId = state.account?.installId || 'default';
  const showNewInstall =
    standing?.kind === 'new' && (state.stats.successful > 0 || (state.account?.acceptedUploads ?? 0) > 0) && dismissedId !== installId;
  const latest = state.latestMatch;

  return (
    <section className="screen-body replays">
      {/* The indicator sits beside the title and the subtitle runs under
          both, so the head stays two lines however narrow the window. */}
      <div className="screen-head replays-head">
        <h1>Replay Queue</h1>
        <span className={`pill pill-${w.status === 'watching' ? 'ok' : w.status === 'blocked' ? 'warn' : 'error'}`}>
          <span className={`dot ${w.status === 'watching' ? 'dot-live' : 'dot-error'}`} />
          <span className="pill-text">{watcherText}</span>
        </span>
        <p className="muted">Monitor automatic uploads and manage your replay history</p>
      </div>

      <div className="cards replay-stats">
        {(
          [
            ['Total', state.stats.total],
            ['Successful', state.stats.successful],
            ['Duplicates', state.stats.duplicates],
            ['Skipped', state.stats.skipped],
            ['Failed', failedCount],
          ] as const
        ).map(([label, n]) => (
          <div key={label} className="card stat">
            <span className="muted">{label}</span>
            <strong>{formatNumber(n)}</strong>
          </div>
        ))}
      </div>

      {latest && hasMatchPage(latest) && latest.fingerprint && (
        <LatestMatch match={latest} onDismiss={store.dismissLatestMatch} openMatch={openMatch} />
      )}

      {limit && (
        <div className="alert alert-warn" role="alert">
          <Folders size={16} aria-hidden="true" />
          <span>
            <strong>
              HotS account folder selection needed ({limit.projectedCount} / {limit.maxAllowed} accounts):
            </strong>{' '}
            Detected {limit.localCount} local HotS account folders, which exceeds the {limit.maxAllowed}-account uploader limit (each region counts
            separately). Uploading for {limit.pausedFoldersCount} new folder{plural(limit.pausedFoldersCount)} is paused until you pick which folders to
            include.
          </span>
          <button type="button" className="button" onClick={() => navigate('/settings#account-folders')}>
            Choose Account Folders
          </button>
        </div>
      )}

      {showQuota && (
        <div className="alert alert-warn" title={w.daily_quota_message ?? undefined}>
          <span>
            Daily upload quota reached — resets at {resetTextWithNote(w.daily_quota_reset_at_ms)}. Remaining and new replays will upload automatically after
            reset.
          </span>
        </div>
      )}

      {showNewInstall && standing?.banner && (
        <div className="alert alert-info">
          <ShieldCheck size={16} aria-hidden="true" />
          <span>
            <strong>{standing.banner.title}</strong>: {standing.banner.body}
          </span>
          <button
            type="button"
            className="icon-button"
            aria-label="Dismiss new uploader verification notice"
            title="Dismiss"
            onClick={() => {
              writeDismissed(installId);
              setDismissedId(installId);
            }}
          >
            <X size={14} aria-hidden="true" />
          </button>
        </div>
      )}

      <div className="toolbar">
        <div className="actions">
          <button
            type="button"
            className="button button-primary"
            disabled={scanning || w.status === 'error'}
            title={w.status === 'error' ? 'Set a valid replay folder in Settings first' : undefined}
            onClick={() => store.startScan(w.directory)}
          >
            <FolderSearch size={15} aria-hidden="true" /> {scanning ? 'Scanning…' : 'Scan Folder'}
          </button>
          <button type="button" className="button" onClick={() => store.pickAndUpload()}>
            <Upload size={15} aria-hidden="true" /> Upload Files
          </button>
          {failedCount > 0 && (
            <button type="button" className="button" disabled={scanning} onClick={() => store.retryFailed()}>
              <RotateCcw size={15} aria-hidden="true" /> Retry Failed ({formatNumber(failedCount)})
            </button>
          )}
        </div>
        <input
          type="search"
          className="search"
          aria-label="Search replays by hero, map, or file name"
          placeholder="Search by hero, map, or file…"
          value={searchText}
          onChange={(e) => setSearchText(e.target.value)}
        />
      </div>

      {state.scan ? (
        <ScanProgress scan={state.scan} onCancel={() => store.cancelScan()} />
      ) : (
        state.lastScan && <ScanSummary summary={state.lastScan} onDismiss={store.dismissLastScan} />
      )}

      <HistoryTabs tab={tab} counts={counts} onSelect={setTab} panelId={tableId} />
      {history.error !== null && (
        <p className="text-error" role="alert">
          Could not load history: {history.error}
        </p>
      )}
      <HistoryTable id={tableId} rows={rows} empty={empty} onDetails={setDetails} openMatch={openMatch} />
      {tab !== 'processing' && history.total > PAGE_SIZE && (
        <Paging page={page} total={history.total} shown={history.items.length} onPage={goTo} />
      )}

      {details && <ErrorDialog row={details} onClose={() => setDetails(null)} />}
    </section>
  );
}
