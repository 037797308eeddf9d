// The TV console's connection: the manual address, the LAN scan, one connect
// attempt at a time (cancellable; the back end's connect itself is not), the
// connected device's details and the remembered last device.
import { computed, reactive, ref, watch } from 'vue'
import { messageBox } from '../../lib/messageBox'
import { invoke } from '../../shell/core'
import { openUrl } from '../../lib/plugins'
import { toast } from '../../lib/toast'
import { errorText } from '../../lib/log'
import {
  DETAIL_KEYS,
  TUTORIAL_URL,
  adbArgs,
  deviceId,
  emptyDevice,
  manualPort,
  readStoredJson,
  scannedDevice,
  visibleScan,
  type ScannedDevice,
} from '../../lib/tvConsole'

const CONNECT_TIMEOUT_MS = 15_000

interface Attempt {
  target: string
  cancelled: boolean
}

export interface ConnectionHooks {
  /** After a connect and the device's details: the app list is read. */
  connected(): Promise<void>
  /** After a disconnect. */
  disconnected(): void
}

export function useTvConnection(hooks: ConnectionHooks) {
  const connectOpen = ref(false)
  const attempt = ref<Attempt | null>(null)
  const hovered = ref<string | null>(null)
  const autoConnect = ref(localStorage.getItem('tv_auto_connect') !== 'false')
  const lastDevice = ref<{ ip: string; port: number }>(readStoredJson('tv_last_device', { ip: '', port: 5555 }))
  const device = reactive(emptyDevice())
  const segments = reactive(['192', '168', '0', '0'])
  const portText = ref('5555')
  const segmentInputs = ref<HTMLInputElement[]>([])
  const scanList = ref<ScannedDevice[]>([])
  const scanning = ref(false)
  const scanFilter = ref('')

  const id = computed(() => deviceId(device))
  const connectingTarget = computed(() => attempt.value?.target ?? null)
  const shownScan = computed(() => visibleScan(scanList.value, lastDevice.value.ip, scanFilter.value))

  watch(autoConnect, (v) => localStorage.setItem('tv_auto_connect', v ? 'true' : 'false'))

  function cancelAttempt() {
    if (!attempt.value) return
    attempt.value.cancelled = true
    attempt.value = null
    toast.info('已取消连接')
  }

  async function connect(ip: string, port: number) {
    const target = `${ip}:${port}`
    if (attempt.value?.target === target) {
      cancelAttempt()
      return
    }
    if (attempt.value) cancelAttempt()
    const mine: Attempt = { target, cancelled: false }
    attempt.value = mine
    let timer: ReturnType<typeof setTimeout> | undefined
    try {
      // The back end's connect is not stoppable: a time-out or cancel only stops waiting.
      const timeout = new Promise<never>((_, reject) => {
        timer = setTimeout(() => {
          if (!mine.cancelled) reject('连接超时 (15s)')
        }, CONNECT_TIMEOUT_MS)
      })
      await Promise.race([invoke('connect_adb', { ip, port }), timeout])
      if (mine.cancelled) return
      device.ip = ip
      device.port = port
      device.isConnected = true
      await fetchDetails()
      await hooks.connected()
      lastDevice.value = { ip, port }
      localStorage.setItem('tv_last_device', JSON.stringify(lastDevice.value))
      connectOpen.value = false
      toast.success(`已连接到 ${ip}`)
    } catch (error) {
      if (mine.cancelled) return
      toast.error(`连接失败: ${errorText(error)}`)
    } finally {
      clearTimeout(timer)
      if (attempt.value === mine) attempt.value = null
    }
  }

  function manualConnect() {
    const ip = segments.join('.')
    const port = manualPort(portText.value)
    const target = `${ip}:${port}`
    if (attempt.value?.target === target) {
      cancelAttempt()
      return
    }
    if (attempt.value) cancelAttempt()
    if (segments.some((s) => s === '')) {
      toast.warning('请填写完整的 IP 地址')
      return
    }
    void connect(ip, port)
  }

  function onSegmentInput(i: number, event: Event) {
    const el = event.target as HTMLInputElement
    const v = el.value.slice(0, 3)
    segments[i] = v
    el.value = v
    if (v.length === 3 && i < 3) segmentInputs.value[i + 1]?.focus()
  }

  function connectButtonText(target: string) {
    if (connectingTarget.value !== target) return '连接'
    return hovered.value === target ? '停止' : '连接中'
  }

  async function scan() {
    scanning.value = true
    try {
      const found = await invoke('scan_local_network')
      scanList.value = (found ?? []).map(scannedDevice)
      if (scanList.value.length === 0) toast.info('未扫描到设备，请尝试手动连接')
    } catch (error) {
      toast.warning(`扫描失败: ${errorText(error)}`)
    } finally {
      scanning.value = false
    }
  }

  function openConnect() {
    connectOpen.value = true
    if (scanList.value.length === 0 && !scanning.value) void scan()
  }

  async function disconnect() {
    try {
      await messageBox.confirm('确定要断开当前设备的连接吗？', '断开连接', {
        type: 'warning',
        confirmButtonText: '断开',
        cancelButtonText: '取消',
      })
    } catch {
      return
    }
    try {
      await invoke('execute_adb_command', { args: adbArgs.disconnect(id.value) })
    } catch (error) {
      console.warn('adb disconnect failed:', error)
    }
    device.isConnected = false
    device.ip = ''
    hooks.disconnected()
    toast.success('已断开连接')
  }

  async function fetchDetails() {
    if (!device.isConnected) return
    try {
      const d = await invoke('get_device_details', { ip: device.ip, port: device.port })
      for (const k of DETAIL_KEYS) {
        if (d && k in d) (device as Record<string, unknown>)[k] = d[k]
      }
    } catch (error) {
      console.warn('get_device_details failed:', error)
      device.model = 'Unknown Device'
      toast.error(errorText(error))
    }
  }

  async function openTutorial() {
    try {
      await openUrl(TUTORIAL_URL)
    } catch (error) {
      console.warn('tutorial link failed:', error)
      toast.error('打开教程失败，请稍后重试')
    }
  }

  /** Fills the manual address from the last device and connects to it when asked to. */
  function start() {
    const last = lastDevice.value
    const parts = typeof last.ip === 'string' ? last.ip.split('.') : []
    if (parts.length === 4) parts.forEach((p, i) => (segments[i] = p))
    portText.value = String(last.port ?? 5555)
    if (autoConnect.value && last.ip) void connect(last.ip, Number(last.port) || 5555)
  }

  return {
    connectOpen,
    hovered,
    autoConnect,
    lastDevice,
    device,
    segments,
    portText,
    segmentInputs,
    scanList,
    scanning,
    scanFilter,
    id,
    connectingTarget,
    shownScan,
    cancelAttempt,
    connect,
    manualConnect,
    onSegmentInput,
    connectButtonText,
    scan,
    openConnect,
    disconnect,
    openTutorial,
    fetchDetails,
    start,
  }
}
