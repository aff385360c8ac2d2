// Whether a wall-clock instant still lies ahead, re-rendering the caller when
// it passes: a banner that is only true until a given time must go away at
// that time even when nothing else changes.

import { useEffect, useReducer } from 'react';

// setTimeout keeps at most this many milliseconds; longer waits are taken in steps.
export const MAX_WAIT_MS = 2 ** 31 - 1;

export function useIsFuture(ms: number | null | undefined): boolean {
  const [tick, rerender] = useReducer((n: number) => n + 1, 0);
  const future = typeof ms === 'number' && Number.isFinite(ms) && ms > Date.now();
  useEffect(() => {
    if (!future) return;
    const handle = setTimeout(rerender, Math.min(MAX_WAIT_MS, Math.max(0, (ms as number) - Date.now())));
    return () => clearTimeout(handle);
  }, [ms, future, tick]);
  return future;
}
