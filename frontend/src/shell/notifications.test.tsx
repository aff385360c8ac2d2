import { act, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeBridge } from '../../test/fakeBridge';
import { result, scanSummary } from '../../test/fixtures';
import { scanNote, uploadNote, useDesktopNotifications } from './notifications';

function Notifier({ bridge, enabled, toast }: { bridge: ReturnType<typeof createFakeBridge>; enabled: boolean; toast: (k: string, t: string) => void }) {
  useDesktopNotifications(bridge, enabled, toast);
  return null;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

async function mount(enabled = true, permission = true) {
  const bridge = createFakeBridge({ permission });
  const toast = vi.fn();
  const view = render(<Notifier bridge={bridge} enabled={enabled} toast={toast} />);
  await act(() => vi.advanceTimersByTimeAsync(0));
  return { bridge, toast, view };
}

describe('upload notifications', () => {
  it('tells three uploads less than a second apart in one note, and a later one in its own', async () => {
    const { bridge } = await mount();
    for (const id of ['a', 'b', 'c']) {
      act(() => bridge.fire('upload-success', result({ id })));
      await act(() => vi.advanceTimersByTimeAsync(600));
    }
    // Each success restarts the wait: 1,000 ms after the third.
    expect(bridge.notes).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(400));
    expect(bridge.notes).toEqual([{ title: 'Replays Uploaded', body: 'Successfully uploaded 3 replays.' }]);
    await act(() => vi.advanceTimersByTimeAsync(500));
    act(() => bridge.fire('upload-success', result({ id: 'd', map_name: 'Braxis Holdout', game_result: null })));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(bridge.notes[1]).toEqual({ title: 'Replay Uploaded', body: 'Braxis Holdout (Cursed Hollow (12).StormReplay)' });
  });

  it.each([
    ['a batch upload', result({ batch_mode: true })],
    ['a duplicate', result({ tarvex_status: { type: 'Duplicate' } })],
    ['a rejected upload', result({ tarvex_status: { type: 'Rejected', message: 'no' } })],
  ])('says nothing for %s', async (_n, r) => {
    const { bridge } = await mount();
    act(() => bridge.fire('upload-success', r));
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(bridge.notes).toEqual([]);
  });

  it('with the setting off shows nothing and asks for no permission', async () => {
    const { bridge } = await mount(false);
    act(() => bridge.fire('upload-success', result()));
    act(() => bridge.fire('scan-complete', scanSummary({ uploaded: 3 })));
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(bridge.notes).toEqual([]);
    expect(bridge.permissionRequests).toBe(0);
    expect(bridge.listenerCount()).toBe(0);
  });

  it('asks for permission and says so when the system blocks notifications', async () => {
    const { bridge, toast } = await mount(true, false);
    expect(bridge.permissionRequests).toBe(1);
    expect(toast).toHaveBeenCalledWith('info', 'Desktop notifications are blocked by the system.');
  });

  it('drops a pending batch on unmount', async () => {
    const { bridge, view } = await mount();
    act(() => bridge.fire('upload-success', result()));
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(bridge.notes).toEqual([]);
  });
});

describe('note texts', () => {
  it.each([
    ['map and result', [result()], 'Replay Uploaded', 'Cursed Hollow • Storm League (Cursed Hollow (12).StormReplay)'],
    ['neither', [result({ map_name: null, game_result: null })], 'Replay Uploaded', 'Successfully uploaded: Cursed Hollow (12).StormReplay'],
    ['several', [result(), result({ id: '2' })], 'Replays Uploaded', 'Successfully uploaded 2 replays.'],
  ])('upload: %s', (_n, batch, title, body) => expect(uploadNote(batch)).toEqual({ title, body }));

  it.each([
    ['quota, one deferred, none uploaded', scanSummary({ quota_reached: true, quota_deferred: 1 }), 'Daily Upload Quota Reached', '1 replay deferred until UTC midnight.'],
    ['quota with uploads', scanSummary({ quota_reached: true, uploaded: 1, quota_deferred: 4 }), 'Daily Upload Quota Reached', 'Uploaded 1 replay; 4 remaining will upload automatically after UTC midnight.'],
    ['uploads and one duplicate', scanSummary({ uploaded: 2, duplicates: 1 }), 'Scan Complete', 'Successfully uploaded 2 replays (1 duplicate skipped).'],
    ['one upload, many duplicates', scanSummary({ uploaded: 1, duplicates: 5 }), 'Scan Complete', 'Successfully uploaded 1 replay (5 duplicates skipped).'],
  ])('scan: %s', (_n, s, title, body) => expect(scanNote(s)).toEqual({ title, body }));

  it('a scan that uploaded nothing is not told', () => expect(scanNote(scanSummary({ duplicates: 4 }))).toBeNull());
});
