// Desktop notifications for uploads and finished scans. Single uploads that
// land close together are told in one notification.

import { useEffect } from 'react';
import type { Bridge } from '../api/bridge';
import type { ScanCompletePayload, UploadResult } from '../api/types';
import { formatNumber, plural } from '../lib/format';
import { resetTextWithNote } from '../lib/text';
import type { ToastKind } from '../store/reducer';

export const NOTIFY_BATCH_MS = 1000;

export interface Note {
  title: string;
  body: string;
}

export function uploadNote(batch: UploadResult[]): Note | null {
  if (batch.length === 0) return null;
  if (batch.length > 1) return { title: 'Replays Uploaded', body: `Successfully uploaded ${batch.length} replays.` };
  const r = batch[0];
  const facts = [r.map_name, r.game_result].filter((x): x is string => typeof x === 'string' && x !== '');
  const body = facts.length > 0 ? `${facts.join(' • ')} (${r.file_name})` : `Successfully uploaded: ${r.file_name}`;
  return { title: 'Replay Uploaded', body };
}

export function scanNote(s: ScanCompletePayload): Note | null {
  if (s.quota_reached) {
    const reset = resetTextWithNote(s.quota_reset_at_ms);
    const body =
      s.uploaded > 0
        ? `Uploaded ${formatNumber(s.uploaded)} replay${plural(s.uploaded)}; ${formatNumber(s.quota_deferred)} remaining will upload automatically after ${reset}.`
        : `${formatNumber(s.quota_deferred)} replay${plural(s.quota_deferred)} deferred until ${reset}.`;
    return { title: 'Daily Upload Quota Reached', body };
  }
  if (s.uploaded === 0) return null;
  const dup = s.duplicates > 0 ? ` (${formatNumber(s.duplicates)} duplicate${s.duplicates > 1 ? 's' : ''} skipped)` : '';
  return { title: 'Scan Complete', body: `Successfully uploaded ${formatNumber(s.uploaded)} replay${s.uploaded > 1 ? 's' : ''}${dup}.` };
}

const NOTIFIED_STATUSES = new Set(['Queued', 'Success']);

// Collects single uploads; each one restarts the wait, so a burst becomes one note.
export class UploadBatcher {
  private pending: UploadResult[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly show: (note: Note) => void) {}

  add(r: UploadResult): void {
    if (r.batch_mode || !NOTIFIED_STATUSES.has(r.tarvex_status?.type)) return;
    this.pending.push(r);
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.flush(), NOTIFY_BATCH_MS);
  }

  private flush(): void {
    this.timer = null;
    const note = uploadNote(this.pending);
    this.pending = [];
    if (note) this.show(note);
  }

  dispose(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.pending = [];
  }
}

export function useDesktopNotifications(
  bridge: Bridge,
  enabled: boolean,
  toast: (kind: ToastKind, text: string) => void,
): void {
  useEffect(() => {
    if (!enabled) return;
    let alive = true;
    (async () => {
      try {
        let granted = await bridge.notificationPermission();
        if (!granted) granted = await bridge.requestNotificationPermission();
        if (!granted && alive) toast('info', 'Desktop notifications are blocked by the system.');
      } catch (e) {
        console.error('Notification permission check failed:', e);
      }
    })();
    const show = (n: Note) => {
      if (alive) bridge.notify(n.title, n.body).catch(() => {});
    };
    const batcher = new UploadBatcher(show);
    const unlisteners: Array<() => void> = [];
    const on = <T,>(name: string, fn: (p: T) => void) => {
      try {
        unlisteners.push(bridge.listen(name, (m) => alive && fn(m.payload as T)));
      } catch (e) {
        console.error(`Failed to listen for ${name}:`, e);
      }
    };
    on<UploadResult>('upload-success', (r) => batcher.add(r));
    on<ScanCompletePayload>('scan-complete', (s) => {
      const note = s && scanNote(s);
      if (note) show(note);
    });
    return () => {
      alive = false;
      batcher.dispose();
      unlisteners.forEach((u) => u());
    };
  }, [bridge, enabled, toast]);
}
