import { Link } from 'react-router';
import { ExternalLink, LoaderCircle } from 'lucide-react';
import type { UploadResult } from '../../api/types';
import { formatNumber } from '../../lib/format';
import { HISTORY_TABS, HistoryTab, PAGE_SIZE, gameLength, rowLabel, rowTime, statusDisplay } from '../../lib/history';
import { matchPageUrl } from '../../lib/links';
import { IS_LINUX } from '../../lib/platform';
import type { ActiveRow } from '../../store/reducer';
import { hasMatchPage } from '../../store/reducer';
import { CopyLink } from './CopyLink';

export function HistoryTabs({
  tab,
  counts,
  onSelect,
  panelId,
}: {
  tab: HistoryTab;
  counts: Record<HistoryTab, number>;
  onSelect: (t: HistoryTab) => void;
  panelId: string;
}) {
  const onKeyDown = (e: React.KeyboardEvent<HTMLDivElement>) => {
    const i = HISTORY_TABS.findIndex(([t]) => t === tab);
    const n = HISTORY_TABS.length;
    let next: number;
    if (e.key === 'ArrowRight') next = (i + 1) % n;
    else if (e.key === 'ArrowLeft') next = (i - 1 + n) % n;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = n - 1;
    else return;
    e.preventDefault();
    onSelect(HISTORY_TABS[next][0]);
    e.currentTarget.querySelectorAll<HTMLButtonElement>('[role="tab"]')[next]?.focus();
  };
  return (
    <div className="tabs history-tabs" role="tablist" aria-label="Filter replays" onKeyDown={onKeyDown}>
      {HISTORY_TABS.map(([t, label]) => (
        <button
          key={t}
          type="button"
          role="tab"
          aria-selected={t === tab}
          aria-controls={panelId}
          tabIndex={t === tab ? 0 : -1}
          className={t === tab ? 'tab active' : 'tab'}
          onClick={() => onSelect(t)}
        >
          {label} <span className="tab-count">{formatNumber(counts[t])}</span>
        </button>
      ))}
    </div>
  );
}

// Two lines at most, each cut short rather than wrapped: a row of the list
// stays one line of buttons high, and the tooltip keeps the whole text.
function ReplayCell({ row }: { row: UploadResult }) {
  const facts = [row.game_result, gameLength(row.game_length_secs)].filter((x): x is string => typeof x === 'string' && x !== '');
  const result = typeof row.player_winner === 'boolean' ? (row.player_winner ? 'Victory' : 'Defeat') : null;
  const line = [result, row.player_hero, row.map_name, facts.join(' • ')].filter((x) => typeof x === 'string' && x !== '').join(' ');
  return (
    <div className="replay-cell">
      <div className="replay-line" title={line}>
        {result && <span className={row.player_winner ? 'result-win' : 'result-loss'}>{result}</span>}
        {row.player_hero && <strong>{row.player_hero}</strong>}
        {row.map_name && <span>{row.map_name}</span>}
        {facts.length > 0 && <span className="muted">{facts.join(' • ')}</span>}
      </div>
      <div className="file-name muted" title={row.file_name}>
        {row.file_name}
      </div>
    </div>
  );
}

function StatusCell({ row, onDetails, openMatch }: { row: UploadResult; onDetails: (r: UploadResult) => void; openMatch: (url: string) => void }) {
  const s = statusDisplay(row);
  const label = rowLabel(row);
  const url = hasMatchPage(row) ? matchPageUrl(row.fingerprint as string) : null;
  const view = `View Match — ${label}`;
  return (
    <div className="status-cell">
      {s.opensDialog ? (
        <button
          type="button"
          className={`badge badge-button status-${s.kind}`}
          title={s.message}
          aria-label={`${s.badge}: show error details for ${row.file_name}`}
          onClick={() => onDetails(row)}
        >
          {s.badge}
        </button>
      ) : (
        <span className={`badge status-${s.kind}`} title={s.message}>
          {s.badge || '—'}
        </span>
      )}
      {url && (
        <span className="row-actions">
          {/* Where the table is narrow the words give way to the icons;
              the names and tooltips stay whole either way. */}
          <button type="button" className="button button-small row-button" aria-label={view} title={view} onClick={() => openMatch(url)}>
            <ExternalLink size={13} aria-hidden="true" /> <span className="row-button-text">View Match</span>
          </button>
          <CopyLink url={url} label={`Copy Link — ${label}`} className="button button-small row-button" />
        </span>
      )}
    </div>
  );
}

function ResultRow(props: { row: UploadResult; onDetails: (r: UploadResult) => void; openMatch: (url: string) => void }) {
  const t = rowTime(props.row.uploaded_at);
  return (
    <tr>
      <td className="time-cell" title={t.full}>
        {t.short}
      </td>
      <td className="replay-td">
        <ReplayCell row={props.row} />
      </td>
      <td className="status-td">
        <StatusCell {...props} />
      </td>
    </tr>
  );
}

function ActiveUploadRow({ row }: { row: ActiveRow }) {
  return (
    <tr className="active-row">
      <td className="time-cell">
        <span className="badge badge-accent">
          <LoaderCircle size={12} className="spin" aria-hidden="true" /> Active
        </span>
      </td>
      <td className="replay-td">
        <div className="file-name" title={row.file_name}>
          {row.file_name}
        </div>
      </td>
      <td className="status-td muted">{row.stage === 'uploading_tarvex' ? 'Uploading…' : 'Reading…'}</td>
    </tr>
  );
}

export type ShownRow = { kind: 'active'; row: ActiveRow } | { kind: 'transient'; row: UploadResult } | { kind: 'item'; row: UploadResult };

export type EmptyReason = 'loading' | 'filtered' | 'no-folder' | 'none';

function EmptyTable({ reason }: { reason: EmptyReason }) {
  switch (reason) {
    case 'loading':
      return <p className="muted">Loading history…</p>;
    case 'filtered':
      return (
        <>
          <strong>No replays match this filter</strong>
          <p className="muted">Try another tab or search term.</p>
        </>
      );
    case 'no-folder':
      return (
        <>
          <strong>No replay folder found</strong>
          <p className="muted">
            Choose your Heroes of the Storm <code>Accounts</code> folder in <Link to="/settings">Settings</Link>
            {IS_LINUX ? ' (inside your Wine or Proton prefix)' : ''}, or drop .StormReplay files here.
          </p>
        </>
      );
    default:
      return (
        <>
          <strong>No replays yet</strong>
          <p className="muted">Play a match, drop .StormReplay files here, or scan your replay folder.</p>
        </>
      );
  }
}

export function HistoryTable({
  id,
  rows,
  empty,
  onDetails,
  openMatch,
}: {
  id: string;
  rows: ShownRow[];
  empty: EmptyReason;
  onDetails: (r: UploadResult) => void;
  openMatch: (url: string) => void;
}) {
  return (
    <div className="history card">
      <table id={id} className="history-table">
        <caption className="sr-only">Uploaded replay history</caption>
        <thead>
          <tr>
            <th scope="col" className="time-cell">
              Time
            </th>
            <th scope="col" className="replay-td">
              Replay
            </th>
            <th scope="col" className="status-td">
              Status
            </th>
          </tr>
        </thead>
        <tbody>
          {rows.map((r) =>
            r.kind === 'active' ? (
              <ActiveUploadRow key={`active-${r.row.id}`} row={r.row} />
            ) : (
              <ResultRow key={`${r.kind}-${r.row.id}`} row={r.row} onDetails={onDetails} openMatch={openMatch} />
            ),
          )}
        </tbody>
      </table>
      {rows.length === 0 && (
        <div className="empty-state history-empty">
          <EmptyTable reason={empty} />
        </div>
      )}
    </div>
  );
}

export function Paging({ page, total, shown, onPage }: { page: number; total: number; shown: number; onPage: (p: number) => void }) {
  const pages = Math.max(1, Math.ceil(total / PAGE_SIZE));
  const first = (page - 1) * PAGE_SIZE + 1;
  const last = Math.min(total, (page - 1) * PAGE_SIZE + Math.max(shown, 1));
  return (
    <nav className="paging" aria-label="History pages">
      <span className="muted">
        {formatNumber(first)}–{formatNumber(last)} of {formatNumber(total)}
      </span>
      <button type="button" className="button button-small" disabled={page <= 1} onClick={() => onPage(page - 1)}>
        Previous
      </button>
      <span>
        {formatNumber(page)} / {formatNumber(pages)}
      </span>
      <button type="button" className="button button-small" disabled={page >= pages} onClick={() => onPage(page + 1)}>
        Next
      </button>
    </nav>
  );
}
