// Facts the interface reads from the user agent and the shell.

export function userAgent(): string {
  return typeof navigator === 'undefined' ? '' : navigator.userAgent
}

/** The interface's macOS switch: the web view's agent names "Mac OS X". */
export function isMacUserAgent(ua = userAgent()): boolean {
  return ua.includes('Mac OS X')
}

/**
 * Facts of the system under the shell where the interface's macOS rules depend
 * on them. The shell presents itself as macOS (so the interface takes its macOS
 * paths), and tells here what the system really is and offers: its name for
 * texts, what a person calls the computer, and whether the system has a screen
 * mirroring of its own to recommend. Without a shell's answer: macOS's facts.
 */
export interface SystemFacts {
  name: string
  computer: string
  screenMirroring: boolean
}

export function systemFacts(): SystemFacts {
  const raw = globalThis.__CORVEL_INTERNALS__?.metadata?.system
  const text = (v: unknown, fallback: string) => (typeof v === 'string' && v.trim() ? v.trim() : fallback)
  return {
    name: text(raw?.name, 'macOS'),
    computer: text(raw?.computer, 'Mac'),
    screenMirroring: typeof raw?.screenMirroring === 'boolean' ? raw.screenMirroring : true,
  }
}

/** Major version of a "Chrome/<n>" token, or null when the agent has none. */
export function chromeMajor(ua = userAgent()): number | null {
  const m = /Chrome\/(\d+)/.exec(ua)
  return m ? Number(m[1]) : null
}

export const MIN_CHROME_MAJOR = 112

/** True when the web engine is too old to run the interface. */
export function engineTooOld(ua = userAgent()): boolean {
  const major = chromeMajor(ua)
  return major !== null && major < MIN_CHROME_MAJOR
}

/** Name and version of the web engine, e.g. "Safari (WebKit) 17.0". */
export function webEngineLabel(ua = userAgent()): string {
  const after = (token: string) => new RegExp(`${token}/([\\d.]+)`).exec(ua)?.[1] ?? ''
  let name: string
  let version = ''
  if (ua.includes('Safari') && !ua.includes('Chrome')) {
    name = 'Safari (WebKit)'
    version = after('Version') || after('AppleWebKit')
  } else if (ua.includes('Chrome')) {
    name = 'Chrome (Chromium)'
    version = after('Chrome')
  } else if (ua.includes('AppleWebKit')) {
    name = 'WebKit'
    version = after('AppleWebKit')
  } else {
    name = 'Webview'
  }
  return `${name} ${version}`.trim()
}

export function osLabel(osType: string, version: string): string {
  const name = osType === 'macos' ? 'macOS' : osType === 'windows' ? 'Windows' : osType
  return `${name} ${version}`
}

export function screenLabel(): string {
  return `${window.screen.width} x ${window.screen.height}`
}

export interface NetworkAdapter {
  id?: string
  name?: string
  type?: string
  ip?: string
  mac?: string | null
  status?: string
}

export const ZERO_MAC = '00:00:00:00:00:00'

export function usableMac(mac: string | null | undefined): mac is string {
  return typeof mac === 'string' && mac !== '' && mac !== ZERO_MAC
}

export function firstMacOfType(adapters: NetworkAdapter[], type: string): string {
  return adapters.find((a) => a.type === type && usableMac(a.mac))?.mac ?? ''
}

export interface MacPair {
  wired: string
  wireless: string
  // Where the pair came from: some adapter had a usable MAC / the adapter list failed.
  fromAdapters: boolean
  adaptersFailed: boolean
}

/**
 * Wired and wireless MAC for the start banner and the support facts. `single`
 * asks for the one MAC the back end picks, used only when no adapter has one.
 */
export async function resolveMacPair(
  adapters: () => Promise<NetworkAdapter[]>,
  single: () => Promise<string>,
): Promise<MacPair> {
  let list: NetworkAdapter[]
  try {
    list = (await adapters()) ?? []
  } catch {
    return { wired: '未连接', wireless: '未连接', fromAdapters: false, adaptersFailed: true }
  }
  const wired = firstMacOfType(list, 'ethernet')
  const wireless = firstMacOfType(list, 'wifi')
  if (!wired && !wireless) {
    let one = ''
    try {
      one = (await single()) || ''
    } catch {
      one = ''
    }
    return { wired: one || '未知', wireless: '未连接', fromAdapters: false, adaptersFailed: false }
  }
  return { wired: wired || '未连接', wireless: wireless || '未连接', fromAdapters: true, adaptersFailed: false }
}
