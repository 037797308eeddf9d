// The TV's screen: screenshots, recordings with their size, bit rate and time
// limit (kept across starts), the save folder, and the preview polled while the
// section is shown.
import { onBeforeUnmount, onMounted, ref, watch, type Ref } from 'vue'
import { invoke } from '../../shell/core'
import { open as openDialog } from '../../shell/dialog'
import { downloadDir } from '../../shell/path'
import { toast } from '../../lib/toast'
import { errorText } from '../../lib/log'
import { readStoredInt } from '../../lib/tvConsole'

const PREVIEW_INTERVAL_MS = 2_000

export const SIZE_OPTIONS = [
  { label: '原画 (默认)', value: '' },
  { label: '1080P', value: '1920x1080' },
  { label: '720P', value: '1280x720' },
  { label: '480P', value: '854x480' },
]
export const BITRATE_OPTIONS = [2, 6, 12, 18]
export const LIMIT_OPTIONS = [10, 30, 60, 180]

export function useTvScreen(device: { isConnected: boolean }, id: Ref<string>, section: Ref<string>) {
  const recording = ref(false)
  const elapsed = ref(0)
  let recordTimer: ReturnType<typeof setInterval> | undefined
  const saveFolder = ref(localStorage.getItem('screen_record_path') ?? '')
  const recordSize = ref(localStorage.getItem('record_size') ?? '')
  const recordBitrate = ref(readStoredInt('record_bitrate', 6))
  const recordTimeLimit = ref(readStoredInt('record_time_limit', 180))
  const previewImage = ref<string | null>(null)
  let previewTimer: ReturnType<typeof setInterval> | undefined
  const previewLoading = ref(false)

  watch(recordSize, (v) => localStorage.setItem('record_size', v))
  watch(recordBitrate, (v) => localStorage.setItem('record_bitrate', String(v)))
  watch(recordTimeLimit, (v) => localStorage.setItem('record_time_limit', String(v)))

  async function screenshot() {
    if (!device.isConnected || recording.value) return
    toast.info('正在截图...')
    try {
      await invoke('capture_screenshot', { deviceId: id.value, savePath: saveFolder.value })
      toast.success('截图已保存')
    } catch (error) {
      toast.error(`截图失败: ${errorText(error)}`)
    }
  }

  async function startRecording() {
    if (!device.isConnected) return
    const limit = recordTimeLimit.value
    try {
      await invoke('start_screen_recording', {
        deviceId: id.value,
        size: recordSize.value === '' ? null : recordSize.value,
        bitRate: recordBitrate.value,
        timeLimit: limit,
      })
    } catch (error) {
      toast.error(`录制失败: ${errorText(error)}`)
      return
    }
    recording.value = true
    elapsed.value = 0
    clearInterval(recordTimer)
    recordTimer = setInterval(() => {
      elapsed.value++
      if (elapsed.value >= limit) {
        void stopRecording()
        toast.warning(`已达到录制时长限制 (${limit}秒)，自动停止并保存`)
      }
    }, 1000)
    toast.success('开始录制')
  }

  async function stopRecording() {
    clearInterval(recordTimer)
    recordTimer = undefined
    toast.info('正在停止录制并拉取文件...')
    try {
      await invoke('stop_screen_recording', { deviceId: id.value, savePath: saveFolder.value })
      recording.value = false
      toast.success('录制完成')
    } catch (error) {
      recording.value = false
      toast.error(`停止录制失败: ${errorText(error)}`)
    }
  }

  async function chooseSaveFolder() {
    const dir = await openDialog({ directory: true, multiple: false, defaultPath: saveFolder.value || undefined }).catch((error) => {
      console.warn('folder dialog failed:', error)
      return null
    })
    if (typeof dir !== 'string' || !dir) return
    saveFolder.value = dir
    localStorage.setItem('screen_record_path', dir)
  }

  async function openSaveFolder() {
    if (!saveFolder.value) return
    try {
      await invoke('open_file_externally', { path: saveFolder.value })
    } catch (error) {
      console.warn('opening the save folder failed:', error)
    }
  }

  function stopPreview() {
    clearInterval(previewTimer)
    previewTimer = undefined
    previewImage.value = null
  }

  async function previewTick() {
    if (!device.isConnected || section.value !== 'screen') {
      stopPreview()
      return
    }
    if (recording.value) return
    previewLoading.value = true
    try {
      previewImage.value = await invoke('get_screen_preview', { deviceId: id.value })
    } catch {
      // the last picture stays
    } finally {
      previewLoading.value = false
    }
  }

  watch(
    () => section.value === 'screen' && device.isConnected,
    (on) => {
      if (on && !previewTimer) {
        void previewTick()
        previewTimer = setInterval(() => void previewTick(), PREVIEW_INTERVAL_MS)
      } else if (!on) {
        stopPreview()
      }
    },
  )

  onMounted(async () => {
    if (!saveFolder.value) {
      try {
        saveFolder.value = await downloadDir()
      } catch (error) {
        console.warn('download folder unknown:', error)
        saveFolder.value = 'Downloads'
      }
    }
  })

  onBeforeUnmount(() => {
    stopPreview()
    clearInterval(recordTimer)
  })

  return {
    recording,
    elapsed,
    saveFolder,
    recordSize,
    recordBitrate,
    recordTimeLimit,
    previewImage,
    previewLoading,
    screenshot,
    startRecording,
    stopRecording,
    chooseSaveFolder,
    openSaveFolder,
  }
}
