// The command bridge. The Qt shell installs `__CORVEL_INTERNALS__` before any page
// script runs; everything here is a thin typed layer over it. The back end's
// commands and events are typed from the contract (core/contract/commands.json),
// generated into ./generated/contract.ts before each build and type check.
import type { Commands } from './generated/contract'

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

export type CommandName = keyof Commands
export type CommandArgs<K extends CommandName> = Commands[K]['args']
export type CommandResult<K extends CommandName> = Commands[K]['result']
// Commands whose arguments are all optional may be called without a payload.
type ArgsParameter<K extends CommandName> = {} extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>]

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
 * Calls a back-end command with its declared arguments. Resolves to the command's
 * result and rejects with its error value (as a rule a plain text), passed through
 * unchanged.
 */
export async function invoke<K extends CommandName>(cmd: K, ...args: ArgsParameter<K>): Promise<CommandResult<K>> {
  return (await requireInternals().invoke(cmd, args[0] ?? {})) as CommandResult<K>
}

/** Calls one of the shell plug-ins' commands ("plugin:<name>|<command>"), which the shell's own modules type. */
export async function invokePlugin<T = unknown>(cmd: `plugin:${string}`, args: InvokeArgs = {}): Promise<T> {
  return (await requireInternals().invoke(cmd, args)) as T
}

/** Registers `fn` with the bridge so the shell can call it back; returns its id. */
export function transformCallback<T = unknown>(fn: (payload: T) => void, once = false): number {
  return requireInternals().transformCallback(fn as (payload: unknown) => void, once)
}

export function unregisterCallback(id: number): void {
  internals()?.unregisterCallback(id)
}
