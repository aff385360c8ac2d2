// The history page of the Replays screen, numbered so that only the newest
// reply is applied. Typing and bursts of history events are coalesced: the
// request goes out 150 ms after the last such change. A page or tab the user
// picked is asked for at once.

import { useEffect, useRef, useState } from 'react';
import { errorText } from '../../api/bridge';
import type { CommandClient } from '../../api/commands';
import type { UploadResult } from '../../api/types';
import { HistoryTab, PAGE_SIZE, backendTab } from '../../lib/history';

export const HISTORY_DEBOUNCE_MS = 150;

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

  useEffect(() => {
    let alive = true;
    const offset = (page - 1) * PAGE_SIZE;
    const before = previous.current;
    previous.current = { tab, search, page, version };
    const picked = before !== null && before.search === search && before.version === version && (before.tab !== tab || before.page !== page);
    const send = () => {
      const n = ++sent.current;
      client.getHistory({ offset, limit: PAGE_SIZE, tab: backendTab(tab), search }).then(
        (reply) => {
          if (!alive || n !== sent.current) return;
          const { items, total } = asPage(reply);
          setView({ items, total, offset, error: null, loaded: true });
          // Retry Failed, a rescan or clearing can shrink the history under
          // the page shown: go to its last page rather than an empty one.
          if (page > 1 && offset >= total) pastEnd.current(Math.max(1, Math.ceil(total / PAGE_SIZE)));
        },
        (e) => {
          if (!alive || n !== sent.current) return;
          setView((v) => ({ ...v, error: errorText(e), loaded: true }));
        },
      );
    };
    if (picked) {
      send();
      return () => {
        alive = false;
      };
    }
    const timer = setTimeout(send, HISTORY_DEBOUNCE_MS);
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [client, tab, search, page, version]);

  return view;
}
