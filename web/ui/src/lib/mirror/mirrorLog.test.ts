import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { MirrorLog } from './mirrorLog'
import { debugLogState, resetDebugLogStore } from '../../stores/debugLog'
import { installMockShell, type MockShell } from '../../testing/mockShell'

let shell: MockShell
let now = 0
const settle = () => new Promise((r) => setTimeout(r, 0))

beforeEach(() => {
  shell = installMockShell()
  resetDebugLogStore()
  now = 1_000_000
})
afterEach(() => {
  delete globalThis.__CORVEL_INTERNALS__
})

describe('mirror log', () => {
  it('writes a line repeated within 1.5 s once everywhere, and again after it', async () => {
    const log = new MirrorLog(() => now)
    log.add('[WS] 信令服务器连接成功')
    now += 400
    log.add('[WS] 信令服务器连接成功')
    now += 500
    log.add('[WS] 信令服务器连接成功')
    log.add('other')
    now += 2000
    log.add('[WS] 信令服务器连接成功')
    await settle()
    const expected = ['[WS] 信令服务器连接成功', 'other', '[WS] 信令服务器连接成功']
    expect(log.lines).toEqual(expected)
    expect(debugLogState.entries.map((e) => e.message)).toEqual(expected)
    expect(shell.logs).toEqual(expected.map((msg) => ({ msg, level: 'info' })))
  })

  it('keeps the last 100 lines and forgets old texts once more than 200 are remembered', () => {
    const log = new MirrorLog(() => now)
    for (let i = 0; i < 150; i++) log.add(`line ${i}`)
    expect(log.lines).toHaveLength(100)
    expect(log.lines[0]).toBe('line 50')
    now += 7000
    for (let i = 150; i < 260; i++) log.add(`line ${i}`)
    // "line 0" was forgotten with the others older than 6 s: no longer a repeat
    log.add('line 0')
    expect(log.lines.at(-1)).toBe('line 0')
  })
})

describe('failure report', () => {
  const failure = {
    protocol: 'webrtc' as const,
    transport: 'webview',
    stage: 'signaling_socket_closed',
    reason: 'signaling_socket_closed',
    error: 'WebSocket closed code=1006 reason=none',
    attemptId: 'webview:tv-1:3',
    deviceName: 'TV',
    deviceIp: '192.168.1.40:52358',
    sourceId: 'display-1',
  }

  it('uploads once per attempt, stage and reason; a new attempt uploads again', async () => {
    shell.respond('auto_upload_mirror_failure_logs', { result: { feedback_id: 9009, log_url: '', file_name: 'm.zip' } })
    const log = new MirrorLog(() => Date.parse('2026-12-15T10:00:00.123Z'))
    expect(log.report(failure)).toBe(true)
    expect(log.report(failure)).toBe(false)
    expect(log.report({ ...failure, stage: 'peer_connection_state', reason: 'peer_connection_state_failed' })).toBe(true)
    expect(log.report({ ...failure, attemptId: 'webview:tv-1:4' })).toBe(true)
    await settle()
    const contexts = shell.callsOf('auto_upload_mirror_failure_logs').map((a) => a.context)
    expect(contexts).toHaveLength(3)
    expect(contexts[0]).toEqual({
      protocol: 'webrtc',
      transport: 'webview',
      stage: 'signaling_socket_closed',
      reason: 'signaling_socket_closed',
      error: 'WebSocket closed code=1006 reason=none',
      attempt_id: 'webview:tv-1:3',
      device_name: 'TV',
      device_ip: '192.168.1.40:52358',
      source_id: 'display-1',
      triggered_at: '2026-12-15T10:00:00.123Z',
    })
    expect(log.lines).toContain(
      '[反馈][自动上传] 检测到镜像启动失败，准备上传日志 protocol=webrtc transport=webview stage=signaling_socket_closed',
    )
    expect(log.lines).toContain('[反馈][自动上传] 上传成功，feedbackId=9009 fileName=m.zip')
  })

  it('keys a report without attempt id by protocol, transport and stage, with nulls for what is absent', async () => {
    shell.respond('auto_upload_mirror_failure_logs', { error: '未配置反馈服务地址' })
    const log = new MirrorLog()
    const bare = { protocol: 'direct' as const, stage: 'negotiate', error: 'x' }
    expect(log.report(bare)).toBe(true)
    expect(log.report(bare)).toBe(false)
    await settle()
    expect(shell.callsOf('auto_upload_mirror_failure_logs')[0].context).toMatchObject({
      transport: null,
      reason: null,
      attempt_id: null,
      device_name: null,
      device_ip: null,
      source_id: null,
    })
    expect(log.lines.at(-1)).toBe('[反馈][自动上传] 上传失败: 未配置反馈服务地址')
  })

  it('remembers the last 50 keys: the oldest may report again', () => {
    const log = new MirrorLog()
    for (let i = 0; i < 51; i++) log.report({ ...failure, attemptId: `a${i}` })
    expect(log.report({ ...failure, attemptId: 'a50' })).toBe(false)
    expect(log.report({ ...failure, attemptId: 'a0' })).toBe(true)
  })
})
