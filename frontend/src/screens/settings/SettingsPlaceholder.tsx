import { useAppStore } from '../../store/store';

// Stands in for the settings screen until it is built; the account-folder
// anchor is already here so that links to it land.
export function SettingsPlaceholder({ version }: { version: string }) {
  const { state } = useAppStore();
  return (
    <section className="screen-body">
      <h1>Settings</h1>
      <p className="muted">Configure where replays come from and how the uploader behaves. Changes save automatically.</p>
      {!state.config && <p>{state.configError ? `Could not load settings: ${state.configError}` : 'Loading settings…'}</p>}
      <section id="account-folders" className="card">
        <h2>HotS account folders</h2>
        <p className="muted placeholder-note">The settings screen comes in a later version.</p>
      </section>
      <p className="muted">v{version}</p>
    </section>
  );
}
