// The window's one WebDAV connection: client, current directory and listing,
// and the state of the current upload and download. Local-file uploads and
// every download to disk go through the back end's transfer commands.
import { defineStore } from 'pinia'
import { ref, shallowRef } from 'vue'
import { invoke } from '../shell/core'
import { errorText } from '../lib/log'
import { createDavClient, basicAuth, type DavClient, type DavEntry } from '../lib/webdav/davClient'
import {
  aliasesFor,
  applyManifest,
  describeUploadHttpError,
  DETAIL_CHARS,
  filterListing,
  isPcTransferFolder,
  joinDavUrl,
  localBaseName,
  MANIFEST_NAME,
  normalizeDavPath,
  remotePathIn,
  uploadSizePolicy,
} from '../lib/webdav/helpers'
import {
  answersPlainRequest,
  connectWithTvWake,
  failedWithoutAnswer,
  isTvWebdavDevice,
  logWebdav,
  withMetadataTimeout,
  type WebdavDeviceInfo,
} from '../lib/webdav/target'

export interface WebdavConfig {
  url: string
  username: string
  password: string
}

export interface UploadState {
  fileName: string
  fileSize: number
  uploadedBytes: number
  progress: number
  status: 'uploading' | 'success' | 'error'
  message: string
}

export interface DownloadState {
  fileName: string
  fileSize: number
  downloadedBytes: number
  progress: number
  status: 'downloading' | 'success' | 'error'
  message: string
}

export type WebdavFile = DavEntry

/** The sender headers a receiving desktop records for an upload. */
export async function buildSenderHeaders(targetIp?: string | null): Promise<Record<string, string>> {
  const headers: Record<string, string> = { 'X-QRV-Device-Type': 'pc' }
  const take = async (name: string, read: () => Promise<string>) => {
    try {
      const v = await read()
      if (typeof v === 'string' && v) headers[name] = v
    } catch {
      // a failed lookup only leaves the header out
    }
  }
  await take('X-QRV-Sender-Ip', () => invoke('get_local_ip_for_target', { targetIp: targetIp ?? null }))
  await take('X-QRV-Device-Name', () => invoke('get_local_host_name'))
  await take('X-QRV-Device-Id', () => invoke('get_local_mac_address'))
  return headers
}

const TV_DOWN_WOKEN = '电视文件服务暂时不可用，已尝试自动拉起“我的文件”，请稍后重试'
const TV_DOWN = '电视文件服务暂时不可用，请确认设备在线后重试'
const OTHER_DOWN = '请检查设备是否在线，电视设备需打开青禾投屏->我的文件'
export const CROSS_ORIGIN_REFUSED = '该服务器在线，但拒绝了本应用网页的跨域检查（CORS），文件管理无法访问它'

export const useWebdavStore = defineStore('webdav', () => {
  const client = shallowRef<DavClient | null>(null)
  const isConnected = ref(false)
  const currentPath = ref('/')
  const files = ref<WebdavFile[]>([])
  const config = ref<WebdavConfig>({ url: '', username: '', password: '' })
  const currentDevice = ref<WebdavDeviceInfo | null>(null)
  const currentUpload = ref<UploadState | null>(null)
  const currentDownload = ref<DownloadState | null>(null)
  let runningXhr: XMLHttpRequest | null = null
  // Bumped by each listing asked for: one that comes back after a later one was asked is stale.
  let listings = 0

  const safeDevice = () => currentDevice.value ?? null

  function disconnectKeepingTransfers() {
    client.value = null
    isConnected.value = false
    currentPath.value = '/'
    files.value = []
    config.value = { url: '', username: '', password: '' }
    currentDevice.value = null
  }

  function reset() {
    client.value = null
    isConnected.value = false
    currentPath.value = '/'
    files.value = []
    config.value = { url: '', username: '', password: '' }
    currentDevice.value = null
    currentUpload.value = null
    currentDownload.value = null
  }

  async function fetchFiles(path?: string) {
    const c = client.value
    if (!c) {
      console.warn('[WebDAV] no client: listing skipped')
      return
    }
    const dir = path ?? currentPath.value
    const mine = ++listings
    const entries = await withMetadataTimeout('读取远程目录', () => c.getDirectoryContents(dir), { path: dir })
    let aliases = aliasesFor(dir)
    if (entries.some((e) => e.basename === MANIFEST_NAME)) {
      try {
        const text = await c.getFileContents(remotePathIn(dir, MANIFEST_NAME), 'text')
        aliases = applyManifest(aliases, text)
      } catch (error) {
        console.warn('[WebDAV] alias manifest unreadable:', error)
      }
    }
    // A listing that finished after the connection was replaced, or after a later
    // listing was asked for (which shows the folder as it is now), is dropped.
    if (client.value !== c || mine !== listings) return
    files.value = filterListing(entries, dir, aliases)
    if (path !== undefined) currentPath.value = path
  }

  async function connect(cfg: WebdavConfig, device?: WebdavDeviceInfo | null, onStatus?: (text: string) => void): Promise<true> {
    logWebdav('info', '[Connect] Connecting to device', {
      url: cfg.url,
      deviceInfo: device ?? null,
      hasUsername: !!cfg.username,
      hasPassword: !!cfg.password,
      previousDevice: safeDevice(),
      previousPath: currentPath.value,
      previouslyConnected: isConnected.value,
    })
    // Switching servers drops the current one first: while the new one is
    // tried, and after it failed, nothing (a drop, an upload) goes to the old.
    const switching = isConnected.value && config.value.url !== cfg.url
    if (switching) {
      logWebdav('info', '[Connect] Leaving the current server for another', { previousUrl: config.value.url, previousDevice: safeDevice(), url: cfg.url })
      disconnectKeepingTransfers()
    }
    const previous = {
      client: client.value,
      isConnected: isConnected.value,
      config: config.value,
      device: currentDevice.value,
      path: currentPath.value,
      files: files.value,
    }
    try {
      const c = createDavClient(cfg.url, { username: cfg.username || undefined, password: cfg.password || undefined })
      const status = (text: string) => {
        onStatus?.(text)
        if (currentUpload.value) currentUpload.value = { ...currentUpload.value, status: 'uploading', message: text }
      }
      const probe = await connectWithTvWake(c, device ?? null, status)
      logWebdav('info', '[Connect] Probe result received', {
        url: cfg.url,
        deviceInfo: device ?? null,
        connected: probe.connected,
        targetRootPath: probe.targetRootPath,
        tvWakeAttempted: probe.tvWakeAttempted,
      })
      if (!probe.connected) {
        if (failedWithoutAnswer(probe.error) && (await answersPlainRequest(cfg.url))) {
          logWebdav('warn', '[Connect] The server answers but refuses the cross-origin check', { url: cfg.url, deviceInfo: device ?? null })
          throw new Error(CROSS_ORIGIN_REFUSED)
        }
        if (isTvWebdavDevice(device)) throw new Error(probe.tvWakeAttempted ? TV_DOWN_WOKEN : TV_DOWN)
        throw new Error(OTHER_DOWN)
      }
      client.value = c
      config.value = { ...cfg }
      isConnected.value = true
      currentPath.value = probe.targetRootPath
      if (device) currentDevice.value = { ...device }
      try {
        await fetchFiles(probe.targetRootPath)
      } catch (error) {
        const canContinue = !!currentUpload.value && device?.deviceType === 'pc'
        logWebdav('warn', '[Connect] Initial directory fetch failed', {
          url: cfg.url,
          deviceInfo: device ?? null,
          currentPath: currentPath.value,
          error: errorText(error),
          canContinue,
        })
        if (!canContinue) throw error
      }
      logWebdav('info', '[Connect] Device connection established', { url: cfg.url, deviceInfo: device ?? null, currentPath: currentPath.value })
      return true
    } catch (error) {
      const willRestore = previous.isConnected && !!previous.client
      logWebdav('error', '[Connect] Device connection failed', {
        url: cfg.url,
        deviceInfo: device ?? null,
        error: errorText(error),
        willRestorePreviousState: willRestore,
      })
      if (willRestore) {
        logWebdav('info', '[Connect] Restoring previous connection state', { previousDevice: previous.device, previousPath: previous.path })
        client.value = previous.client
        isConnected.value = previous.isConnected
        config.value = previous.config
        currentDevice.value = previous.device
        currentPath.value = previous.path
        files.value = previous.files
      } else {
        // A first connect that failed (also at its first listing) leaves the store
        // disconnected rather than half connected to a device it cannot list.
        client.value = null
        isConnected.value = false
        config.value = { url: '', username: '', password: '' }
        currentDevice.value = null
        currentPath.value = '/'
        files.value = []
      }
      throw error
    }
  }

  async function changeDirectory(path: string) {
    const c = client.value
    if (!c || !path.startsWith('/')) return
    await withMetadataTimeout('切换目录', () => c.getDirectoryContents(path), { path })
    currentPath.value = path
    await fetchFiles(path)
  }

  async function createDirectory(name: string) {
    const c = client.value
    if (!c) return
    const p = remotePathIn(currentPath.value, name)
    await withMetadataTimeout('创建远程目录', () => c.createDirectory(p), { path: p })
    await fetchFiles()
  }

  async function createFile(name: string, content = '') {
    const c = client.value
    if (!c) return
    await c.putFileContents(remotePathIn(currentPath.value, name), content)
    await fetchFiles()
  }

  async function deleteFile(name: string) {
    const c = client.value
    if (!c) return
    await c.deleteFile(remotePathIn(currentPath.value, name))
    await fetchFiles()
  }

  async function downloadFile(name: string): Promise<Uint8Array | undefined> {
    const c = client.value
    if (!c) return undefined
    return c.getFileContents(remotePathIn(currentPath.value, name), 'binary')
  }

  async function downloadRemoteFile(name: string, savePath: string, expectedSize = 0, sourceDirectory?: string) {
    if (!client.value) return
    const dir = sourceDirectory ?? currentPath.value
    const davPath = remotePathIn(dir, name)
    const downloadUrl = joinDavUrl(config.value.url, davPath)
    const started = Date.now()
    const hasAuth = !!config.value.username
    logWebdav('info', '[NativeDownload] Starting remote file download', {
      filename: name,
      savePath,
      currentPath: currentPath.value,
      davPath,
      downloadUrl,
      hasAuth,
    })
    try {
      await invoke('download_webdav_remote_file', {
        downloadUrl,
        savePath,
        expectedFileSize: expectedSize,
        username: config.value.username || null,
        password: config.value.password || null,
      })
      logWebdav('info', '[NativeDownload] Download completed', { filename: name, savePath, elapsedMs: Date.now() - started })
    } catch (error) {
      const message = errorText(error)
      logWebdav('error', '[NativeDownload] Download failed', {
        filename: name,
        savePath,
        davPath,
        downloadUrl,
        elapsedMs: Date.now() - started,
        message,
      })
      throw new Error(message)
    }
  }

  async function uploadFileToDirectory(file: File, directory: string) {
    const c = client.value
    if (!c) throw new Error('未连接文件服务，文件未上传')
    const dir = normalizeDavPath(directory)
    const davPath = remotePathIn(dir, file.name)
    const policy = uploadSizePolicy(file.size)
    const started = Date.now()
    const sender = await buildSenderHeaders(currentDevice.value?.ip ?? null)
    const uploadUrl = joinDavUrl(config.value.url, davPath)
    const fields = { fileName: file.name, fileSize: file.size, davPath, uploadUrl }
    try {
      if (dir !== '/') await c.createDirectory(dir, { recursive: true }).catch(() => undefined)
      const headers: Record<string, string> = { 'Content-Type': 'application/octet-stream', ...sender }
      if (config.value.username) headers.Authorization = basicAuth(config.value.username, config.value.password)
      logWebdav('info', '[Upload] Starting upload', {
        fileName: file.name,
        fileSize: file.size,
        currentPath: currentPath.value,
        targetDirectory: dir,
        davPath,
        uploadUrl,
        hasAuth: !!config.value.username,
        timeoutMs: policy.timeoutMs,
        uploadTier: policy.isLargeFile ? 'large' : 'normal',
      })
      logWebdav('info', '[Upload] Using File body directly', { fileName: file.name, bytes: file.size })
      currentUpload.value = {
        fileName: file.name,
        fileSize: file.size,
        uploadedBytes: 0,
        progress: 0,
        status: 'uploading',
        message: policy.isLargeFile ? policy.reason : '正在上传...',
      }
      await new Promise<void>((resolve, reject) => {
        const xhr = new XMLHttpRequest()
        runningXhr = xhr
        let lastLogged = -1
        xhr.open('PUT', uploadUrl, true)
        for (const [k, v] of Object.entries(headers)) xhr.setRequestHeader(k, v)
        xhr.timeout = policy.timeoutMs
        xhr.upload.onprogress = (ev) => {
          const total = ev.lengthComputable && ev.total > 0 ? ev.total : file.size
          const percent = total > 0 ? Math.min(100, Math.round((ev.loaded / total) * 100)) : 0
          currentUpload.value = {
            fileName: file.name,
            fileSize: file.size,
            uploadedBytes: ev.loaded,
            progress: percent,
            status: 'uploading',
            message: policy.isLargeFile ? '大文件上传可能较慢，请耐心等待' : '正在上传...',
          }
          if (percent >= lastLogged + 10 || percent === 100) {
            lastLogged = percent
            logWebdav('info', '[Upload] Progress update', { fileName: file.name, uploadedBytes: ev.loaded, totalBytes: total, progress: percent })
          }
        }
        const xhrFields = () => ({
          ...fields,
          elapsedMs: Date.now() - started,
          readyState: xhr.readyState,
          status: xhr.status,
          statusText: xhr.statusText,
          responseURL: xhr.responseURL,
          responseText: String(xhr.responseText ?? '').slice(0, DETAIL_CHARS),
        })
        xhr.onerror = () => {
          logWebdav('error', '[Upload] XHR network error', xhrFields())
          reject(new Error(describeUploadHttpError(xhr.status, xhr.statusText)))
        }
        xhr.onabort = () => reject(new Error('上传已取消'))
        xhr.ontimeout = () => {
          logWebdav('error', '[Upload] Timeout reached, aborting request', { ...xhrFields(), timeoutMs: policy.timeoutMs })
          reject(new Error(`上传超时：${Date.now() - started}ms 未完成`))
        }
        xhr.onload = () => {
          const ok = xhr.status >= 200 && xhr.status < 300
          logWebdav('info', '[Upload] Response received', {
            fileName: file.name,
            status: xhr.status,
            statusText: xhr.statusText,
            ok,
            elapsedMs: Date.now() - started,
          })
          if (xhr.status >= 400) {
            const detail = String(xhr.responseText ?? '').slice(0, DETAIL_CHARS)
            logWebdav('error', '[Upload] Request failed', {
              ...fields,
              status: xhr.status,
              statusText: xhr.statusText,
              detail,
              elapsedMs: Date.now() - started,
            })
            const text = describeUploadHttpError(xhr.status, xhr.statusText)
            reject(new Error(detail ? `${text}，详情：${detail}` : text))
            return
          }
          resolve()
        }
        xhr.send(file)
      }).finally(() => {
        runningXhr = null
      })
      currentUpload.value = {
        fileName: file.name,
        fileSize: file.size,
        uploadedBytes: file.size,
        progress: 100,
        status: 'success',
        message: '上传完成',
      }
      await fetchFiles()
    } catch (error) {
      const message = errorText(error)
      currentUpload.value = {
        fileName: file.name,
        fileSize: file.size,
        uploadedBytes: currentUpload.value?.uploadedBytes ?? 0,
        progress: currentUpload.value?.progress ?? 0,
        status: 'error',
        message,
      }
      logWebdav('error', '[Upload] Failed to upload file', {
        fileName: file.name,
        fileSize: file.size,
        davPath,
        uploadUrl,
        elapsedMs: Date.now() - started,
        errorName: error instanceof Error ? error.name : 'Error',
        message,
        stack: error instanceof Error ? (error.stack ?? null) : null,
      })
      throw new Error(message)
    }
  }

  async function uploadLocalFileToDirectory(localPath: string, directory: string) {
    const c = client.value
    if (!c) throw new Error('未连接文件服务，文件未上传')
    const fileName = localBaseName(localPath)
    const dir = normalizeDavPath(directory)
    const davPath = remotePathIn(dir, fileName)
    const uploadUrl = joinDavUrl(config.value.url, davPath)
    const started = Date.now()
    const sender = await buildSenderHeaders(currentDevice.value?.ip ?? null)
    logWebdav('info', '[NativeUpload] Starting local file upload', {
      localPath,
      fileName,
      currentPath: currentPath.value,
      targetDirectory: dir,
      davPath,
      uploadUrl,
      hasAuth: !!config.value.username,
    })
    try {
      const device = currentDevice.value
      if (isTvWebdavDevice(device)) {
        const r = await connectWithTvWake(c, device, (text) => {
          currentUpload.value = {
            fileName,
            fileSize: currentUpload.value?.fileSize ?? 0,
            uploadedBytes: 0,
            progress: 0,
            status: 'uploading',
            message: text,
          }
        })
        if (!r.connected) throw new Error(r.tvWakeAttempted ? TV_DOWN_WOKEN : TV_DOWN)
      }
      if (dir !== '/' && !isPcTransferFolder(dir, device)) {
        // Running out of time fails the upload; a refused MKCOL itself does not.
        await withMetadataTimeout('创建上传目录', () => c.createDirectory(dir, { recursive: true }).catch(() => undefined), { dir })
      }
      await invoke('upload_webdav_local_file', {
        localPath,
        uploadUrl,
        username: config.value.username || null,
        password: config.value.password || null,
        headers: sender,
      })
    } catch (error) {
      const message = errorText(error)
      logWebdav('error', '[NativeUpload] Upload failed', { localPath, fileName, davPath, uploadUrl, elapsedMs: Date.now() - started, message })
      throw new Error(message)
    }
    logWebdav('info', '[NativeUpload] Upload completed', { localPath, fileName, elapsedMs: Date.now() - started })
    try {
      await fetchFiles(dir)
    } catch (error) {
      logWebdav('warn', '[NativeUpload] Post-upload refresh skipped', { localPath, fileName, normalizedDirectory: dir, error: errorText(error) })
    }
  }

  const setUploadState = (s: UploadState | null) => (currentUpload.value = s)
  const clearUploadState = () => (currentUpload.value = null)
  const setDownloadState = (s: DownloadState | null) => (currentDownload.value = s)
  const clearDownloadState = () => (currentDownload.value = null)

  async function cancelCurrentUpload() {
    runningXhr?.abort()
    await invoke('cancel_webdav_upload').catch(() => undefined)
    currentUpload.value = null
  }

  async function cancelCurrentDownload() {
    await invoke('cancel_webdav_download').catch(() => undefined)
  }

  return {
    client,
    isConnected,
    currentPath,
    files,
    config,
    currentDevice,
    currentUpload,
    currentDownload,
    reset,
    connect,
    fetchFiles,
    changeDirectory,
    createDirectory,
    createFile,
    deleteFile,
    downloadFile,
    downloadRemoteFile,
    uploadFileToDirectory,
    uploadLocalFileToDirectory,
    setUploadState,
    clearUploadState,
    setDownloadState,
    clearDownloadState,
    cancelCurrentUpload,
    cancelCurrentDownload,
    $reset: reset,
  }
})
