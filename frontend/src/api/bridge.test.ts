import { describe, expect, it } from 'vitest';
import { createFakeBridge } from '../../test/fakeBridge';
import { NO_SHELL_TEXT, currentBridge, errorText, invoke, isWebUrl, listen, openExternal } from './bridge';

describe('invoke', () => {
  it('sends an empty argument object by default and returns the reply', async () => {
    const fake = createFakeBridge({ answers: { get_config: { ok: 1 } } });
    await expect(invoke('get_config', undefined, fake)).resolves.toEqual({ ok: 1 });
    expect(fake.calls.map((c) => [c.cmd, c.args])).toEqual([['get_config', {}]]);
  });

  it.each([
    ['a plain text', 'Directory does not exist', 'Directory does not exist'],
    ['an Error', new Error('No active lobby to retry'), 'No active lobby to retry'],
    ['an object with a message', { message: 'Command x not found' }, 'Command x not found'],
    ['anything else, as JSON', { code: 7 }, '{"code":7}'],
    ['a number', 42, '42'],
  ])('turns a rejection given as %s into its text', async (_kind, reason, text) => {
    const fake = createFakeBridge({ answers: { x: () => Promise.reject(reason) } });
    await expect(invoke('x', {}, fake)).rejects.toBe(text);
    expect(errorText(reason)).toBe(text);
  });

  it('fails with a clear text outside the desktop application', async () => {
    await expect(invoke('get_config', {}, currentBridge())).rejects.toBe(NO_SHELL_TEXT);
  });
});

describe('listen', () => {
  it('hands over payloads in order and stops after unlisten', () => {
    const fake = createFakeBridge();
    const seen: unknown[] = [];
    const unlisten = listen<number>('tick', (p) => seen.push(p), fake);
    fake.fire('tick', 1);
    fake.fire('other', 99);
    fake.fire('tick', 2);
    unlisten();
    fake.fire('tick', 3);
    expect(seen).toEqual([1, 2]);
  });
});

describe('opening addresses from outside', () => {
  it.each([
    ['https://www.tarvex.example/pair?c=1', true],
    ['http://127.0.0.1:8080/x', true],
    ['javascript:alert(1)', false],
    ['file:///etc/passwd', false],
    ['tarvex://localhost/settings', false],
    ['data:text/html,<b>x</b>', false],
    ['//evil.example/x', false],
    ['https://', false],
    ['', false],
  ])('%s is a web link: %s', async (url, web) => {
    expect(isWebUrl(url)).toBe(web);
    const fake = createFakeBridge();
    const opened = openExternal(url, fake);
    if (web) await expect(opened).resolves.toBeUndefined();
    else await expect(opened).rejects.toMatch(/only web links/);
    expect(fake.opened).toEqual(web ? [url] : []);
  });

  it('refuses what is not a text at all', async () => {
    expect(isWebUrl(undefined)).toBe(false);
    expect(isWebUrl({ toString: () => 'https://x.example' })).toBe(false);
  });
});
