// The application store for the screens: `useAppStore()` gives the state
// and the actions; it is only valid inside <AppStoreProvider>.

import { ReactNode, createContext, useContext, useEffect, useState, useSyncExternalStore } from 'react';
import { Bridge, currentBridge } from '../api/bridge';
import { AppStoreEngine, StoreActions } from './engine';
import type { AppState } from './reducer';

const EngineContext = createContext<AppStoreEngine | null>(null);

export function AppStoreProvider({
  children,
  bridge,
  now,
}: {
  children: ReactNode;
  bridge?: Bridge;
  now?: () => number;
}) {
  const [engine] = useState(() => new AppStoreEngine({ bridge: bridge ?? currentBridge(), now }));
  useEffect(() => {
    engine.start();
    return () => engine.stop();
  }, [engine]);
  return <EngineContext.Provider value={engine}>{children}</EngineContext.Provider>;
}

export interface AppStore extends StoreActions {
  state: AppState;
  engine: AppStoreEngine;
}

export function useAppStore(): AppStore {
  const engine = useContext(EngineContext);
  if (!engine) throw new Error('useAppStore must be used inside <AppStoreProvider>');
  const state = useSyncExternalStore(engine.subscribe, engine.getState, engine.getState);
  return {
    state,
    engine,
    toast: engine.toast,
    dismissToast: engine.dismissToast,
    saveConfig: engine.saveConfig,
    updateConfig: engine.updateConfig,
    startScan: engine.startScan,
    cancelScan: engine.cancelScan,
    dismissLastScan: engine.dismissLastScan,
    retryFailed: engine.retryFailed,
    clearHistory: engine.clearHistory,
    uploadFiles: engine.uploadFiles,
    pickAndUpload: engine.pickAndUpload,
    checkForUpdates: engine.checkForUpdates,
    refreshUpdateStatus: engine.refreshUpdateStatus,
    installUpdateNow: engine.installUpdateNow,
    postponeUpdate: engine.postponeUpdate,
    scoutRecentReplay: engine.scoutRecentReplay,
    retryActiveLobby: engine.retryActiveLobby,
    refreshAccount: engine.refreshAccount,
    openPairingPage: engine.openPairingPage,
    startPairing: engine.startPairing,
    cancelPairing: engine.cancelPairing,
    unpairAccount: engine.unpairAccount,
    dismissLatestMatch: engine.dismissLatestMatch,
  };
}
