// The customer-service QR code from the maker's configuration service.
import { getDeploymentSettings } from './deployment'
import { shellFetch } from './plugins'

export const CUSTOMER_SERVICE_PATH = '/nevaroapi/api/superc/tessaly/config/customerService'

export function customerServiceBody(apikey: string, secretkey: string) {
  return {
    developer: {
      apikey,
      secretkey,
      packagename: 'nv.tv.brellin.nvcast',
      vercode: 1688,
      vername: '2.11.1688',
      dynamicCode: 3,
    },
    device: {
      brand: 'PC',
      clientType: 'PC',
      dnum: 'PC_CLIENT_DEFAULT',
      mac: '00:00:00:00:00:00',
      nvMac: '00:00:00:00:00:00',
      nvWifiMac: '00:00:00:00:00:00',
      manufacturer: 'PC',
      model: 'PC',
      deviceVersion: '1',
    },
    param: { channelCode: 'GENERAL', versionCode: 1688 },
    user: { userId: '', userToken: '', nickname: '' },
    runtime: {
      sdkVersion: 2.953007,
      sdkCID: 'PC_CLIENT_DEFAULT',
      runtimeID: '',
      hostPackageName: 'tv.brellin.quorvane.pc',
      hostVersion: 1688,
      hostChannel: 'GENERAL',
      snCode: '',
    },
  }
}

/** Raised when no configuration service is set: nothing is sent. */
export class CustomerServiceUnconfigured extends Error {
  constructor() {
    super('configuration service host is not configured')
  }
}
export const QR_UNCONFIGURED_TEXT = '未配置客服服务，无法加载二维码'

/** The QR image source, or null when the service gave none. */
export async function fetchCustomerServiceQr(): Promise<string | null> {
  const s = await getDeploymentSettings()
  if (!s.config_service_host) throw new CustomerServiceUnconfigured()
  const res = await shellFetch(`https://${s.config_service_host}${CUSTOMER_SERVICE_PATH}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(customerServiceBody(s.config_api_key, s.config_secret_key)),
  })
  if (!res.ok) return null
  const reply = JSON.parse(res.text)
  return reply?.code === 0 && reply.data ? String(reply.data) : null
}

type Json = Record<string, any>
const list = (v: unknown): Json[] => (Array.isArray(v) ? v : v && typeof v === 'object' ? [v as Json] : [])
const join = (parts: string[], empty: string) => (parts.length ? parts.join(' / ') : empty)

/** The rows of the hardware-diagnosis view. */
export function hardwareRows(report: Json | null | undefined): Array<[string, string]> {
  const r = report ?? {}
  const rec = r.native_webrtc?.effective_recommendation ?? {}
  const strategy = [
    rec.strategy_id || 'default',
    ...(rec.capture_backend ? [`后端 ${rec.capture_backend}`] : []),
    rec.preferred_encoder_override ? `编码 ${rec.preferred_encoder_override}` : '编码 auto',
    ...(rec.audio_enabled_override === false ? ['音频关闭'] : []),
  ]
  const flags = r.risk_flags ?? {}
  const risk = [
    r.risk_level || 'unknown',
    ...(flags.has_intel_gpu ? ['Intel GPU'] : []),
    ...(flags.has_virtual_display_driver ? ['虚拟显示驱动'] : []),
    ...(flags.has_high_risk_amd_driver ? ['高风险 AMD 驱动'] : []),
  ]
  const f = r.gstreamer?.features ?? {}
  const yn = (v: unknown) => (v ? '是' : '否')
  const plugins = [
    `GDI ${yn(f.gdiscreencapsrc)}`,
    `D3D11 ${yn(f.d3d11screencapturesrc)}`,
    `WebRTC ${yn(f.webrtcbin)}`,
    `x264 ${yn(f.x264enc)}`,
    `MF ${yn(f.mfh264enc)}`,
    `WASAPI ${yn(f.wasapisrc)}`,
  ]
  const gpus = list(r.host_fingerprint?.gpu_info).map(
    (g) => `${g.Name || g.VideoProcessor || '未知显卡'}${g.DriverVersion ? ` 驱动 ${g.DriverVersion}` : ''}`,
  )
  const monitors = list(r.monitor_inventory?.monitors).map((m, i) => `#${i + 1} ${m.width ?? '?'}x${m.height ?? '?'}`)
  const adapters = list(r.network?.adapters)
    .slice(0, 3)
    .map((a) => `${a.name || a.id || '适配器'} ${a.ip || a.local_ip || ''}`.trim())
  const network = adapters.length ? adapters : r.network?.local_ip ? [String(r.network.local_ip)] : []
  return [
    ['兼容策略', join(strategy, '-')],
    ['风险等级', join(risk, '-')],
    ['兼容原因', rec.reason || '-'],
    ['关键插件', join(plugins, '-')],
    ['显卡', join(gpus, '暂无')],
    ['显示器', join(monitors, '暂无')],
    ['网络', join(network, '暂无')],
  ]
}
