// Passwords in the desktop's secret service ("plugin:credential"), standing
// in for the system keychain. Fails when no secret service is reachable; the
// shell never keeps a password anywhere else.
import { invokePlugin } from './core'

export interface CredentialKey {
  service: string
  account: string
}

/** The stored password, or null when there is none. */
export const getPassword = (key: CredentialKey) => invokePlugin<string | null>('plugin:credential|get', { ...key })
export const setPassword = (key: CredentialKey, password: string) =>
  invokePlugin<void>('plugin:credential|set', { ...key, password })
/** Resolves to whether a password was removed. */
export const deletePassword = (key: CredentialKey) => invokePlugin<boolean>('plugin:credential|delete', { ...key })
