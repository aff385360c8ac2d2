import { BrowserRouter } from 'react-router';
import type { Bridge } from './api/bridge';
import { AppShell } from './shell/AppShell';
import { AppStoreProvider } from './store/store';

export default function App({ bridge }: { bridge?: Bridge }) {
  return (
    <BrowserRouter>
      <AppStoreProvider bridge={bridge}>
        <AppShell />
      </AppStoreProvider>
    </BrowserRouter>
  );
}
