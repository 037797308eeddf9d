// The application's folders and POSIX path helpers ("plugin:path").
import { invokePlugin } from './core'

/** Folders by name; the file-system client takes them as base folders too. */
export enum BaseDirectory {
  AppConfig = 'AppConfig',
  AppData = 'AppData',
  AppLocalData = 'AppLocalData',
  AppCache = 'AppCache',
  AppLog = 'AppLog',
  Home = 'Home',
  Download = 'Download',
  Desktop = 'Desktop',
  Document = 'Document',
  Picture = 'Picture',
  Video = 'Video',
  Audio = 'Audio',
  Temp = 'Temp',
  Resource = 'Resource',
}

const dir = (directory: BaseDirectory) => () => invokePlugin<string>('plugin:path|resolve_directory', { directory })

export const appConfigDir = dir(BaseDirectory.AppConfig)
export const appDataDir = dir(BaseDirectory.AppData)
export const appLocalDataDir = dir(BaseDirectory.AppLocalData)
export const appCacheDir = dir(BaseDirectory.AppCache)
export const appLogDir = dir(BaseDirectory.AppLog)
export const homeDir = dir(BaseDirectory.Home)
export const downloadDir = dir(BaseDirectory.Download)
export const desktopDir = dir(BaseDirectory.Desktop)
export const documentDir = dir(BaseDirectory.Document)
export const pictureDir = dir(BaseDirectory.Picture)
export const videoDir = dir(BaseDirectory.Video)
export const audioDir = dir(BaseDirectory.Audio)
export const tempDir = dir(BaseDirectory.Temp)
export const resourceDir = dir(BaseDirectory.Resource)

/** A path below one of the folders. */
export const resolveDirectory = (directory: BaseDirectory, path?: string) =>
  invokePlugin<string>('plugin:path|resolve_directory', { directory, path: path ?? null })

export const join = (...paths: string[]) => invokePlugin<string>('plugin:path|join', { paths })
export const resolve = (...paths: string[]) => invokePlugin<string>('plugin:path|resolve', { paths })
export const normalize = (path: string) => invokePlugin<string>('plugin:path|normalize', { path })
export const dirname = (path: string) => invokePlugin<string>('plugin:path|dirname', { path })
export const basename = (path: string, ext?: string) => invokePlugin<string>('plugin:path|basename', { path, ext: ext ?? null })
/** The extension without its dot; rejects when the path has none. */
export const extname = (path: string) => invokePlugin<string>('plugin:path|extname', { path })
export const isAbsolute = (path: string) => invokePlugin<boolean>('plugin:path|is_absolute', { path })
