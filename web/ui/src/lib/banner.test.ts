import { afterEach, describe, expect, it } from 'vitest'
import { BANNER_RULE, collectBannerFacts, formatBanner } from './banner'
import { installMockShell, MOCK_DIAGNOSTICS } from '../testing/mockShell'
import { debugLogState, resetDebugLogStore } from '../stores/debugLog'

afterEach(() => {
  delete globalThis.__CORVEL_INTERNALS__
  resetDebugLogStore()
})

describe('start banner', () => {
  it('writes every field in order with its label', () => {
    const text = formatBanner({
      diagnostics: { ...MOCK_DIAGNOSTICS, runtime_debug_enabled: true, has_abnormal_exit: true },
      version: '1.4.523',
      localIp: '192.168.31.20',
      wiredMac: 'a4:83:e7:11:22:33',
      wirelessMac: '未连接',
      os: 'macOS 26.0',
      engine: 'Safari (WebKit) 605.1.15',
      screen: '1920 x 1080',
    })
    expect(text.split('\n')).toEqual([
      '',
      BANNER_RULE,
      'Application Started: 青禾投屏Desktop',
      '当前版本: v1.4.523',
      `会话 ID: ${MOCK_DIAGNOSTICS.session_id}`,
      '当前渠道: official',
      '当前调试模式: release',
      '运行时调试开关: 已开启',
      '构建配置: release',
      '日志级别: debug',
      `日志目录: ${MOCK_DIAGNOSTICS.log_dir}`,
      `资源目录: ${MOCK_DIAGNOSTICS.resource_dir}`,
      `程序路径: ${MOCK_DIAGNOSTICS.executable_path}`,
      '上次异常退出: 是',
      '是否存在 dump: 否',
      '本机 IP 地址: 192.168.31.20',
      'MAC 地址 (有线): a4:83:e7:11:22:33',
      'MAC 地址 (无线): 未连接',
      '操作系统: macOS 26.0',
      '浏览器内核: Safari (WebKit) 605.1.15',
      '屏幕分辨率: 1920 x 1080',
      '系统语言: zh-CN',
      BANNER_RULE,
    ])
    expect(BANNER_RULE).toHaveLength(50)
  })

  it('falls back field by field without diagnostics', () => {
    const lines = formatBanner({
      diagnostics: null,
      version: '1.0',
      localIp: '未知',
      wiredMac: '未知',
      wirelessMac: '未连接',
      os: 'macOS 26.0',
      engine: 'Webview',
      screen: '0 x 0',
    }).split('\n')
    for (const expected of [
      '会话 ID: 未知',
      '当前渠道: official',
      '当前调试模式: release',
      '运行时调试开关: 已关闭',
      '构建配置: release',
      '日志级别: info',
      '日志目录: 未知',
      '程序路径: 未知',
      '上次异常退出: 否',
    ])
      expect(lines).toContain(expected)
  })

  it('gathers its facts from the back end and hands the session to the log store', async () => {
    ;(globalThis as any).window = { screen: { width: 2560, height: 1440 } }
    const shell = installMockShell()
    shell.respond('get_local_ip_for_target', { error: 'no route' })
    const facts = await collectBannerFacts()
    expect(shell.callsOf('get_local_ip_for_target')).toEqual([{ targetIp: null }])
    expect(facts).toMatchObject({
      localIp: '未知',
      wiredMac: 'A4:83:E7:11:22:33',
      wirelessMac: 'A4:83:E7:44:55:66',
      os: 'Debian GNU/Linux 12 (bookworm) · Linux 6.1.0-28-amd64',
      engine: 'Qt WebEngine 6.4.2 (Chromium 102.0.5005.177)',
      version: '1.4.523',
      screen: '2560 x 1440',
    })
    expect(debugLogState.currentSessionId).toBe(MOCK_DIAGNOSTICS.session_id)
    delete (globalThis as any).window
  })
})
