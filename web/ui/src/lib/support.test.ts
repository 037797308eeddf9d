import { describe, expect, it } from 'vitest'
import { debugBundleName, diagnosticsSummary, logsArchiveName } from './debugBundle'
import { customerServiceBody, hardwareRows } from './customerService'
import { MOCK_DIAGNOSTICS } from '../testing/mockShell'

const at = new Date(2026, 2, 9, 7, 5, 3)

describe('export file names', () => {
  it('carries the session id only when the diagnostics have one', () => {
    expect(debugBundleName('qe-1', at)).toBe('quorvane_debug_bundle_20260309_070503_qe-1.zip')
    expect(debugBundleName(null, at)).toBe('quorvane_debug_bundle_20260309_070503.zip')
    expect(logsArchiveName(at)).toBe('quorvane_logs_20260309_070503.zip')
  })
})

describe('diagnostics summary', () => {
  it('lists the fields with their fallbacks and the recent failure', () => {
    expect(diagnosticsSummary(null, '1.0')).toBe('调试信息暂不可用')
    const text = diagnosticsSummary(
      { ...MOCK_DIAGNOSTICS, build_profile: '', recent_failure: { source: 'rtsp', title: 'RTSP 启动失败', detail: 'port busy', captured_at: null } },
      '1.4.523',
    )
    expect(text.split('\n')).toEqual([
      '版本: v1.4.523',
      `会话 ID: ${MOCK_DIAGNOSTICS.session_id}`,
      '渠道: official',
      '模式: release',
      '运行时调试: 关闭',
      '构建配置: 未知',
      '日志级别: debug',
      '运行状态: running',
      '异常退出: 否',
      'Dump: 否',
      `日志目录: ${MOCK_DIAGNOSTICS.log_dir}`,
      '最近失败: RTSP 启动失败',
      '失败详情: port busy',
    ])
  })
})

describe('customer service', () => {
  it('builds the QR request body in its field order', () => {
    const body = customerServiceBody('KEY', 'SECRET')
    expect(JSON.stringify(body)).toBe(
      '{"developer":{"apikey":"KEY","secretkey":"SECRET","packagename":"nv.tv.brellin.nvcast","vercode":1688,"vername":"2.11.1688","dynamicCode":3},' +
        '"device":{"brand":"PC","clientType":"PC","dnum":"PC_CLIENT_DEFAULT","mac":"00:00:00:00:00:00","nvMac":"00:00:00:00:00:00","nvWifiMac":"00:00:00:00:00:00","manufacturer":"PC","model":"PC","deviceVersion":"1"},' +
        '"param":{"channelCode":"GENERAL","versionCode":1688},"user":{"userId":"","userToken":"","nickname":""},' +
        '"runtime":{"sdkVersion":2.953007,"sdkCID":"PC_CLIENT_DEFAULT","runtimeID":"","hostPackageName":"tv.brellin.quorvane.pc","hostVersion":1688,"hostChannel":"GENERAL","snCode":""}}',
    )
  })

  it('turns a hardware report into its rows', () => {
    expect(hardwareRows(null)).toEqual([
      ['兼容策略', 'default / 编码 auto'],
      ['风险等级', 'unknown'],
      ['兼容原因', '-'],
      ['关键插件', 'GDI 否 / D3D11 否 / WebRTC 否 / x264 否 / MF 否 / WASAPI 否'],
      ['显卡', '暂无'],
      ['显示器', '暂无'],
      ['网络', '暂无'],
    ])
    const rows = Object.fromEntries(
      hardwareRows({
        native_webrtc: {
          effective_recommendation: { strategy_id: 'safe', capture_backend: 'gdi', audio_enabled_override: false, reason: 'Intel' },
        },
        risk_level: 'high',
        risk_flags: { has_intel_gpu: true, has_high_risk_amd_driver: true },
        gstreamer: { features: { webrtcbin: true } },
        host_fingerprint: { gpu_info: { VideoProcessor: 'UHD 620', DriverVersion: '31.0' } },
        monitor_inventory: { monitors: [{ width: 1920, height: 1080 }, { width: 2560 }] },
        network: { adapters: [{ id: 'eth0', ip: '10.0.0.2' }, { name: 'Wi-Fi', local_ip: '10.0.0.3' }, {}, { name: 'x' }] },
      }),
    )
    expect(rows).toEqual({
      兼容策略: 'safe / 后端 gdi / 编码 auto / 音频关闭',
      风险等级: 'high / Intel GPU / 高风险 AMD 驱动',
      兼容原因: 'Intel',
      关键插件: 'GDI 否 / D3D11 否 / WebRTC 是 / x264 否 / MF 否 / WASAPI 否',
      显卡: 'UHD 620 驱动 31.0',
      显示器: '#1 1920x1080 / #2 2560x?',
      网络: 'eth0 10.0.0.2 / Wi-Fi 10.0.0.3 / 适配器',
    })
  })
})
