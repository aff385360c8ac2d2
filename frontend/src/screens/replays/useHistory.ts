// The history page of the Replays screen, numbered so that only the newest
// reply is applied. Typing and bursts of history events are coalesced: the
// request goes out 150 ms after the last such change, but never more than a
// second after the first change it has not yet shown, so that a scan which
// keeps the events coming still moves the table. A page or tab the user
// picked is asked for at once.

import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../api/bridge';
import type { CommandClient } from '../../api/commands';
import type { UploadResult } from '../../api/types';
import { HistoryTab, PAGE_SIZE, backendTab } from '../../lib/history';

export const HISTORY_DEBOUNCE_MS = 150;
export const HISTORY_MAX_WAIT_MS = 1000;

export interface HistoryView {
  items: UploadResult[];
  total: number;
  // Offset of the page the items belong to.
  offset: number;
  error: string | null;
  loaded: boolean;
}

function asPage(reply: unknown): { items: UploadResult[]; total: number } {
  const r = (reply ?? {}) as { items?: unknown; total?: unknown };
  return {
    items: Array.isArray(r.items) ? (r.items as UploadResult[]) : [],
    total: typeof r.total === 'number' && Number.isFinite(r.total) ? r.total : 0,
  };
}

export function useHistory(
  client: CommandClient,
  tab: HistoryTab,
  search: string | null,
  page: number,
  version: number,
  // Called when the page lies past the end of a history that shrank.
  onPastEnd: (lastPage: number) => void,
): HistoryView {
  const [view, setView] = useState<HistoryView>({ items: [], total: 0, offset: 0, error: null, loaded: false });
  const sent = useRef(0);
  const pastEnd = useRef(onPastEnd);
  pastEnd.current = onPastEnd;
  const previous = useRef<{ tab: HistoryTab; search: string | null; page: number; version: number } | null>(null);
  // When the oldest change not yet asked for happened; null when none waits.
  const waitingSince = useRef<number | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = null;
    };
  }, []);

  useEffect(() => {
    const offset = (page - 1) * PAGE_SIZE;
    const before = previous.current;
    const query = { tab, search, page, version };
    previous.current = query;
    const picked = before !== null && before.search === search && before.version === version && (before.tab !== tab || before.page !== page);
    // A reply still answers the view when only the history moved on since it
    // was asked: it is newer than what the table shows. One for another tab,
    // search or page is not.
    const stillShown = () => {
      const now = previous.current;
      return now !== null && now.tab === tab && now.search === search && now.page === page;
    };
    const send = () => {
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = null;
      waitingSince.current = null;
      const n = ++sent.current;
      client.getHistory({ offset, limit: PAGE_SIZE, tab: backendTab(tab), search }).then(
        (reply) => {
          if (!mounted.current || n !== sent.current || !stillShown()) return;
          const { items, total } = asPage(reply);
          setView({ items, total, offset, error: null, loaded: true });
          // Retry Failed, a rescan or clearing can shrink the history under
          // the page shown: go to its last page rather than an empty one.
          if (page > 1 && offset >= total) pastEnd.current(Math.max(1, Math.ceil(total / PAGE_SIZE)));
        },
        (e) => {
          if (!mounted.current || n !== sent.current || !stillShown()) return;
          setView((v) => ({ ...v, error: errorText(e), loaded: true }));
        },
      );
    };
    if (picked) {
      send();
      return;
    }
    const now = Date.now();
    if (waitingSince.current === null) waitingSince.current = now;
    const due = Math.min(now + HISTORY_DEBOUNCE_MS, waitingSince.current + HISTORY_MAX_WAIT_MS);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(send, Math.max(0, due - now));
  }, [client, tab, search, page, version]);

  return view;
}
