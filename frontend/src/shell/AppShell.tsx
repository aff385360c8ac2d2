// The frame around the screens: sidebar, header, notice, the routed screen,
// toasts and the drop overlay, and the shell's reactions to navigation,
// drag-and-drop and focus.

import { useEffect, useRef, useState } from 'react';
import { Navigate, Route, Routes, useNavigate } from 'react-router';
import { DRAG_ENTER, DRAG_LEAVE, DRAG_OVER, DROP, DropPayload } from '../api/bridge';
import { LiveScout } from '../screens/lobby/LiveScout';
import { Replays } from '../screens/replays/Replays';
import { Settings } from '../screens/settings/Settings';
import { useAppStore } from '../store/store';
import { Header } from './Header';
import { LobbyScoutNotice } from './LobbyScoutNotice';
import { useDesktopNotifications } from './notifications';
import { Sidebar } from './Sidebar';
import { Toasts } from './Toasts';
import { useAppVersion } from './version';

function blurFocusedElement() {
  const el = document.activeElement;
  if (el && el !== document.body && el instanceof HTMLElement) el.blur();
}

function useShellEvents(setDragging: (on: boolean) => void) {
  const { engine, uploadFiles, pickAndUpload } = useAppStore();
  const navigate = useNavigate();
  const nav = useRef(navigate);
  nav.current = navigate;

  useEffect(() => {
    const bridge = engine.bridge;
    let lobbyWanted = false;
    const unlisteners: Array<() => void> = [];
    const on = <T,>(name: string, fn: (p: T) => void) => {
      try {
        unlisteners.push(bridge.listen(name, (m) => fn(m.payload as T)));
      } catch (e) {
        console.error(`Failed to listen for ${name}:`, e);
      }
    };
    on<string>('navigate', (to) => nav.current(to === 'settings' ? '/settings' : to === 'lobby' ? '/lobby' : '/'));
    on('navigate-to-lobby', () => {
      // A minimised window opens the screen when it is shown again.
      if (document.visibilityState === 'hidden') {
        lobbyWanted = true;
        return;
      }
      if (!document.hasFocus()) blurFocusedElement();
      nav.current('/lobby');
    });
    on('open-manual-upload', () => {
      nav.current('/');
      void pickAndUpload();
    });
    on(DRAG_ENTER, () => setDragging(true));
    on(DRAG_OVER, () => setDragging(true));
    on(DRAG_LEAVE, () => setDragging(false));
    on<DropPayload>(DROP, (p) => {
      setDragging(false);
      nav.current('/');
      const paths = Array.isArray(p?.paths) ? p.paths.filter((x) => typeof x === 'string') : [];
      uploadFiles(paths).catch((e) => console.error('Drop upload failed:', e));
    });
    const onVisible = () => {
      if (document.visibilityState === 'visible' && lobbyWanted) {
        lobbyWanted = false;
        nav.current('/lobby');
      }
    };
    document.addEventListener('visibilitychange', onVisible);
    window.addEventListener('blur', blurFocusedElement);
    return () => {
      unlisteners.forEach((u) => u());
      document.removeEventListener('visibilitychange', onVisible);
      window.removeEventListener('blur', blurFocusedElement);
    };
  }, [engine, uploadFiles, pickAndUpload, setDragging]);
}

export function AppShell() {
  const { state, engine, toast } = useAppStore();
  const [dragging, setDragging] = useState(false);
  const version = useAppVersion(engine.bridge);
  useShellEvents(setDragging);
  useDesktopNotifications(engine.bridge, state.config?.desktop_notifications === true, toast);

  return (
    <div className="app">
      <Sidebar version={version} />
      <div className="main">
        <Header />
        {/* The notice scrolls with the screen: above it, it would take its
            height from the screen for as long as it shows. */}
        <main className="screen">
          <LobbyScoutNotice />
          <Routes>
            <Route path="/" element={<Replays />} />
            <Route path="/lobby" element={<LiveScout />} />
            <Route path="/settings" element={<Settings version={version} />} />
            <Route path="*" element={<Navigate to="/" replace />} />
          </Routes>
        </main>
        <Toasts />
      </div>
      {dragging && (
        <div className="drop-overlay" aria-live="polite">
          <div className="drop-card">Drop .StormReplay files or folders to upload</div>
        </div>
      )}
    </div>
  );
}
