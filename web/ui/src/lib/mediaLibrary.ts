// The media library page's rules: adapter order and choice, and the QR code
// of the service address as one vector path.
import qrcode from 'qrcode-generator'

export interface Adapter {
  id: string
  name: string
  type: string
  ip: string
  speed?: string | null
}

const rank = (type: string) => (type === 'ethernet' ? 0 : type === 'wifi' ? 1 : 2)

/** Wired first, then Wi-Fi, then the rest; each group in the order given. */
export function sortAdapters<T extends { type: string }>(list: T[]): T[] {
  return list
    .map((a, i) => ({ a, i }))
    .sort((x, y) => rank(x.a.type) - rank(y.a.type) || x.i - y.i)
    .map((x) => x.a)
}

/**
 * The adapter to select: the stored one when listed, else the current one when
 * listed, else the one with the local IP, else the first (whose ip then
 * becomes the local IP).
 */
export function chooseAdapter(
  list: Adapter[],
  stored: string | null | undefined,
  current: string | null,
  localIp: string,
): { selected: string | null; localIp: string } {
  if (list.length === 0) return { selected: current, localIp }
  const listed = (id: string | null | undefined) => !!id && list.some((a) => a.id === id)
  let selected = listed(stored) ? stored! : current
  if (!listed(selected)) {
    const byIp = list.find((a) => a.ip === localIp)
    if (byIp) selected = byIp.id
    else {
      selected = list[0].id
      localIp = list[0].ip
    }
  }
  return { selected, localIp }
}

export const serviceAddress = (ip: string, portText: string) => `http://${ip}:${portText}`

/** Error-correction level H; `size` modules square plus `path`, a quiet zone of four modules included. */
export function qrPath(text: string): { size: number; path: string } {
  const qr = qrcode(0, 'H')
  qr.addData(text, 'Byte')
  qr.make()
  const n = qr.getModuleCount()
  const margin = 4
  let path = ''
  for (let r = 0; r < n; r++) {
    for (let c = 0; c < n; c++) {
      if (qr.isDark(r, c)) path += `M${c + margin} ${r + margin}h1v1h-1z`
    }
  }
  return { size: n + 2 * margin, path }
}
