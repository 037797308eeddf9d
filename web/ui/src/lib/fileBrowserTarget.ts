// The device handed to the file browser window. Its password never travels in
// the payload (the window's address, the retarget event): the payload names the
// saved device's secret-store entry instead, and the window reads it back only
// for the device that entry belongs to.
import { getPassword } from '../shell/credential'
import { credentialKeyOf, type DeviceLike } from './fileTransfer'

export const CREDENTIAL_SERVICE = 'tv.brellin.quorvane.webdav'
export const SAVED_DEVICES_KEY = 'file_transfer_saved_devices'
export const savedDeviceAccount = (key: string) => `${SAVED_DEVICES_KEY}:${key}`

export interface BrowserTargetPayload {
  name?: string
  ip?: string
  port?: number
  type?: string
  username?: string
  serviceRole?: string | null
  platform?: string | null
  /** The secret-store account of the device's password. */
  credentialRef?: string
  password?: string
}

/** The payload for a device: members without a value left out, the password replaced by its reference. */
export function browserTargetPayload(d: DeviceLike & { isSaved?: boolean }): BrowserTargetPayload {
  const out: BrowserTargetPayload = { name: d.name, ip: d.ip, type: d.type ?? undefined, serviceRole: d.serviceRole ?? null, platform: d.platform ?? null }
  const port = Number(d.port)
  if (d.port !== undefined && d.port !== null && Number.isFinite(port) && !(d.type === 'pc' && port === 0)) out.port = port
  if (d.username) out.username = d.username
  if (d.isSaved) out.credentialRef = savedDeviceAccount(credentialKeyOf(d))
  return out
}

/** base64url without padding, as the window address carries it. */
export function decodeBase64Url(text: string): string {
  let b64 = text.replace(/-/g, '+').replace(/_/g, '/')
  while (b64.length % 4) b64 += '='
  const binary = atob(b64)
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0))
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes)
}

export function parseRoutePayload(value: string): BrowserTargetPayload {
  const parsed = JSON.parse(decodeBase64Url(value)) as unknown
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) throw new Error('payload is not an object')
  return parsed as BrowserTargetPayload
}

/** The target with its password, read from the secret store when the reference belongs to this device. */
export async function resolveTargetSecret(
  p: BrowserTargetPayload,
  read: (account: string) => Promise<string | null> = (account) => getPassword({ service: CREDENTIAL_SERVICE, account }),
): Promise<BrowserTargetPayload> {
  const { credentialRef, ...rest } = p
  delete rest.password
  if (!credentialRef || credentialRef !== savedDeviceAccount(credentialKeyOf(rest))) return rest
  try {
    const password = await read(credentialRef)
    return password ? { ...rest, password } : rest
  } catch {
    return rest
  }
}
