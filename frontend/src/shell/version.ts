import { useEffect, useState } from 'react';
import type { Bridge } from '../api/bridge';

// Shown until the shell answers, and when it cannot.
export const BUILT_IN_VERSION = '0.6.1';

export function useAppVersion(bridge: Bridge): string {
  const [version, setVersion] = useState(BUILT_IN_VERSION);
  useEffect(() => {
    let alive = true;
    bridge.appVersion().then(
      (v) => alive && typeof v === 'string' && v !== '' && setVersion(v),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [bridge]);
  return version;
}
