import { useEffect, useState } from 'react';
import { version } from '../../package.json';
import type { Bridge } from '../api/bridge';

// Shown until the shell answers, and when it cannot. The package's version,
// which the build holds to the program's own.
export const BUILT_IN_VERSION: string = version;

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
