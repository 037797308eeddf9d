// The command bridge. The Qt shell installs `__CORVEL_INTERNALS__` before any page
// script runs; everything here is a thin typed layer over it.

export interface CorvelInternals {
  invoke(cmd: string, args?: object): Promise<unknown>
  transformCallback(fn: (payload: unknown) => void, once?: boolean): number
  unregisterCallback(id: number): void
  metadata: {
    currentWindow: { label: string }
    /** Service addresses and keys of the deployment, text values. */
    deployment?: Record<string, unknown>
    /** What the system under the shell offers (see lib/platform's systemFacts). */
    system?: Record<string, unknown>
  }
}

declare global {
  var __CORVEL_INTERNALS__: CorvelInternals | undefined
}

export type InvokeArgs = Record<string, unknown>

// Outside the application (a plain browser, the dev server) there is no bridge;
// callers get this text the same way they get a command's error.
export const MISSING_INTERNALS = '应用外壳接口不可用：__CORVEL_INTERNALS__ is not installed (page is not running inside the application)'

export function internals(): CorvelInternals | undefined {
  return globalThis.__CORVEL_INTERNALS__
}

function requireInternals(): CorvelInternals {
  const bridge = internals()
  if (!bridge) throw MISSING_INTERNALS
  return bridge
}

/**
 * Calls a back-end command. Resolves to the command's JSON result and rejects with
 * its error value (as a rule a plain text), passed through unchanged.
 */
export async function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  return (await requireInternals().invoke(cmd, args)) as T
}

/** Registers `fn` with the bridge so the shell can call it back; returns its id. */
export function transformCallback<T = unknown>(fn: (payload: T) => void, once = false): number {
  return requireInternals().transformCallback(fn as (payload: unknown) => void, once)
}

export function unregisterCallback(id: number): void {
  internals()?.unregisterCallback(id)
}
