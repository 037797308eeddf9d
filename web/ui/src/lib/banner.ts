// The start banner: one log entry per window start with what support asks first.
import { invoke } from '../shell/core'
import { logMessage } from './log'
import { getAppVersion, getShownSystem } from './plugins'
import { resolveMacPair, screenLabel, webEngineLabel } from './platform'
import { setCurrentSession } from '../stores/debugLog'
import type { DebugDiagnostics } from '../shell/contract'
export type { DebugDiagnostics }


export interface BannerFacts {
  diagnostics: DebugDiagnostics | null
  version: string
  localIp: string
  wiredMac: string
  wirelessMac: string
  os: string
  engine: string
  screen: string
}

export const BANNER_RULE = '='.repeat(50)

export function formatBanner(f: BannerFacts): string {
  const d: Partial<DebugDiagnostics> = f.diagnostics ?? {}
  const rows: Array<[string, string]> = [
    ['当前版本', `v${f.version}`],
    ['会话 ID', d.session_id || '未知'],
    ['当前渠道', d.channel || 'official'],
    ['当前调试模式', d.debug_mode || 'release'],
    ['运行时调试开关', d.runtime_debug_enabled ? '已开启' : '已关闭'],
    ['构建配置', d.build_profile || 'release'],
    ['日志级别', d.log_level || 'info'],
    ['日志目录', d.log_dir || '未知'],
    ['资源目录', d.resource_dir || '未知'],
    ['程序路径', d.executable_path || '未知'],
    ['上次异常退出', d.has_abnormal_exit ? '是' : '否'],
    ['是否存在 dump', d.has_dump ? '是' : '否'],
    ['本机 IP 地址', f.localIp],
    ['MAC 地址 (有线)', f.wiredMac],
    ['MAC 地址 (无线)', f.wirelessMac],
    ['操作系统', f.os],
    ['浏览器内核', f.engine],
    ['屏幕分辨率', f.screen],
    ['系统语言', 'zh-CN'],
  ]
  const lines = [BANNER_RULE, 'Application Started: 青禾投屏Desktop', ...rows.map(([k, v]) => `${k}: ${v}`), BANNER_RULE]
  return `\n${lines.join('\n')}`
}

// The version baked into this interface build; a pre-release build shows its own.
export const UI_BUILD_VERSION: string = typeof __QV_UI_VERSION__ === 'string' ? __QV_UI_VERSION__ : ''

export async function displayVersion(): Promise<string> {
  if (UI_BUILD_VERSION.includes('-')) return UI_BUILD_VERSION
  return getAppVersion()
}

export async function getDiagnostics(): Promise<DebugDiagnostics | null> {
  try {
    return (await invoke('get_debug_diagnostics')) ?? null
  } catch (error) {
    console.warn('get_debug_diagnostics failed:', error)
    return null
  }
}

export const getLocalIp = () =>
  invoke('get_local_ip_for_target', { targetIp: null }).then(
    (ip) => ip || '未知',
    () => '未知',
  )

export const macPair = () =>
  resolveMacPair(
    () => invoke('get_network_adapters'),
    () => invoke('get_local_mac_address'),
  )

export async function collectBannerFacts(): Promise<BannerFacts> {
  // Independent reads, asked for at once: the window's first view waits for
  // the banner, and so waits for one round trip to the back end, not five.
  const [diagnostics, localIp, macs, version, shown] = await Promise.all([
    getDiagnostics().then((d) => {
      setCurrentSession(d?.session_id ?? undefined)
      return d
    }),
    getLocalIp(),
    macPair(),
    displayVersion().catch(() => ''),
    getShownSystem(webEngineLabel()),
  ])
  return {
    diagnostics,
    version,
    localIp,
    wiredMac: macs.wired,
    wirelessMac: macs.wireless,
    os: shown.os,
    engine: shown.engine,
    screen: screenLabel(),
  }
}

export async function writeStartBanner(): Promise<void> {
  try {
    await logMessage(formatBanner(await collectBannerFacts()), 'info')
  } catch (error) {
    console.warn('start banner failed:', error)
  }
}
