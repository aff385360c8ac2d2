// The settings screen: account and pairing, the replay folder and its
// validation, the account-folder selection, the destination, the switches,
// updates, clearing the history and diagnostics. Every change is saved at once.

import { useEffect, useRef, useState } from 'react';
import { useLocation } from 'react-router';
import { FolderOpen, Trash2 } from 'lucide-react';
import { errorText, openExternal } from '../../api/bridge';
import type { DirectoryValidation, LocalToonFolder, Settings as SettingsRecord, UpdatePhase } from '../../api/types';
import { folderLimit, sameFolders } from '../../lib/folders';
import { formatNumber, plural } from '../../lib/format';
import { COMMUNITY_INVITE_URL, SERVICE_DOMAIN } from '../../lib/links';
import { IS_LINUX, prefersReducedMotion } from '../../lib/platform';
import { useIsFuture } from '../../lib/clock';
import { installWaitText, postponementEnd } from '../../lib/text';
import { Modal } from '../../shell/Modal';
import { useAppStore } from '../../store/store';
import { AccountFolders } from './AccountFolders';
import { AccountSection } from './AccountSection';

export const FOLDER_PICKER_TITLE = 'Select your Heroes of the Storm replay folder';
const LINUX_PLACEHOLDER = '/path/to/wineprefix (or .../Documents/Heroes of the Storm/Accounts)';
const WINDOWS_PLACEHOLDER = 'C:\\Users\\<you>\\Documents\\Heroes of the Storm\\Accounts';

function Switch({
  label,
  description,
  checked,
  disabled,
  onChange,
}: {
  label: string;
  description: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
}) {
  const id = `switch-${label.replace(/\W+/g, '-').toLowerCase()}`;
  return (
    <div className="switch-row">
      <div className="switch-text">
        <label htmlFor={id}>{label}</label>
        <p className="muted" id={`${id}-desc`}>
          {description}
        </p>
      </div>
      <input
        id={id}
        type="checkbox"
        role="switch"
        className="switch"
        aria-describedby={`${id}-desc`}
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.target.checked)}
      />
    </div>
  );
}

export function updateLine(phase: UpdatePhase, version: string, postponedUntil: number | null, now = Date.now()): string {
  switch (phase.status) {
    case 'checking':
      return 'Checking for updates…';
    case 'up-to-date':
      return `You are running the latest version (v${phase.current}).`;
    case 'available':
      return `Update v${phase.version} is available to download.`;
    case 'downloading':
      return `Downloading update v${phase.version}…`;
    case 'ready': {
      const wait = installWaitText(phase.waiting_on, postponedUntil, now);
      return wait
        ? `Update v${phase.version} is downloaded. ${wait}`
        : `Update v${phase.version} is downloaded and installs automatically when the uploader is idle.`;
    }
    case 'installing':
      return `Installing v${phase.version}… the uploader will restart.`;
    case 'error':
      return `Update error: ${phase.message}`;
    default:
      return IS_LINUX
        ? `v${version}. Checks ${SERVICE_DOMAIN} for new releases.`
        : `v${version}. Signed updates are checked every 30 minutes and installed while the uploader is idle.`;
  }
}

function validationLine(v: DirectoryValidation | null, configured: string) {
  if (!v) return null;
  if (!v.ok) return <p className="text-error">{v.message}</p>;
  if (v.message) return <p className="text-warn">{v.message}</p>;
  const n = v.replays_found ?? 0;
  return (
    <p className="text-ok">
      {formatNumber(n)} replay{plural(n)} found{configured === '' ? ' in the default folder' : ''}
    </p>
  );
}

// The validation and the account-folder list of the effective folder. Each
// change numbers its requests; a reply to an older change is dropped.
function useFolderFacts(effective: string, claimedToons: number, maxClaimed: number | null | undefined) {
  const { engine } = useAppStore();
  const [validation, setValidation] = useState<DirectoryValidation | null>(null);
  const [folders, setFolders] = useState<LocalToonFolder[]>([]);
  const [loading, setLoading] = useState(false);
  const seq = useRef(0);
  useEffect(() => {
    const n = ++seq.current;
    const current = () => n === seq.current;
    if (effective === '') {
      setValidation(null);
      setFolders([]);
      setLoading(false);
      return;
    }
    setLoading(true);
    engine.client.validateDirectory(effective).then(
      (v) => current() && setValidation(v ?? null),
      () => current() && setValidation(null),
    );
    engine.client.listLocalToonFolders(effective).then(
      (list) => {
        if (!current()) return;
        const next = Array.isArray(list) ? list : [];
        setFolders((prev) => (sameFolders(prev, next) ? prev : next));
        setLoading(false);
      },
      () => {
        if (!current()) return;
        setFolders((prev) => (prev.length === 0 ? prev : []));
        setLoading(false);
      },
    );
  }, [engine, effective, claimedToons, maxClaimed]);
  useEffect(
    () => () => {
      seq.current += 1;
    },
    [],
  );
  return { validation, folders, loading };
}

function FolderSection({ config, defaultDir, hash }: { config: SettingsRecord; defaultDir: string; hash: string }) {
  const { state, engine, updateConfig, startScan, toast } = useAppStore();
  const configured = (config.replay_directory ?? '').trim();
  const effective = configured || defaultDir;
  const account = state.account;
  const facts = useFolderFacts(effective, account?.claimedToons?.length ?? 0, account?.maxClaimedToons);
  const invalid = facts.validation !== null && !facts.validation.ok;
  const valid = facts.validation?.ok === true;
  const scanning = state.scan !== null;
  const folderCount = facts.folders.length;

  // Led here by "#account-folders": bring that section's head (its slot
  // counter) to the top of the view, where its Save row, which sticks to the
  // bottom of the view, is seen with it; again whenever its number of folders
  // changes. Gliding there is motion the user may have asked to be spared.
  useEffect(() => {
    if (hash !== '#account-folders') return;
    const section = document.getElementById('account-folders');
    if (section && typeof section.scrollIntoView === 'function')
      section.scrollIntoView({ behavior: prefersReducedMotion() ? 'auto' : 'smooth', block: 'start' });
  }, [hash, folderCount]);

  const browse = async () => {
    let chosen: string | null;
    try {
      chosen = await engine.bridge.pickFolder({ title: FOLDER_PICKER_TITLE, startFolder: valid ? effective : null });
    } catch (e) {
      toast('error', `Could not open folder picker: ${errorText(e)}`);
      return;
    }
    if (chosen === null || chosen === undefined) return;
    const trimmed = chosen.trim();
    await updateConfig({ replay_directory: trimmed === '' ? null : trimmed });
  };

  const openFolder = () =>
    engine.client.openReplayFolder().catch((e) => toast('error', `Could not open replay folder: ${errorText(e)}`));

  return (
    <>
      <section className="card settings-section" aria-labelledby="settings-folder">
        <h2 id="settings-folder">Replay Folder</h2>
        <p className="muted">Folder watched for new .StormReplay files (subfolders included). Use Browse… to choose a folder or reset to the default.</p>
        {IS_LINUX && (
          <p className="muted hint">
            On Linux, replays are typically stored inside your Wine or Proton prefix rather than your home folder. Standard prefixes are checked
            automatically; for custom locations, you can select your Wine/Proton prefix root, a Steam <code>compatdata/&lt;appid&gt;</code> folder, or
            the <code>Accounts</code> folder directly (press <kbd>Ctrl+H</kbd> in the folder picker to show hidden directories like <code>.wine</code> or{' '}
            <code>.local</code>).
          </p>
        )}
        <div className="folder-field">
          <input
            type="text"
            readOnly
            aria-label="Replay folder"
            value={configured || defaultDir}
            placeholder={defaultDir || (IS_LINUX ? LINUX_PLACEHOLDER : WINDOWS_PLACEHOLDER)}
            onClick={browse}
          />
          <button type="button" className="button" onClick={browse}>
            <FolderOpen size={14} aria-hidden="true" /> Browse…
          </button>
        </div>
        {validationLine(facts.validation, configured)}
        {valid && facts.validation?.resolved_path && (
          <p className="muted">
            Resolved Accounts folder: <code>{facts.validation.resolved_path}</code>
          </p>
        )}
        <div className="actions">
          <button type="button" className="button" disabled={configured === ''} onClick={() => updateConfig({ replay_directory: null })}>
            Use default folder
          </button>
          <button type="button" className="button" disabled={invalid} onClick={openFolder}>
            Open folder
          </button>
          <button type="button" className="button" disabled={scanning || invalid} onClick={() => startScan(null)}>
            {scanning ? 'Scanning…' : 'Scan saved folder now'}
          </button>
        </div>
      </section>
      <AccountFolders
        folders={facts.folders}
        loading={facts.loading}
        config={config}
        account={account}
        watcherLimit={state.watcher.toon_limit_exceeded}
        limit={folderLimit(account, state.watcher.toon_limit_exceeded)}
      />
    </>
  );
}

function UpdateRow({ version }: { version: string }) {
  const { state, engine, toast, checkForUpdates, postponeUpdate, installUpdateNow } = useAppStore();
  const phase = state.update;
  // Drawn again when the postponement ends, which changes the line.
  useIsFuture(postponementEnd(phase, state.updatePostponedUntil));
  const busy = phase.status === 'checking' || phase.status === 'downloading';
  return (
    <div className="switch-row">
      <div className="switch-text">
        <span className="row-title">{IS_LINUX ? 'Updates' : 'Automatic updates'}</span>
        <p className="muted">{updateLine(phase, version, state.updatePostponedUntil)}</p>
      </div>
      <div className="actions">
        {phase.status === 'available' && (
          <button
            type="button"
            className="button button-primary"
            onClick={() => openExternal(phase.url, engine.bridge).catch((e) => toast('error', `Could not open download page: ${errorText(e)}`))}
          >
            Download update
          </button>
        )}
        {phase.status === 'ready' && (
          <>
            <button type="button" className="button" onClick={() => postponeUpdate(24)}>
              Postpone 24 h
            </button>
            <button type="button" className="button button-primary" onClick={() => installUpdateNow()}>
              Install &amp; restart now
            </button>
          </>
        )}
        <button type="button" className="button" disabled={busy} onClick={() => checkForUpdates()}>
          {phase.status === 'checking' ? 'Checking…' : 'Check for updates'}
        </button>
      </div>
    </div>
  );
}

export function Settings({ version }: { version: string }) {
  const { state, engine, updateConfig, refreshUpdateStatus, clearHistory, toast } = useAppStore();
  const [defaultDir, setDefaultDir] = useState('');
  const [clearOpen, setClearOpen] = useState(false);
  const location = useLocation();
  const config = state.config;

  useEffect(() => {
    let alive = true;
    engine.client.getDefaultReplayDirectory().then(
      (d) => alive && typeof d === 'string' && setDefaultDir(d),
      () => {},
    );
    void refreshUpdateStatus();
    return () => {
      alive = false;
    };
  }, [engine, refreshUpdateStatus]);

  if (!config) {
    return (
      <section className="screen-body settings">
        <h1>Settings</h1>
        <p className="muted">Configure where replays come from and how the uploader behaves. Changes save automatically.</p>
        <p>{state.configError ? `Could not load settings: ${state.configError}` : 'Loading settings…'}</p>
      </section>
    );
  }

  const dry = state.watcher.dry_run;
  const total = formatNumber(state.stats.total);
  return (
    <section className="screen-body settings">
      <h1>Settings</h1>
      <p className="muted">Configure where replays come from and how the uploader behaves. Changes save automatically.</p>

      <AccountSection limit={folderLimit(state.account, state.watcher.toon_limit_exceeded)} />
      <FolderSection config={config} defaultDir={defaultDir} hash={location.hash} />

      <section className="card settings-section" aria-labelledby="settings-destination">
        <h2 id="settings-destination">Upload Destination</h2>
        <div className="account-line">
          <strong>{dry ? 'Local Mock Server (Dry Run)' : 'TARVEX'}</strong>
          <span className={dry ? 'badge badge-warn' : 'badge badge-ok'}>{dry ? 'Dry Run (Local Only)' : 'Always on'}</span>
        </div>
        <p className="muted">
          {dry
            ? `Replays are validated against the built-in mock server and recorded in a fresh in-memory ledger. Nothing is uploaded to ${SERVICE_DOMAIN}`
            : `Storm League, Quick Match and ARAM replays from supported patches are uploaded to ${SERVICE_DOMAIN}`}
        </p>
      </section>

      <section className="card settings-section" aria-labelledby="settings-application">
        <h2 id="settings-application">Application</h2>
        {!IS_LINUX && (
          <Switch
            label="Run in background when closed"
            description="Keep the uploader running in the system tray when you close the window."
            checked={config.run_in_background}
            onChange={(on) => updateConfig({ run_in_background: on })}
          />
        )}
        <Switch
          label="Launch on startup"
          description="Start the uploader automatically when you sign in."
          checked={config.launch_on_startup}
          onChange={(on) => updateConfig({ launch_on_startup: on })}
        />
        <Switch
          label="Desktop notifications"
          description="Show a notification when replays are uploaded."
          checked={config.desktop_notifications}
          onChange={(on) => updateConfig({ desktop_notifications: on })}
        />
        <Switch
          label="Enable Live Lobby Scout"
          description={
            IS_LINUX
              ? `Watch your Wine/Proton prefix AppData/Local/Temp for replay.server.battlelobby and send the 10 lobby BattleTags to ${SERVICE_DOMAIN} when a match starts.`
              : `Watch %TEMP%\\Heroes of the Storm for replay.server.battlelobby and send the 10 lobby BattleTags to ${SERVICE_DOMAIN} when a match starts.`
          }
          checked={config.lobby_scout_enabled}
          onChange={(on) => updateConfig({ lobby_scout_enabled: on, lobby_scout_notice_dismissed: true })}
        />
        <Switch
          label="Auto-switch to Live Scout when a match starts"
          description="Automatically open the Live Lobby Scout tab as soon as Heroes of the Storm enters a loading screen."
          checked={config.auto_open_lobby_scout}
          disabled={!config.lobby_scout_enabled}
          onChange={(on) => updateConfig({ auto_open_lobby_scout: on })}
        />
        <UpdateRow version={version} />
      </section>

      <section className="card settings-section" aria-labelledby="settings-data">
        <h2 id="settings-data">Data</h2>
        <div className="switch-row">
          <div className="switch-text">
            <span className="row-title">Clear upload history</span>
            <p className="muted">
              Forget every processed replay ({total} in history), then rescan your replay folder to rebuild it. Replays already on TARVEX are recognised as
              duplicates and not uploaded again.
            </p>
          </div>
          <button type="button" className="button button-danger" onClick={() => setClearOpen(true)}>
            <Trash2 size={14} aria-hidden="true" /> Clear history…
          </button>
        </div>
      </section>

      <section className="card settings-section" aria-labelledby="settings-diagnostics">
        <h2 id="settings-diagnostics">Diagnostics &amp; Support</h2>
        <div className="switch-row">
          <div className="switch-text">
            <span className="row-title">Application logs</span>
            <p className="muted">Open the folder containing rotating uploader log files for troubleshooting or bug reports.</p>
          </div>
          <button
            type="button"
            className="button"
            onClick={() => engine.client.openLogsFolder().catch((e) => toast('error', `Could not open logs folder: ${errorText(e)}`))}
          >
            Open logs folder
          </button>
        </div>
        <div className="switch-row">
          <div className="switch-text">
            <span className="row-title">Report an issue</span>
            <p className="muted">Found a bug or upload issue? Share it in the TARVEX Discord and attach your latest log file if relevant.</p>
          </div>
          <button
            type="button"
            className="button"
            onClick={() => openExternal(COMMUNITY_INVITE_URL, engine.bridge).catch((e) => toast('error', `Could not open TARVEX Discord: ${errorText(e)}`))}
          >
            TARVEX Discord
          </button>
        </div>
      </section>

      {clearOpen && (
        <Modal
          title="Clear upload history?"
          icon={<Trash2 size={16} aria-hidden="true" />}
          onClose={() => setClearOpen(false)}
          footer={
            <>
              <button type="button" className="button" onClick={() => setClearOpen(false)}>
                Cancel
              </button>
              <button
                type="button"
                className="button button-danger"
                onClick={() => {
                  setClearOpen(false);
                  void clearHistory();
                }}
              >
                Clear history
              </button>
            </>
          }
        >
          <p>
            This removes all {total} history entries and the duplicate cache from this computer, then rescans your replay folder. Nothing is deleted from
            TARVEX or from your replay folder.
          </p>
        </Modal>
      )}
    </section>
  );
}
