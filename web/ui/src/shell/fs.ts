// File access inside the shell's file-system scope ("plugin:fs"): the
// application's folders, home, the user folders, temp and resources. A path
// outside it is refused with "forbidden path: <path>". Writes replace the
// file whole.
import { invokePlugin } from './core'
import { base64ToBytes, bytesToBase64 } from './bytes'
import { BaseDirectory } from './path'

export { BaseDirectory }

export interface FsOptions {
  /** Makes the path relative to this folder. */
  baseDir?: BaseDirectory
}

export interface FileInfo {
  isFile: boolean
  isDirectory: boolean
  isSymlink: boolean
  size: number
  /** Milliseconds since 1970. */
  mtime: number | null
  atime: number | null
  birthtime: number | null
  readonly: boolean
  mode: number
  uid: number
  gid: number
}

export interface DirEntry {
  name: string
  isDirectory: boolean
  isFile: boolean
  isSymlink: boolean
}

const opts = (o?: FsOptions) => (o?.baseDir ? { baseDir: o.baseDir } : {})

export async function readFile(path: string, options?: FsOptions): Promise<Uint8Array> {
  return base64ToBytes(await invokePlugin<string>('plugin:fs|read_file', { path, options: opts(options) }))
}

export const readTextFile = (path: string, options?: FsOptions) =>
  invokePlugin<string>('plugin:fs|read_text_file', { path, options: opts(options) })

export async function writeFile(path: string, data: Uint8Array | ArrayBuffer, options?: FsOptions): Promise<void> {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data)
  await invokePlugin('plugin:fs|write_file', { path, data: bytesToBase64(bytes), options: opts(options) })
}

/** Appends to a ".part" file (the shell refuses appends to any other): big copies are built there, then renamed. */
export async function appendPartFile(path: string, data: Uint8Array): Promise<void> {
  await invokePlugin('plugin:fs|write_file', { path, data: bytesToBase64(data), options: { append: true } })
}

export async function writeTextFile(path: string, data: string, options?: FsOptions): Promise<void> {
  await invokePlugin('plugin:fs|write_text_file', { path, data, options: opts(options) })
}

export const stat = (path: string, options?: FsOptions) =>
  invokePlugin<FileInfo>('plugin:fs|stat', { path, options: opts(options) })
export const lstat = (path: string, options?: FsOptions) =>
  invokePlugin<FileInfo>('plugin:fs|lstat', { path, options: opts(options) })
export const exists = (path: string, options?: FsOptions) =>
  invokePlugin<boolean>('plugin:fs|exists', { path, options: opts(options) })
export const readDir = (path: string, options?: FsOptions) =>
  invokePlugin<DirEntry[]>('plugin:fs|read_dir', { path, options: opts(options) })

export async function mkdir(path: string, options: FsOptions & { recursive?: boolean } = {}): Promise<void> {
  await invokePlugin('plugin:fs|mkdir', { path, options: { ...opts(options), recursive: options.recursive ?? false } })
}

export async function remove(path: string, options: FsOptions & { recursive?: boolean } = {}): Promise<void> {
  await invokePlugin('plugin:fs|remove', { path, options: { ...opts(options), recursive: options.recursive ?? false } })
}

export interface TwoPathOptions {
  fromBaseDir?: BaseDirectory
  toBaseDir?: BaseDirectory
}

export async function rename(oldPath: string, newPath: string, options: TwoPathOptions = {}): Promise<void> {
  await invokePlugin('plugin:fs|rename', {
    oldPath,
    newPath,
    options: { oldPathBaseDir: options.fromBaseDir ?? null, newPathBaseDir: options.toBaseDir ?? null },
  })
}

export async function copyFile(fromPath: string, toPath: string, options: TwoPathOptions = {}): Promise<void> {
  await invokePlugin('plugin:fs|copy_file', {
    fromPath,
    toPath,
    options: { fromPathBaseDir: options.fromBaseDir ?? null, toPathBaseDir: options.toBaseDir ?? null },
  })
}
