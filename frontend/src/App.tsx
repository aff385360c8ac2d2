import { useEffect, useState } from 'react';
import { Route, Routes } from 'react-router';
import { invoke, listen } from './bridge';

type Outcome = { state: 'waiting' } | { state: 'ok'; value: unknown } | { state: 'error'; text: string };

function StartScreen() {
  const [reply, setReply] = useState<Outcome>({ state: 'waiting' });
  const [lastEvent, setLastEvent] = useState<unknown>(undefined);

  useEffect(() => {
    // Subscribe first, then fetch, so a change that lands in between is not missed.
    const unlisten = listen('config-changed', (payload) => setLastEvent(payload));
    invoke('get_config').then(
      (value) => setReply({ state: 'ok', value }),
      (text: string) => setReply({ state: 'error', text }),
    );
    return unlisten;
  }, []);

  return (
    <main className="start">
      <h1>TARVEX Replay Uploader</h1>
      <section aria-label="settings">
        <h2>Settings</h2>
        {reply.state === 'waiting' && <p>Loading…</p>}
        {reply.state === 'ok' && <pre data-testid="reply">{JSON.stringify(reply.value, null, 2)}</pre>}
        {reply.state === 'error' && <p role="alert">Could not load the settings: {reply.text}</p>}
      </section>
      <section aria-label="events">
        <h2>Latest change</h2>
        <pre data-testid="event">{lastEvent === undefined ? 'none yet' : JSON.stringify(lastEvent, null, 2)}</pre>
      </section>
    </main>
  );
}

export default function App() {
  return (
    <Routes>
      <Route path="*" element={<StartScreen />} />
    </Routes>
  );
}
