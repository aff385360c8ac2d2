import { describe, expect, it } from 'vitest';
import { Bridge, EventMessage, NO_SHELL_TEXT, currentBridge, errorText, invoke, listen } from './bridge';

function fakeBridge(answer: (cmd: string, args: unknown) => Promise<unknown>) {
  const calls: Array<{ cmd: string; args: unknown }> = [];
  const subscribers: Array<{ name: string; cb: (m: EventMessage) => void }> = [];
  const bridge: Bridge = {
    invoke: (cmd, args) => {
      calls.push({ cmd, args });
      return answer(cmd, args);
    },
    listen: (name, cb) => {
      const entry = { name, cb };
      subscribers.push(entry);
      return () => subscribers.splice(subscribers.indexOf(entry), 1);
    },
  };
  const fire = (name: string, payload: unknown) =>
    subscribers.filter((s) => s.name === name).forEach((s) => s.cb({ event: name, payload }));
  return { bridge, calls, fire };
}

describe('invoke', () => {
  it('sends an empty argument object by default and returns the reply', async () => {
    const { bridge, calls } = fakeBridge(async () => ({ ok: 1 }));
    await expect(invoke('get_config', undefined, bridge)).resolves.toEqual({ ok: 1 });
    expect(calls).toEqual([{ cmd: 'get_config', args: {} }]);
  });

  it.each([
    ['a plain text', 'Directory does not exist', 'Directory does not exist'],
    ['an Error', new Error('No active lobby to retry'), 'No active lobby to retry'],
    ['an object with a message', { message: 'Command x not found' }, 'Command x not found'],
  ])('turns a rejection given as %s into its text', async (_kind, reason, text) => {
    const { bridge } = fakeBridge(() => Promise.reject(reason));
    await expect(invoke('x', {}, bridge)).rejects.toBe(text);
  });

  it('fails with a clear text outside the desktop application', async () => {
    await expect(invoke('get_config', {}, currentBridge())).rejects.toBe(NO_SHELL_TEXT);
    expect(errorText(42)).toBe('42');
  });
});

describe('listen', () => {
  it('hands over payloads in order and stops after unlisten', () => {
    const { bridge, fire } = fakeBridge(async () => null);
    const seen: unknown[] = [];
    const unlisten = listen<number>('tick', (p) => seen.push(p), bridge);
    fire('tick', 1);
    fire('other', 99);
    fire('tick', 2);
    unlisten();
    fire('tick', 3);
    expect(seen).toEqual([1, 2]);
  });
});
