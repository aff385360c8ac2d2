// Texts about times, the daily quota and updates, shared by the header and the screens.

import type { InstallWaitReason, UpdatePhase } from '../api/types';

export const UTC_MIDNIGHT = 'UTC midnight';

export function resetTime(ms: number | null | undefined): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) return UTC_MIDNIGHT;
  try {
    return new Date(ms).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  } catch {
    return UTC_MIDNIGHT;
  }
}

export function resetTextWithNote(ms: number | null | undefined): string {
  const time = resetTime(ms);
  return time === UTC_MIDNIGHT ? time : `${time} (${UTC_MIDNIGHT})`;
}

export function minutesLeft(seconds: number): string {
  if (!(seconds > 60)) return '< 1 min';
  return `~${Math.ceil(seconds / 60)} min`;
}

export function postponeDate(ms: number): string {
  try {
    const text = new Date(ms).toLocaleString(undefined, {
      month: 'short',
      day: 'numeric',
      hour: 'numeric',
      minute: '2-digit',
    });
    return text === 'Invalid Date' ? 'later' : text;
  } catch {
    return 'later';
  }
}

// A postponement the back end reported counts until its own time; nothing
// tells the page when that time passes, so the page asks again then.
function reasonPostponed(waiting: InstallWaitReason | null | undefined, now: number): boolean {
  if (waiting?.reason !== 'postponed') return false;
  return !(typeof waiting.until_ms === 'number' && waiting.until_ms <= now);
}

function isPostponed(waiting: InstallWaitReason | null | undefined, postponedUntil: number | null, now: number) {
  return reasonPostponed(waiting, now) || (!waiting && postponedUntil !== null && postponedUntil > now);
}

// When the postponement of a ready update ends, as far as the page knows; the
// texts about it change then.
export function postponementEnd(phase: UpdatePhase, postponedUntil: number | null): number | null {
  if (phase.status !== 'ready') return null;
  const w = phase.waiting_on;
  const reported = w?.reason === 'postponed' && typeof w.until_ms === 'number' ? w.until_ms : null;
  if (reported === null) return postponedUntil;
  return postponedUntil === null ? reported : Math.max(reported, postponedUntil);
}

export function installWaitText(
  waiting: InstallWaitReason | null | undefined,
  postponedUntil: number | null,
  now: number = Date.now(),
): string | null {
  if (isPostponed(waiting, postponedUntil, now)) {
    const until = waiting?.reason === 'postponed' && typeof waiting.until_ms === 'number' ? waiting.until_ms : postponedUntil;
    return `Automatic install postponed until ${postponeDate(until ?? 0)}.`;
  }
  switch (waiting?.reason) {
    case 'hots-running':
      return 'Waiting for Heroes of the Storm to close before installing.';
    case 'scan-active':
      return 'Waiting for the current replay scan to finish.';
    case 'uploads-active':
      return 'Waiting for active replay uploads to finish.';
    case 'live-match-active':
      return 'Waiting for the current live match to finish.';
    case 'quiet-period':
      return `Installs automatically once idle (${minutesLeft(waiting.remaining_secs ?? 0)} remaining).`;
    case 'dry-run':
      return 'Automatic idle install is disabled in dry-run mode.';
    case 'ready-to-install':
      return 'Ready — installing on the next idle check.';
    default:
      return null;
  }
}

export function isUpdatePostponed(phase: UpdatePhase, postponedUntil: number | null, now: number = Date.now()): boolean {
  if (phase.status !== 'ready') return false;
  return reasonPostponed(phase.waiting_on, now) || (postponedUntil !== null && postponedUntil > now);
}

// The header's label for a ready update.
export function readyUpdateLabel(
  version: string,
  waiting: InstallWaitReason | null | undefined,
  postponedUntil: number | null,
  now: number = Date.now(),
): string {
  const v = version;
  if (reasonPostponed(waiting, now) || (postponedUntil !== null && postponedUntil > now)) return `Update v${v} postponed`;
  switch (waiting?.reason) {
    case 'hots-running':
      return `Update v${v} waiting (HotS running)`;
    case 'scan-active':
      return `Update v${v} waiting (scanning)`;
    case 'uploads-active':
      return `Update v${v} waiting (uploading)`;
    case 'live-match-active':
      return `Update v${v} waiting (in match)`;
    case 'quiet-period':
      return `Update v${v} installs in ${minutesLeft(waiting.remaining_secs ?? 0)}`;
    case 'dry-run':
      return `Update v${v} ready (dry run)`;
    default:
      return `Update v${v} installs when idle`;
  }
}
