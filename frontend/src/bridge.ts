// The page's link to the back end: named commands with JSON arguments and
// results, and named events. The desktop shell installs `window.__TARVEX__`
// before any page script runs.

export type EventMessage<T = unknown> = { event: string; payload: T };
export type Unlisten = () => void;

export interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, callback: (message: EventMessage) => void): Unlisten;
}

declare global {
  interface Window {
    __TARVEX__?: Bridge;
  }
}

export const NO_SHELL_TEXT = 'not running inside the desktop application';

const missingShell: Bridge = {
  invoke: () => Promise.reject(new Error(NO_SHELL_TEXT)),
  listen: () => () => {},
};

export function currentBridge(): Bridge {
  return (typeof window !== 'undefined' && window.__TARVEX__) || missingShell;
}

// A command's failure is always a human-readable text, whatever form the
// rejection took on its way through the webview.
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === 'object' && 'message' in reason) return String((reason as { message: unknown }).message);
  return String(reason);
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
