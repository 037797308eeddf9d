// A typed stand-in for the bridge the Qt shell installs, for unit tests and for the
// page tests in Chromium. It answers the plug-in commands the interface uses (the
// store keeps a separate "file" that only save() writes) and the back-end commands
// with plausible records; tests override any command with a result or an error.
import type { DebugDiagnostics } from '../shell/contract'
import type { CorvelInternals } from '../shell/core'

export type Handler = (args: any, shell: MockShell) => unknown
export type Scripted = { result?: unknown; error?: unknown; delayMs?: number }

export interface HttpReply {
  status: number
  body: string
}
export type HostFetch = (url: string, init: { method: string; headers: Array<[string, string]>; body?: string }) => Promise<HttpReply>

export interface MockShellOptions {
  label?: string
  appVersion?: string
  os?: { osType: string; version: string; arch: string }
  /** Initial contents of store.json. */
  store?: Record<string, unknown>
  /** Canned answers by command name (applied over the defaults). */
  responses?: Record<string, Scripted>
  /** Where the shell's HTTP client sends requests; none: every request fails. */
  hostFetch?: HostFetch
  saveDialogPath?: string | null
  /** Launch at login as the shell reports it at start. */
  autostartEnabled?: boolean
  /** The deployment settings the shell hands to the page. */
  deployment?: Record<string, string>
  /** The system facts the shell hands to the page; none: macOS's. */
  system?: { name?: string; computer?: string; screenMirroring?: boolean }
}

export interface MockShell {
  bridge: CorvelInternals
  calls: Array<{ cmd: string; args: any }>
  /** What the last save() wrote to store.json. */
  storeFile: Record<string, unknown>
  storeMemory: Record<string, unknown>
  logs: Array<{ msg: string; level: string }>
  handle(cmd: string, handler: Handler): void
  respond(cmd: string, answer: Scripted): void
  emit(event: string, payload?: unknown): void
  callsOf(cmd: string): any[]
  /** Replaces the deployment settings the page reads. */
  setDeployment(values: Record<string, string>): void
}

// Windows that may call plug-in commands; any other window gets the shell's refusal.
export const PLUGIN_WINDOWS = ['file-browser-window', 'main', 'phone-receiver-window', 'tv-console']

const clone = <T>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)))

function toBase64(text: string): string {
  let binary = ''
  for (const b of new TextEncoder().encode(text)) binary += String.fromCharCode(b)
  return btoa(binary)
}
function fromBase64(data: string): string {
  const binary = atob(data)
  return new TextDecoder().decode(Uint8Array.from(binary, (c) => c.charCodeAt(0)))
}

export const MOCK_DIAGNOSTICS: DebugDiagnostics = {
  app_name: '青禾投屏Desktop',
  version: '1.4.523',
  identifier: 'tv.brellin.quorvane',
  session_id: 'qe-20261215_080000_000-pid4242',
  channel: 'official',
  debug_mode: 'release',
  runtime_debug_enabled: false,
  runtime_debug_sender_verbose_logs: false,
  build_profile: 'release',
  log_level: 'debug',
  log_dir: '/home/user/.local/state/tv.brellin.quorvane/logs',
  resource_dir: '/opt/quorvane',
  executable_path: '/opt/quorvane/quorvane-desktop',
  dump_file: null,
  has_abnormal_exit: false,
  has_dump: false,
  runtime_state: { session_id: 'qe-20261215_080000_000-pid4242', status: 'running', updated_at: null, note: null },
  recent_failure: null,
  gstreamer_root: null,
  pkg_config: null,
  path_entries: [{ label: 'MediaServer', path: '/opt/quorvane/MediaServer', exists: true }],
}

export function createMockShell(options: MockShellOptions = {}): MockShell {
  const callbacks = new Map<number, (payload: unknown) => void>()
  const listeners = new Map<number, { event: string; handler: number }>()
  const handlers = new Map<string, Handler>()
  const scripted = new Map<string, Scripted>(Object.entries(options.responses ?? {}))
  const requests = new Map<number, { url: string; method: string; headers: Array<[string, string]>; body?: string }>()
  const bodies = new Map<number, string>()
  let nextId = 1
  const os = options.os ?? { osType: 'macos', version: '26.0', arch: 'x86_64' }

  const shell: MockShell = {
    bridge: undefined as unknown as CorvelInternals,
    calls: [],
    storeFile: clone(options.store ?? {}),
    storeMemory: clone(options.store ?? {}),
    logs: [],
    handle: (cmd, h) => void handlers.set(cmd, h),
    respond: (cmd, answer) => void scripted.set(cmd, answer),
    emit(event, payload) {
      for (const [id, l] of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload })
    },
    callsOf: (cmd) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    setDeployment(values) {
      shell.bridge.metadata.deployment = { ...values }
    },
  }
  const on = shell.handle

  on('plugin:event|listen', ({ event, handler }) => {
    const id = nextId++
    listeners.set(id, { event, handler })
    return id
  })
  on('plugin:event|unlisten', ({ eventId }) => void listeners.delete(eventId))

  on('plugin:store|load', ({ path }) => {
    if (path !== 'store.json') throw `unexpected store path ${path}`
    return 1
  })
  on('plugin:store|get', ({ key }) => (key in shell.storeMemory ? [clone(shell.storeMemory[key]), true] : [null, false]))
  on('plugin:store|set', ({ key, value }) => void (shell.storeMemory[key] = clone(value)))
  on('plugin:store|delete', ({ key }) => {
    const had = key in shell.storeMemory
    delete shell.storeMemory[key]
    return had
  })
  on('plugin:store|save', () => void (shell.storeFile = clone(shell.storeMemory)))

  on('plugin:app|version', () => options.appVersion ?? '1.4.523')
  on('plugin:os|os_type', () => os.osType)
  on('plugin:os|platform', () => os.osType)
  on('plugin:os|version', () => os.version)
  on('plugin:os|arch', () => os.arch)
  on('plugin:os|host_system', () => ({
    name: 'Debian GNU/Linux 12 (bookworm)',
    kernel: 'Linux 6.1.0-28-amd64',
    engine: 'Qt WebEngine 6.4.2 (Chromium 102.0.5005.177)',
  }))

  let autostart = !!options.autostartEnabled
  on('plugin:autostart|is_enabled', () => autostart)
  on('plugin:autostart|enable', () => void (autostart = true))
  on('plugin:autostart|disable', () => void (autostart = false))
  on('plugin:dialog|save', () => (options.saveDialogPath === undefined ? null : options.saveDialogPath))
  on('plugin:shell|open', () => undefined)
  on('plugin:window|get_all_windows', () => [options.label ?? 'main'])
  let maximized = false
  on('plugin:window|set_focus', () => undefined)
  on('plugin:window|minimize', () => undefined)
  on('plugin:window|close', () => undefined)
  on('plugin:window|maximize', () => void (maximized = true))
  on('plugin:window|unmaximize', () => void (maximized = false))
  on('plugin:window|is_maximized', () => maximized)

  on('plugin:http|fetch', ({ clientConfig }) => {
    const rid = nextId++
    requests.set(rid, {
      url: clientConfig.url,
      method: clientConfig.method ?? 'GET',
      headers: clientConfig.headers ?? [],
      body: clientConfig.data ? fromBase64(clientConfig.data) : undefined,
    })
    return rid
  })
  on('plugin:http|fetch_send', async ({ rid }) => {
    const req = requests.get(rid)
    if (!req) throw `request with rid ${rid} not found`
    requests.delete(rid)
    if (!options.hostFetch) throw 'error sending request: connection refused'
    const reply = await options.hostFetch(req.url, req)
    bodies.set(rid, reply.body)
    return { status: reply.status, statusText: '', url: req.url, headers: [], rid }
  })
  on('plugin:http|fetch_read_body', ({ rid }) => {
    const body = bodies.get(rid)
    if (body === undefined) throw `response body with rid ${rid} not found`
    bodies.delete(rid)
    return toBase64(body)
  })

  on('log_message', ({ msg, level }) => void shell.logs.push({ msg, level: level ?? 'info' }))
  const diagnostics = clone(MOCK_DIAGNOSTICS)
  on('get_debug_diagnostics', () => clone(diagnostics))
  on('set_runtime_debug_enabled', ({ enabled, senderVerboseLogs }) => {
    diagnostics.runtime_debug_enabled = !!enabled
    diagnostics.runtime_debug_sender_verbose_logs = !!senderVerboseLogs
  })
  on('get_local_ip_for_target', () => '192.168.31.20')
  on('get_network_adapters', () => [
    { id: 'en0', name: 'en0', type: 'ethernet', ip: '192.168.31.20', mac: 'A4:83:E7:11:22:33', status: 'up' },
    { id: 'en1', name: 'en1', type: 'wifi', ip: '192.168.31.21', mac: 'A4:83:E7:44:55:66', status: 'up' },
  ])
  on('get_local_mac_address', () => 'a4:83:e7:11:22:33')
  on('get_abnormal_exit_report', () => ({
    has_abnormal_exit: false,
    has_dump: false,
    has_panic: false,
    has_crash_evidence: false,
    report: null,
    dump: null,
    panic: null,
    report_path: '',
  }))
  for (const cmd of [
    'clear_abnormal_exit_report',
    'set_tray_autostart',
    'set_transfer_receive_enabled',
    'create_debug_log_window',
    'create_tv_window',
    'create_phone_receiver_window',
    'stop_mirroring',
    'export_logs',
    'cancel_feedback_log_upload',
    'open_file_externally',
    'open_main_devtools',
    'clear_file_transfer_local_data',
  ])
    on(cmd, () => undefined)
  on('clear_native_webrtc_launch_recommendation_cache', () => false)
  on('get_transfer_receive_enabled', () => true)
  on('get_recent_debug_log_history', () => [])
  on('auto_upload_crash_logs', () => ({ feedback_id: 9001, log_url: '', file_name: 'crash.zip' }))
  on('upload_feedback_logs', () => ({ feedback_id: 9002, log_url: '', file_name: 'logs.zip' }))

  // Mirroring: a reachable TV, one screen, the relay on its default port.
  on('check_host_reachable', () => true)
  on('assess_cast_network', () => ({ network_tier: 'strong', adapter_name: 'en0', signal_percent: null, wifi_band: null, reason: '有线网络' }))
  on('get_video_sources', () => [{ id: 'display-1', name: '主显示器', type: 'display', width: 1920, height: 1080 }])
  on('get_thumbnail', () => '')
  on('get_source_app_icon', () => '')
  on('start_signaling_server', ({ port }) => port ?? 18296)
  for (const cmd of ['set_tray_mirror_text', 'send_command', 'start_frame_tick', 'stop_frame_tick', 'auto_save_webrtc_log'])
    on(cmd, () => null)
  // Device search finds nothing unless a test says otherwise; the secret store
  // keeps passwords in memory.
  on('search_devices', () => [])
  on('get_local_ip', () => '192.168.31.20')
  const secrets = new Map<string, string>()
  on('plugin:credential|get', ({ service, account }) => secrets.get(`${service}\n${account}`) ?? null)
  on('plugin:credential|set', ({ service, account, password }) => void secrets.set(`${service}\n${account}`, password))
  on('plugin:credential|delete', ({ service, account }) => secrets.delete(`${service}\n${account}`))
  for (const cmd of ['reinstall_audio_driver', 'uninstall_audio_driver', 'check_and_install_audio_driver']) on(cmd, () => null)
  on('check_is_blackhole_default_output', () => true)
  on('check_blackhole_driver_installed', () => true)
  on('auto_upload_mirror_failure_logs', () => ({ feedback_id: 9003, log_url: '', file_name: 'mirror.zip' }))

  shell.bridge = {
    async invoke(cmd, args) {
      shell.calls.push({ cmd, args: clone(args ?? {}) })
      if (cmd.startsWith('plugin:') && !PLUGIN_WINDOWS.includes(options.label ?? 'main')) {
        throw `Command ${cmd} not allowed by ACL`
      }
      const answer = scripted.get(cmd)
      if (answer) {
        if (answer.delayMs) await new Promise((r) => setTimeout(r, answer.delayMs))
        if ('error' in answer) throw answer.error
        return clone(answer.result)
      }
      const handler = handlers.get(cmd)
      if (!handler) throw `Command ${cmd} not found`
      return handler(args ?? {}, shell)
    },
    transformCallback(fn) {
      const id = nextId++
      callbacks.set(id, fn)
      return id
    },
    unregisterCallback(id) {
      callbacks.delete(id)
    },
    metadata: {
      currentWindow: { label: options.label ?? 'main' },
      deployment: { ...options.deployment },
      ...(options.system ? { system: { ...options.system } } : {}),
    },
  }
  return shell
}

/** Installs a mock as the page's bridge; returns it. */
export function installMockShell(options: MockShellOptions = {}): MockShell {
  const shell = createMockShell(options)
  globalThis.__CORVEL_INTERNALS__ = shell.bridge
  return shell
}
