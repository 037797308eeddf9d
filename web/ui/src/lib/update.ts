// The update check against the maker's version service (through the shell's HTTP client).
import { getDeploymentSettings } from './deployment'
import { errorText, logMessage } from './log'
import { getAppVersion, getOsFacts, shellFetch } from './plugins'
import { PACKAGE_NAME } from './tracker'

export const VERSION_PATH = '/nevaroapi/api/plugin/v1/appVer/latest'

export interface UpdateCheckResult {
  hasUpdate: boolean
  latestVersion: string
  currentVersion: string
  releaseNotes: string
  downloadUrl: string
  forceUpdate?: boolean
  /** Set when no answer could be had: no version service configured, or the check failed. */
  failure?: 'unconfigured' | 'failed'
}

/** What an explicit check tells the person when there is nothing to install. */
export function explicitCheckText(result: UpdateCheckResult): string {
  if (result.failure === 'unconfigured') return '未配置版本服务，无法检查更新'
  if (result.failure === 'failed') return '检查更新失败，请稍后重试'
  return '当前已是最新版本'
}

class Unconfigured extends Error {}

export function compareVersions(a: string, b: string): number {
  const parts = (v: string) =>
    String(v)
      .replace(/^v/, '')
      .split('.')
      .map((p) => {
        const n = Number(p)
        return Number.isFinite(n) && p.trim() !== '' ? n : 0
      })
  const pa = parts(a)
  const pb = parts(b)
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? 0
    const y = pb[i] ?? 0
    if (x !== y) return x > y ? 1 : -1
  }
  return 0
}

export function platformKey(osType: string, arch: string): string {
  const cpu = arch.toLowerCase()
  const arm = cpu.includes('arm') || cpu.includes('aarch')
  if (osType === 'macos') return arm ? 'mac_arm' : 'mac_intel'
  return arm ? 'windows_arm' : 'windows_x86'
}

const log = (line: string) => logMessage(`[JS-Update] ${line}`, 'info')
const noUpdate = (currentVersion: string, failure?: UpdateCheckResult['failure']): UpdateCheckResult => ({
  hasUpdate: false,
  latestVersion: '',
  currentVersion,
  releaseNotes: '',
  downloadUrl: '',
  ...(failure ? { failure } : {}),
})

export async function checkForUpdate(): Promise<UpdateCheckResult> {
  let currentVersion = ''
  try {
    currentVersion = await getAppVersion()
    const os = await getOsFacts()
    const key = platformKey(os.osType, os.arch)
    const { version_service_host: host } = await getDeploymentSettings()
    if (!host) throw new Unconfigured('version service host is not configured')
    const query = new URLSearchParams({ packageName: PACKAGE_NAME, os: key, channel: 'official' })
    const url = `http://${host}${VERSION_PATH}?${query.toString()}`
    await log(`Checking updates... URL: ${url}`)
    const params = {
      packageName: PACKAGE_NAME,
      os: key,
      channel: 'official',
      currentVer: currentVersion,
      osFamily: os.osType,
      cpuArch: os.arch.toLowerCase(),
    }
    await log(`Params: ${JSON.stringify(params, null, 2)}`)
    const res = await shellFetch(url, { method: 'GET' })
    await log(`API Response Status: ${res.status}`)
    if (!res.ok) {
      await log(`API Error or No Update (Status: ${res.status})`)
      return noUpdate(currentVersion, 'failed')
    }
    const body = JSON.parse(res.text)
    await log(`API Response Body: ${JSON.stringify(body, null, 2)}`)
    const info = body?.data ?? body?.result
    if (body?.code === 200 && info) {
      const latest = info.versionName
      if (typeof latest !== 'string' || latest === '') throw new Error('versionName is missing')
      const hasUpdate = compareVersions(latest, currentVersion) === 1
      await log(`Version Check: Local=${currentVersion}, Remote=${latest}, HasUpdate=${hasUpdate}`)
      return {
        hasUpdate,
        latestVersion: latest,
        currentVersion,
        releaseNotes: typeof info.remark === 'string' ? info.remark : '',
        downloadUrl: typeof info.filePath === 'string' ? info.filePath : '',
        forceUpdate: false,
      }
    }
    await log('Invalid response format or no data')
    return noUpdate(currentVersion)
  } catch (error) {
    await log(`Check failed with error: ${JSON.stringify(errorText(error))}`)
    const again = await getAppVersion().catch(() => '0.0.0')
    return noUpdate(again || '0.0.0', error instanceof Unconfigured ? 'unconfigured' : 'failed')
  }
}
