// The TV console's app list: user and system packages with their running state
// and the names a person gave them, and the launch, stop, uninstall and rename
// operations (each an adb argument list).
import { computed, ref, watch, type Ref } from 'vue'
import { messageBox } from '../../lib/messageBox'
import { invoke } from '../../shell/core'
import { toast } from '../../lib/toast'
import { errorText } from '../../lib/log'
import { adbArgs, buildAppList, filterApps, needsPlainPs, parseRunning, readStoredJson, type AppEntry, type AppFilter } from '../../lib/tvConsole'

export const FILTERS: Array<{ value: AppFilter; label: string }> = [
  { value: 'all', label: '全部' },
  { value: 'user', label: '用户应用' },
  { value: 'system', label: '系统应用' },
  { value: 'running', label: '正在运行' },
]

export function useTvApps(device: { isConnected: boolean }, id: Ref<string>) {
  const customNames = ref<Record<string, string>>(readStoredJson('customAppNames', {}))
  const apps = ref<AppEntry[]>([])
  const appSearch = ref('')
  const appFilter = ref<AppFilter>('user')
  const shownApps = computed(() => filterApps(apps.value, appFilter.value, appSearch.value))

  watch(customNames, (v) => localStorage.setItem('customAppNames', JSON.stringify(v)), { deep: true })

  const adb = (args: string[]) => invoke('execute_adb_command', { args })

  async function refreshApps() {
    if (!device.isConnected) return
    const dev = id.value
    let running = new Set<string>()
    try {
      let out = await adb(adbArgs.psAll(dev))
      if (needsPlainPs(out)) out = await adb(adbArgs.ps(dev))
      running = parseRunning(out)
    } catch (error) {
      console.warn('process list failed:', error)
    }
    try {
      const user = await adb(adbArgs.userPackages(dev))
      const system = await adb(adbArgs.systemPackages(dev))
      apps.value = buildAppList(user, system, running, customNames.value)
    } catch (error) {
      console.warn('package list failed:', error)
    }
  }

  async function launchApp(app: AppEntry) {
    try {
      await adb(adbArgs.launch(id.value, app.packageName))
      app.isRunning = true
      toast.success(`已启动 ${app.appName}`)
    } catch (error) {
      toast.error(`启动失败: ${errorText(error)}`)
    }
  }

  async function stopApp(app: AppEntry) {
    try {
      await adb(adbArgs.stop(id.value, app.packageName))
      app.isRunning = false
      toast.success(`已停止 ${app.appName}`)
    } catch (error) {
      toast.error(`停止失败: ${errorText(error)}`)
    }
  }

  async function uninstallApp(app: AppEntry) {
    try {
      await messageBox.confirm(`确定要卸载 ${app.appName} 吗？`, '卸载应用', {
        type: 'warning',
        confirmButtonText: '卸载',
        cancelButtonText: '取消',
      })
    } catch {
      return
    }
    try {
      await adb(adbArgs.uninstall(id.value, app.packageName))
      apps.value = apps.value.filter((a) => a !== app)
      toast.success('应用已卸载')
    } catch (error) {
      toast.error(`卸载失败: ${errorText(error)}`)
    }
  }

  async function renameApp(app: AppEntry) {
    let value: string
    try {
      const answer = await messageBox.prompt('请输入新的应用名称', '重命名应用', {
        confirmButtonText: '保存',
        cancelButtonText: '取消',
        inputValue: app.appName,
      })
      value = answer.value ?? ''
    } catch {
      return
    }
    const name = value.trim()
    if (!name) return
    customNames.value = { ...customNames.value, [app.packageName]: name }
    app.appName = name
    toast.success('已更新应用名称')
  }

  return { apps, appSearch, appFilter, shownApps, refreshApps, launchApp, stopApp, uninstallApp, renameApp }
}
