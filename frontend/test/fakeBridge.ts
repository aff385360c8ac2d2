// One fake desktop shell for the unit tests and the browser tests. Commands
// either answer at once from `answers` or stay pending until the test
// settles them, in any order; events are fired by the test. The shell's own
// services (opener, pickers, notifications) record what they were asked.
// No test-runner imports: the browser tests bundle this file as it is.

import type { Bridge, EventMessage, PickFilesOptions, PickFolderOptions } from '../src/api/bridge';

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  settled: boolean;
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

// An answer: a value, or a function of the arguments whose result (or throw) is the reply.
export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeOptions {
  answers?: Record<string, Answer>;
  // Commands not in `answers`: left pending (the default) or rejected as unknown, as the shell does.
  unknown?: 'pending' | 'reject';
  version?: string;
  permission?: boolean;
  pickedFiles?: string[] | (() => Promise<string[]>);
  pickedFolder?: string | null;
}

export interface FakeBridge extends Bridge {
  calls: Call[];
  opened: string[];
  notes: Array<{ title: string; body: string }>;
  filePicks: PickFilesOptions[];
  folderPicks: PickFolderOptions[];
  permissionRequests: number;
  options: FakeOptions;
  fire(name: string, payload?: unknown): void;
  listenerCount(name?: string): number;
  pending(cmd?: string): Call[];
  // Settles the oldest pending call of that command (or the one at `index` among them).
  resolve(cmd: string, value: unknown, index?: number): void;
  reject(cmd: string, reason: unknown, index?: number): void;
  count(cmd: string): number;
}

const isFunction = (a: unknown): a is (args: Record<string, unknown>) => unknown => typeof a === 'function';

export function createFakeBridge(options: FakeOptions = {}): FakeBridge {
  const listeners = new Map<string, Set<(m: EventMessage) => void>>();
  const calls: Call[] = [];

  const pendingOf = (cmd?: string) => calls.filter((c) => !c.settled && (cmd === undefined || c.cmd === cmd));
  const pick = (cmd: string, index = 0) => {
    const call = pendingOf(cmd)[index];
    if (!call) throw new Error(`no pending call of ${cmd} at ${index}`);
    return call;
  };

  const fake: FakeBridge = {
    calls,
    opened: [],
    notes: [],
    filePicks: [],
    folderPicks: [],
    permissionRequests: 0,
    options,

    invoke(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        const call: Call = {
          cmd,
          args,
          settled: false,
          resolve: (v) => {
            call.settled = true;
            resolve(v);
          },
          reject: (r) => {
            call.settled = true;
            reject(r);
          },
        };
        calls.push(call);
        const answers = fake.options.answers ?? {};
        if (Object.hasOwn(answers, cmd)) {
          const a = answers[cmd];
          try {
            const value = isFunction(a) ? a(args) : a;
            Promise.resolve(value).then(call.resolve, call.reject);
          } catch (e) {
            call.reject(e);
          }
        } else if (fake.options.unknown === 'reject') {
          call.reject(`Command ${cmd} not found`);
        }
      });
    },

    listen(name, callback) {
      let set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
      }
      const s = set;
      const entry = (m: EventMessage) => callback(m);
      s.add(entry);
      return () => {
        s.delete(entry);
      };
    },

    async openUrl(url) {
      // The real shell's rule: web links only.
      if (!/^https?:\/\//.test(url)) throw `Refusing to open ${url}: only web links can be opened`;
      fake.opened.push(url);
    },
    async appVersion() {
      if (fake.options.version === undefined) throw 'no version';
      return fake.options.version;
    },
    async pickFiles(o) {
      fake.filePicks.push(o);
      const p = fake.options.pickedFiles;
      return typeof p === 'function' ? p() : (p ?? []);
    },
    async pickFolder(o) {
      fake.folderPicks.push(o);
      return fake.options.pickedFolder ?? null;
    },
    async notificationPermission() {
      return fake.options.permission ?? true;
    },
    async requestNotificationPermission() {
      fake.permissionRequests += 1;
      return fake.options.permission ?? true;
    },
    async notify(title, body) {
      fake.notes.push({ title, body });
    },

    fire(name, payload = null) {
      for (const cb of Array.from(listeners.get(name) ?? [])) cb({ event: name, payload });
    },
    listenerCount(name) {
      if (name !== undefined) return listeners.get(name)?.size ?? 0;
      let n = 0;
      for (const s of listeners.values()) n += s.size;
      return n;
    },
    pending: pendingOf,
    resolve(cmd, value, index) {
      pick(cmd, index).resolve(value);
    },
    reject(cmd, reason, index) {
      pick(cmd, index).reject(reason);
    },
    count(cmd) {
      return calls.filter((c) => c.cmd === cmd).length;
    },
  };
  return fake;
}
