// The page's link to the back end and to the desktop: named commands with
// JSON arguments and results, named events, and the few desktop services the
// shell offers the page itself (opener, version, pickers, notifications).
// The desktop shell installs `window.__TARVEX__` before any page script runs.

export type EventMessage<T = unknown> = { event: string; payload: T };
export type Unlisten = () => void;

export interface PickerFilter {
  name: string;
  // Without the dot, e.g. "StormReplay"; the shell adds the case variants.
  extensions: string[];
}

export interface PickFilesOptions {
  title: string;
  filters?: PickerFilter[];
  multiple?: boolean;
  startFolder?: string | null;
}

export interface PickFolderOptions {
  title: string;
  startFolder?: string | null;
}

export interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, callback: (message: EventMessage) => void): Unlisten;
  // Hands a web address to the desktop's handler; anything but http and
  // https is refused by the shell.
  openUrl(url: string): Promise<void>;
  appVersion(): Promise<string>;
  // The chosen paths; empty when the user cancelled.
  pickFiles(options: PickFilesOptions): Promise<string[]>;
  // The chosen folder; null when the user cancelled.
  pickFolder(options: PickFolderOptions): Promise<string | null>;
  notificationPermission(): Promise<boolean>;
  requestNotificationPermission(): Promise<boolean>;
  notify(title: string, body: string): Promise<void>;
}

// Events the shell itself raises for files dragged over the window.
export const DRAG_ENTER = 'shell:drag-enter';
export const DRAG_OVER = 'shell:drag-over';
export const DRAG_LEAVE = 'shell:drag-leave';
export const DROP = 'shell:drop';
export type DropPayload = { paths: string[] };

declare global {
  interface Window {
    __TARVEX__?: Bridge;
  }
}

export const NO_SHELL_TEXT = 'not running inside the desktop application';

const refuse = () => Promise.reject(new Error(NO_SHELL_TEXT));

const missingShell: Bridge = {
  invoke: refuse,
  listen: () => () => {},
  openUrl: refuse,
  appVersion: refuse,
  pickFiles: refuse,
  pickFolder: refuse,
  notificationPermission: refuse,
  requestNotificationPermission: refuse,
  notify: refuse,
};

export function currentBridge(): Bridge {
  return (typeof window !== 'undefined' && window.__TARVEX__) || missingShell;
}

// A command's failure is shown as one human-readable text: a text rejection
// unchanged, an exception by its message, anything else as its JSON.
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === 'object' && 'message' in reason) return String((reason as { message: unknown }).message);
  try {
    const json = JSON.stringify(reason);
    return json === undefined ? String(reason) : json;
  } catch {
    return String(reason);
  }
}

export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}, bridge: Bridge = currentBridge()): Promise<T> {
  try {
    return (await bridge.invoke(cmd, args)) as T;
  } catch (reason) {
    throw errorText(reason);
  }
}

export function listen<T>(name: string, callback: (payload: T) => void, bridge: Bridge = currentBridge()): Unlisten {
  return bridge.listen(name, (message) => callback(message.payload as T));
}

// Only web links leave the program; a service-supplied address of any other
// scheme is refused here before the shell (which refuses it too) is asked.
export function isWebUrl(url: unknown): url is string {
  if (typeof url !== 'string') return false;
  try {
    const parsed = new URL(url);
    return (parsed.protocol === 'https:' || parsed.protocol === 'http:') && parsed.hostname !== '';
  } catch {
    return false;
  }
}

export async function openExternal(url: unknown, bridge: Bridge = currentBridge()): Promise<void> {
  if (!isWebUrl(url)) throw `Refusing to open ${String(url)}: only web links can be opened`;
  try {
    await bridge.openUrl(url);
  } catch (reason) {
    throw errorText(reason);
  }
}
