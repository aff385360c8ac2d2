// The account-folder selection: which local game accounts this uploader
// uploads for, within the service's per-uploader limit.

import { useEffect, useMemo, useState } from 'react';
import { Folders, LoaderCircle, TriangleAlert } from 'lucide-react';
import type { AccountStatus, LocalToonFolder, OwnerToonLimit, Settings } from '../../api/types';
import { plural } from '../../lib/format';
import { canResetToAuto, claimedSet, folderAge, initialTicks, isTicked, proposeSelection, selectionSummary, toggleTick } from '../../lib/folders';
import { regionCode } from '../../lib/labels';
import { useAppStore } from '../../store/store';

function withoutSelection(s: Settings): Settings {
  const { selected_owner_toons: _dropped, ...rest } = s;
  return rest as Settings;
}

function otherDeviceList(toons: { handle: string; region?: number | null; battletag?: string | null }[]): string {
  const named = toons.slice(0, 4).map((t) => {
    if (!t.battletag) return t.handle;
    return typeof t.region === 'number' ? `${t.battletag} (${regionCode(t.region)})` : t.battletag;
  });
  return named.join(', ') + (toons.length > 4 ? ', …' : '');
}

export function AccountFolders({
  folders,
  loading,
  config,
  account,
  watcherLimit,
  limit,
}: {
  folders: LocalToonFolder[];
  loading: boolean;
  config: Settings;
  account: AccountStatus | null;
  watcherLimit: OwnerToonLimit | null | undefined;
  limit: number;
}) {
  const { updateConfig, toast } = useAppStore();
  const saved = Array.isArray(config.selected_owner_toons) ? config.selected_owner_toons : null;
  const claimedToons = account?.claimedToons ?? [];
  const claimed = useMemo(() => claimedSet(claimedToons), [claimedToons]);
  const savedKey = saved ? JSON.stringify(saved) : null;
  const claimedKey = [...claimed].sort().join(',');

  const [ticks, setTicks] = useState<string[]>(() => initialTicks(folders, saved, claimed, limit));
  const [unsaved, setUnsaved] = useState(false);
  const [saving, setSaving] = useState(false);

  // A new folder list, saved selection, claim list or limit starts over from
  // what is saved (or proposed); the folder list is kept by content, so a
  // refetch that changed nothing keeps the user's ticks.
  useEffect(() => {
    setTicks(initialTicks(folders, saved, claimed, limit));
    setUnsaved(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [folders, savedKey, claimedKey, limit]);

  const summary = selectionSummary(folders, ticks, claimedToons, limit);
  const n = summary.selected.length;
  const showReset = saved !== null && folders.length > 0 && canResetToAuto(folders, claimed, limit);

  const toggle = (handle: string) => {
    setTicks((t) => toggleTick(t, handle));
    setUnsaved(true);
  };

  const autoSelect = () => {
    setTicks(proposeSelection(folders, claimed, limit));
    setUnsaved(true);
  };

  const save = async () => {
    if (summary.exceeds || saving) return;
    const selected = summary.selected;
    setSaving(true);
    const ok = await updateConfig({ selected_owner_toons: selected });
    setSaving(false);
    if (!ok) return;
    setUnsaved(false);
    toast('success', `Saved ${selected.length} HotS account folder${plural(selected.length)} — scanning selected folders.`);
  };

  const reset = async () => {
    setSaving(true);
    const ok = await updateConfig(withoutSelection);
    setSaving(false);
    if (!ok) return;
    setUnsaved(false);
    toast('success', 'Reset to automatic mode (all local account folders).');
  };

  const over = summary.projectedTotal - limit;
  return (
    <fieldset id="account-folders" className="card account-folders">
      <legend>
        <Folders size={15} aria-hidden="true" /> HotS Account Folders
      </legend>
      <div className="folder-head">
        <span className="badge">
          Uploader slots: {summary.projectedTotal} / {limit}
        </span>
        <span className="badge">{saved !== null ? `Custom allowlist (${saved.length} saved)` : 'Auto mode'}</span>
        {folders.length > 0 && (
          <span className="actions folder-actions">
            {showReset && (
              <button type="button" className="button button-small" disabled={saving} onClick={reset}>
                Reset to Auto
              </button>
            )}
            {folders.length > 1 && (
              <button type="button" className="button button-small" disabled={saving} onClick={autoSelect}>
                {folders.length > limit ? `Auto-select top ${limit}` : 'Select all'}
              </button>
            )}
          </span>
        )}
      </div>
      <p className="muted">
        TARVEX allows up to {limit} distinct HotS account/region folders per uploader (each region — NA, EU, KR, CN — counts separately). If this PC has
        extra alt or shared-account folders, choose which ones to watch and upload below.
      </p>
      {watcherLimit && (
        <p className="alert alert-warn" role="alert">
          <TriangleAlert size={15} aria-hidden="true" />
          <span>
            <strong>Action needed:</strong> {watcherLimit.localCount} local HotS account folders were found (limit {limit}). New folders are paused until
            you confirm your selection and click Save Folder Selection.
          </span>
        </p>
      )}
      {summary.exceeds && (
        <p className="alert alert-error" role="alert">
          <span>
            <strong>Selection exceeds limit:</strong> Checking {summary.newlySelected.length} new folder{plural(summary.newlySelected.length)} brings this
            uploader to {summary.projectedTotal} / {limit} accounts. Uncheck {over} new folder{plural(over)} to save.
          </span>
        </p>
      )}
      {folders.length === 0 ? (
        loading ? (
          <p className="muted">
            <LoaderCircle size={14} className="spin" aria-hidden="true" /> Scanning local HotS account folders…
          </p>
        ) : (
          <p className="muted">No individual &lt;region&gt;-Hero-… replay folders detected yet in this directory.</p>
        )
      ) : (
        <ul className="folder-list">
          {folders.map((f) => {
            const label = f.battletag || f.playerName || f.toonHandle;
            const id = `acct-folder-${f.toonHandle}`;
            return (
              <li key={f.toonHandle} className="folder-row">
                <input id={id} type="checkbox" checked={isTicked(ticks, f.toonHandle)} disabled={saving} onChange={() => toggle(f.toonHandle)} />
                <label htmlFor={id}>
                  <span className="folder-label">{label}</span> <span className="badge">{regionCode(f.region)}</span>
                  {f.claimedOnServer && <span className="badge badge-ok">Uploaded</span>}
                  <span className="folder-line muted">
                    {f.replayCount} replay{plural(f.replayCount)} • {folderAge(f.latestReplayMs)}
                    {label !== f.toonHandle && ` • ${f.toonHandle}`}
                  </span>
                </label>
              </li>
            );
          })}
        </ul>
      )}
      {summary.otherDevice.length > 0 && (
        <p className="muted">
          +{summary.otherDevice.length} additional account folder{plural(summary.otherDevice.length)} uploaded from another device or browser (
          {otherDeviceList(summary.otherDevice)}) also count toward your {limit}-account limit.
        </p>
      )}
      {(unsaved || watcherLimit) && (
        <div className="folder-save">
          <span className="muted">
            {unsaved
              ? 'Unsaved folder selection — saving applies an explicit allowlist and scans newly included folders.'
              : `Pre-selected ${n} folder${plural(n)} within your limit.`}
          </span>
          <button type="button" className="button button-primary" disabled={saving || summary.exceeds} onClick={save}>
            Save Folder Selection ({n})
          </button>
        </div>
      )}
    </fieldset>
  );
}
