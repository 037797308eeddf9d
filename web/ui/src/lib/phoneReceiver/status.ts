import type { ReceiverStatus } from '../../shell/contract'
export type { ReceiverStatus }
// The receiver status as the back end reports it, and the texts the window
// shows while no phone is connected.


export const INITIAL_STATUS: ReceiverStatus = { phase: 'stopped', label: '正在读取接收服务状态', connected: false }

export function statusHeading(s: ReceiverStatus): string {
  switch (s.phase) {
    case 'listening':
      return '等待手机连接'
    case 'starting':
      return '正在启动接收服务'
    case 'failed':
      return '接收服务启动失败'
    default:
      return '接收服务未启动'
  }
}

/** The name the phone app lists this computer under. */
export function searchName(bindIp?: string | null): string {
  const last = bindIp ? bindIp.split('.').pop() ?? '' : ''
  return `青禾投屏_${last}`
}

export function statusLine(s: ReceiverStatus): string {
  switch (s.phase) {
    case 'listening':
      return ` 请使用青禾手机版搜索 ${searchName(s.bindIp)}`
    case 'starting':
      return '正在检测无线网络并准备镜像接收'
    case 'failed':
      return s.error || '请确认电脑已连接无线网络后重试'
    default:
      return '接收服务将在青禾投屏运行期间保持监听'
  }
}

/** The back end's label of a start that found no Wi-Fi adapter. */
export const NO_WIFI_LABEL = '启动失败（无 Wi-Fi）'
/** How a wired desktop names the interface to use instead (as the README says). */
export const WIRED_HINT = '有线网络的电脑：以环境变量 QV_WIFI_INTERFACE 指定要当作 Wi-Fi 的网卡后重新启动青禾投屏，例如 QV_WIFI_INTERFACE=eth0'

export function statusFooter(s: ReceiverStatus): string[] {
  const lines: string[] = []
  if (s.phase === 'failed' && s.label === NO_WIFI_LABEL) lines.push(WIRED_HINT)
  if (s.bindIp) lines.push(`本机无线地址 ${s.bindIp}`)
  if (s.ssid) lines.push(`当前 Wi-Fi ${s.ssid}`)
  if (s.bindIp) lines.push('请确认手机与电脑连接同一个 Wi-Fi')
  return lines
}
