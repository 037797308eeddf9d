// The file manager's upload and download queues: one file at a time each, every
// upload bound to the server it was dropped on, the panels' counters, and the
// store's transfer state kept in step (a cancelled upload stays shown, marked).
import { computed, watch } from 'vue'
import { invoke } from '../../shell/core'
import { toast } from '../../lib/toast'
import { DOWNLOAD_TEXTS, TransferQueue, UPLOAD_TEXTS } from '../../lib/transferQueue'
import type { UploadState, useWebdavStore } from '../../stores/webdav'

type LogLine = (level: 'info' | 'warn' | 'error', text: string, detail?: unknown) => void

export interface UploadItem {
  id: string
  kind: 'browserFile' | 'localPath'
  displayName: string
  targetDirectory: string
  /** The server the file was dropped on: it goes there or nowhere. */
  server: string
  file?: File
  localPath?: string
}
export interface DownloadItem {
  id: string
  basename: string
  displayName: string
  savePath: string
  fileSize: number
  sourcePath: string
  autoOpenAfterDownload: boolean
}

export const NOT_CONNECTED = '未连接文件服务，文件未上传'
const SERVER_CHANGED = '文件服务已切换或已断开，此文件未上传'

export interface QueueHooks {
  logLine: LogLine
  rememberCopy(dir: string, basename: string, savedPath: string): void
  /** Files being opened: a download that opens its file ends that. */
  opening: Set<string>
}

export function useTransferQueues(webdav: ReturnType<typeof useWebdavStore>, { logLine, rememberCopy, opening }: QueueHooks) {
  // The store's cancel clears the upload state; the panel keeps the last one, marked cancelled.
  let lastUpload: UploadState | null = null
  watch(
    () => webdav.currentUpload,
    (s) => {
      if (s) lastUpload = { ...s }
    },
  )

  const uploads = new TransferQueue<UploadItem>(UPLOAD_TEXTS, {
    nameOf: (i) => i.displayName,
    toast: (k, t) => toast[k](t),
    markCancelled: (m) => {
      const s = webdav.currentUpload ?? lastUpload
      if (s) webdav.setUploadState({ ...s, status: 'error', message: m })
    },
    cancelCurrent: () => webdav.cancelCurrentUpload(),
    run: async (item) => {
      if (!webdav.isConnected || webdav.config.url !== item.server) throw new Error(SERVER_CHANGED)
      if (item.kind === 'localPath' && item.localPath) {
        logLine('info', '[WebDAV][NativeUpload] UI request received', {
          fileName: item.displayName,
          localPath: item.localPath,
          targetDirectory: item.targetDirectory,
          url: webdav.config.url,
        })
        await webdav.uploadLocalFileToDirectory(item.localPath, item.targetDirectory)
      } else if (item.kind === 'browserFile' && item.file) {
        logLine('info', '[WebDAV][Upload] UI request received', {
          fileName: item.displayName,
          fileSize: item.file.size,
          targetDirectory: item.targetDirectory,
          url: webdav.config.url,
        })
        await webdav.uploadFileToDirectory(item.file, item.targetDirectory)
      } else {
        throw new Error('无效的上传任务')
      }
    },
    onFailure: (item, message, error) =>
      logLine('error', '[UploadQueue] Upload failed', {
        fileName: item.displayName,
        localPath: item.localPath ?? null,
        currentPath: webdav.currentPath,
        message,
        stack: error instanceof Error ? error.stack : null,
      }),
  })

  const downloads = new TransferQueue<DownloadItem>(DOWNLOAD_TEXTS, {
    nameOf: (i) => i.displayName,
    toast: (k, t) => toast[k](t),
    markCancelled: (m) => {
      if (webdav.currentDownload) webdav.setDownloadState({ ...webdav.currentDownload, status: 'error', message: m })
    },
    cancelCurrent: () => webdav.cancelCurrentDownload(),
    run: async (item) => {
      logLine('info', '[WebDAV][NativeDownload] UI request received', {
        fileName: item.displayName,
        basename: item.basename,
        fileSize: item.fileSize,
        savePath: item.savePath,
        currentPath: webdav.currentPath,
        url: webdav.config.url,
      })
      webdav.setDownloadState({
        fileName: item.displayName,
        fileSize: item.fileSize,
        downloadedBytes: 0,
        progress: 0,
        status: 'downloading',
        message: item.fileSize > 0 ? '正在准备下载...' : '正在准备下载，暂未获取到文件大小...',
      })
      await webdav.downloadRemoteFile(item.basename, item.savePath, item.fileSize, item.sourcePath)
      rememberCopy(item.sourcePath, item.basename, item.savePath)
      if (item.autoOpenAfterDownload) await invoke('open_file_externally', { path: item.savePath })
    },
    onFailure: (item, message, error) =>
      logLine('error', '[DownloadQueue] Download failed', {
        fileName: item.displayName,
        savePath: item.savePath,
        currentPath: webdav.currentPath,
        message,
        stack: error instanceof Error ? error.stack : null,
      }),
    afterItem: (item) => {
      if (item.autoOpenAfterDownload) opening.delete(item.basename)
    },
  })

  function clearFinishedPanels() {
    const up = webdav.currentUpload
    if (up && uploads.idle() && (up.status === 'success' || up.message.includes('取消'))) {
      webdav.clearUploadState()
      uploads.resetCounters()
    }
    const down = webdav.currentDownload
    if (down && downloads.idle() && (down.status === 'success' || down.message.includes('取消'))) {
      webdav.clearDownloadState()
      downloads.resetCounters()
    }
  }

  function queueUploads(items: Omit<UploadItem, 'server'>[]) {
    if (!webdav.isConnected) {
      toast.warning(NOT_CONNECTED)
      return
    }
    const server = webdav.config.url
    void uploads.enqueue(items.map((i) => ({ ...i, server })))
  }

  const uploadCounter = computed(() => (webdav.currentUpload, uploads.state.total, uploads.state.completed, uploads.state.failed, uploads.counterLine()))
  const downloadCounter = computed(() => (webdav.currentDownload, downloads.state.total, downloads.state.completed, downloads.state.failed, downloads.counterLine()))

  return { uploads, downloads, clearFinishedPanels, queueUploads, uploadCounter, downloadCounter }
}
