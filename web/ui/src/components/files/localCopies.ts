// Where the file manager's downloads went: per device, folder and remote name,
// the last saved path and the folders it was saved to, so a file downloaded once
// opens and shows locally while it is still there with the remote size.
import * as fs from '../../shell/fs'
import type { DavEntry } from '../../lib/webdav/davClient'
import { safeLocalName } from '../../lib/webdav/helpers'
import {
  candidatePaths,
  folderOf,
  normalizeLocal,
  remember as rememberIn,
  remoteFileKey,
  REMEMBERED_FOLDERS,
  type Remembered,
} from '../../lib/fileManager'
import type { useWebdavStore } from '../../stores/webdav'

type LogLine = (level: 'info' | 'warn' | 'error', text: string, detail?: unknown) => void

export function useLocalCopies(webdav: ReturnType<typeof useWebdavStore>, logLine: LogLine) {
  const rememberedDownloads = new Map<string, Remembered>()
  const deviceKey = () => webdav.currentDevice?.ip || webdav.config.url || 'unknown-device'

  function rememberCopy(dir: string, basename: string, savedPath: string) {
    const key = remoteFileKey(deviceKey(), dir, basename)
    const entry = rememberIn(rememberedDownloads, key, savedPath)
    logLine('info', 'Remember downloaded file path', {
      remoteFileKey: key,
      sourcePath: dir,
      basename,
      savePath: entry.path,
      candidateDirectories: entry.folders,
    })
  }

  async function findLocalCopy(entry: DavEntry, dir: string): Promise<string | null> {
    if (entry.type === 'directory') return null
    const key = remoteFileKey(deviceKey(), dir, entry.basename)
    const known = rememberedDownloads.get(key)
    const candidates = candidatePaths(known, safeLocalName(entry.basename))
    logLine('info', 'Resolve downloaded file start', {
      remoteFileKey: key,
      sourcePath: dir,
      basename: entry.basename,
      expectedSize: entry.size,
      rememberedPath: known?.path ?? null,
      candidateDirectories: known?.folders ?? [],
      candidatePaths: candidates,
    })
    for (const p of candidates) {
      const info = await fs.stat(p).catch(() => null)
      const matches = !!info?.isFile && (!(entry.size > 0) || info.size === entry.size)
      if (!matches) {
        if (info) logLine('warn', 'Resolve downloaded file candidate mismatch', { remoteFileKey: key, candidatePath: p, expectedSize: entry.size, localSize: info.size, isFile: info.isFile })
        continue
      }
      const folder = folderOf(normalizeLocal(p))
      rememberedDownloads.set(key, { path: p, folders: [folder, ...(known?.folders ?? []).filter((f) => f !== folder)].slice(0, REMEMBERED_FOLDERS) })
      logLine('info', 'Resolve downloaded file hit', { remoteFileKey: key, resolvedPath: p, matchedDirectoryPath: folder })
      return p
    }
    if (known) rememberedDownloads.set(key, { path: null, folders: known.folders })
    logLine('warn', 'Resolve downloaded file miss', { remoteFileKey: key, sourcePath: dir, basename: entry.basename })
    return null
  }

  return { rememberCopy, findLocalCopy }
}
