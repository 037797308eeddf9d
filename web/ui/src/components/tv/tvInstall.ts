// Installing an APK on the TV: chosen in a dialog or dropped on the window or
// the drop zone (the window's drop report carries the paths a page drop lacks).
import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue'
import { invoke } from '../../shell/core'
import { listen, type UnlistenFn } from '../../shell/event'
import { open as openDialog } from '../../shell/dialog'
import { toast } from '../../lib/toast'
import { errorText } from '../../lib/log'
import { isMacUserAgent } from '../../lib/platform'
import { apkDisplayName } from '../../lib/tvConsole'

export function useTvInstall(device: { isConnected: boolean }, id: Ref<string>, section: Ref<string>, refreshApps: () => Promise<void>) {
  const dragging = ref(false)
  const installingName = ref<string | null>(null)
  let dragDepth = 0
  let lastWindowDrop = 0

  async function installApk(path: string, name: string) {
    if (!device.isConnected) {
      toast.warning('请先连接设备')
      return
    }
    installingName.value = name
    toast.info(`开始安装 ${name}...`)
    try {
      await invoke('install_apk', { deviceId: id.value, apkPath: path })
      toast.success(`${name} 安装成功`)
      await refreshApps()
    } catch (error) {
      toast.error(`安装失败: ${errorText(error)}`)
    } finally {
      installingName.value = null
    }
  }

  async function chooseApk() {
    const path = await openDialog({ multiple: false, filters: [{ name: 'APK Files', extensions: ['apk'] }] }).catch((error) => {
      console.warn('APK dialog failed:', error)
      return null
    })
    if (typeof path !== 'string' || !path) return
    await installApk(path, apkDisplayName(path, isMacUserAgent()))
  }

  function onWindowDragEnter() {
    section.value = 'install'
    dragging.value = true
  }
  function onWindowDragLeave() {
    dragging.value = false
  }
  function onWindowDrop(paths: string[]) {
    lastWindowDrop = Date.now()
    dragging.value = false
    section.value = 'install'
    const path = paths[0]
    if (!path) return
    const name = apkDisplayName(path, isMacUserAgent())
    if (name.toLowerCase().endsWith('.apk')) void installApk(path, name)
    else toast.error('请拖入有效的 APK 文件')
  }

  function onZoneEnter() {
    dragDepth++
    dragging.value = true
  }
  function onZoneLeave() {
    dragDepth = Math.max(0, dragDepth - 1)
    if (dragDepth === 0) dragging.value = false
  }
  function onZoneDrop(event: DragEvent) {
    dragDepth = 0
    dragging.value = false
    const file = event.dataTransfer?.files?.[0] as (File & { path?: string }) | undefined
    if (!file) return
    if (!file.name.endsWith('.apk')) {
      toast.error('请拖入有效的 APK 文件')
      return
    }
    if (file.path) {
      void installApk(file.path, file.name)
      return
    }
    // This web view gives page drops no paths; the window's own drop report
    // (which does carry them) handles the same drop, so stay quiet when it came.
    setTimeout(() => {
      if (Date.now() - lastWindowDrop > 1500) toast.error('无法获取文件路径 (请尝试重启应用或使用选择按钮)')
    }, 400)
  }

  const preventDefault = (e: Event) => e.preventDefault()
  const unlisteners: UnlistenFn[] = []

  onMounted(async () => {
    window.addEventListener('dragover', preventDefault)
    window.addEventListener('drop', preventDefault)
    try {
      unlisteners.push(await listen('corvel://drag-enter', () => onWindowDragEnter()))
      unlisteners.push(await listen('corvel://drag-leave', () => onWindowDragLeave()))
      unlisteners.push(await listen('corvel://drag-drop', (e) => onWindowDrop(e.payload?.paths ?? [])))
    } catch (error) {
      console.warn('drag-and-drop listeners failed:', error)
    }
  })

  onBeforeUnmount(() => {
    window.removeEventListener('dragover', preventDefault)
    window.removeEventListener('drop', preventDefault)
    for (const u of unlisteners.splice(0)) u()
  })

  return { dragging, installingName, chooseApk, onZoneEnter, onZoneLeave, onZoneDrop }
}
