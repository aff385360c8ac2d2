// The one toast that sums up an upload of several files or a folder.

import type { ScanCompletePayload } from '../api/types';
import { formatNumber } from '../lib/format';
import { resetTime } from '../lib/text';
import type { ToastKind } from './reducer';

export function batchSummaryToast(s: ScanCompletePayload): { kind: ToastKind; text: string } | null {
  if (s.quota_reached) {
    const uploaded = s.uploaded > 0 ? `${formatNumber(s.uploaded)} uploaded, ` : '';
    const deferred = s.quota_deferred > 0 ? `${formatNumber(s.quota_deferred)} deferred for later` : 'remaining replays deferred';
    return { kind: 'info', text: `Daily upload quota reached (${uploaded}${deferred}). Resets at ${resetTime(s.quota_reset_at_ms)}.` };
  }
  if (s.total === 1) {
    if (s.uploaded === 1) return { kind: 'success', text: 'Replay uploaded to TARVEX.' };
    if (s.duplicates === 1) return { kind: 'info', text: 'Replay is already on TARVEX (duplicate).' };
    if (s.skipped === 1) return { kind: 'info', text: 'Replay skipped (unsupported mode or patch).' };
    if (s.errors === 1) return { kind: 'error', text: 'Replay failed to upload.' };
    return null;
  }
  if (s.total > 1) {
    const parts: string[] = [];
    if (s.uploaded > 0) parts.push(`${formatNumber(s.uploaded)} uploaded`);
    if (s.duplicates > 0) parts.push(`${formatNumber(s.duplicates)} duplicate${s.duplicates === 1 ? '' : 's'}`);
    if (s.skipped > 0) parts.push(`${formatNumber(s.skipped)} skipped`);
    if (s.errors > 0) parts.push(`${formatNumber(s.errors)} failed`);
    const kind: ToastKind = s.errors > 0 ? 'error' : s.uploaded > 0 ? 'success' : 'info';
    return { kind, text: `Processed ${formatNumber(s.total)} replays (${parts.join(', ')}).` };
  }
  return null;
}
