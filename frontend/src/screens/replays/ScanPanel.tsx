import { CircleCheck, LoaderCircle, TriangleAlert, X } from 'lucide-react';
import type { ScanCompletePayload, ScanProgressPayload } from '../../api/types';
import { formatNumber } from '../../lib/format';
import { resetTextWithNote } from '../../lib/text';

export function ScanProgress({ scan, onCancel }: { scan: ScanProgressPayload; onCancel: () => void }) {
  const scanning = scan.stage === 'scanning';
  const done = scanning ? Math.max(scan.processed, scan.scanned) : scan.processed;
  const total = scan.total;
  const share = total > 0 ? Math.min(100, (done / total) * 100) : 0;
  return (
    <section className="card scan-panel" aria-label="Folder scan">
      <div className="scan-head">
        <LoaderCircle size={16} className="spin" aria-hidden="true" />
        <strong>{scanning ? 'Scanning folder & checking replay cache…' : 'Uploading new replays…'}</strong>
        <span className="muted">
          {formatNumber(done)} / {formatNumber(total)} {scanning ? 'scanned' : 'processed'}
        </span>
        <button type="button" className="button button-small scan-cancel" onClick={onCancel}>
          Cancel
        </button>
      </div>
      <div className="progress" role="progressbar" aria-label="Scan progress" aria-valuemin={0} aria-valuemax={total} aria-valuenow={done}>
        <div className="progress-fill" style={{ width: `${share}%` }} />
      </div>
      <div className="scan-counts">
        <span>Uploaded {formatNumber(scan.uploaded)}</span>
        <span>Duplicates {formatNumber(scan.duplicates)}</span>
        <span>Skipped {formatNumber(scan.skipped)}</span>
        {scan.errors > 0 && <span className="text-error">Failed {formatNumber(scan.errors)}</span>}
      </div>
    </section>
  );
}

export function quotaSummaryText(s: ScanCompletePayload): string {
  const parts = [`Daily upload quota reached: ${formatNumber(s.uploaded)} uploaded`];
  if (s.quota_deferred > 0) parts.push(`, ${formatNumber(s.quota_deferred)} deferred for later`);
  if (s.duplicates > 0) parts.push(`, ${formatNumber(s.duplicates)} duplicates`);
  if (s.skipped > 0) parts.push(`, ${formatNumber(s.skipped)} skipped`);
  if (s.errors > 0) parts.push(`, ${formatNumber(s.errors)} failed`);
  parts.push(`. Resets at ${resetTextWithNote(s.quota_reset_at_ms)} — remaining replays will upload automatically.`);
  return parts.join('');
}

export function scanSummaryText(s: ScanCompletePayload): string {
  const failed = s.errors > 0 ? `, ${formatNumber(s.errors)} failed` : '';
  return `Scan complete: ${formatNumber(s.uploaded)} uploaded, ${formatNumber(s.duplicates)} duplicates, ${formatNumber(s.skipped)} skipped${failed} (${formatNumber(s.total)} files)`;
}

export function ScanSummary({ summary, onDismiss }: { summary: ScanCompletePayload; onDismiss: () => void }) {
  const quota = summary.quota_reached;
  // Green says "all went well": a scan with failures must not read that way.
  const clean = !quota && summary.errors === 0;
  const Icon = clean ? CircleCheck : TriangleAlert;
  return (
    <section className={clean ? 'alert alert-ok scan-summary' : 'alert alert-warn scan-summary'} aria-label="Last scan">
      <Icon size={16} aria-hidden="true" />
      <span title={quota ? (summary.quota_message ?? undefined) : undefined}>{quota ? quotaSummaryText(summary) : scanSummaryText(summary)}</span>
      <button type="button" className="icon-button" aria-label={quota ? 'Dismiss daily quota notice' : 'Dismiss scan summary'} title="Dismiss" onClick={onDismiss}>
        <X size={14} aria-hidden="true" />
      </button>
    </section>
  );
}
