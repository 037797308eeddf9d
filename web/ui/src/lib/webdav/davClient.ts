// A small WebDAV client over the web view's own fetch: listing (PROPFIND, depth
// 1), reads, writes, MKCOL and DELETE. Basic credentials go in the Authorization
// header only, never into an address.

export interface DavEntry {
  /** Full path on the server, decoded. */
  filename: string
  /** Last path segment, decoded. */
  basename: string
  type: 'file' | 'directory'
  size: number
  lastmod: string
  etag: string | null
  alias?: string | null
}

export class DavError extends Error {
  status: number
  statusText: string
  constructor(status: number, statusText: string) {
    super(`Invalid response: ${status} ${statusText}`.trim())
    this.name = 'DavError'
    this.status = status
    this.statusText = statusText
  }
}

export interface DavCredentials {
  username?: string
  password?: string
}

export interface DavClient {
  readonly url: string
  getDirectoryContents(path: string): Promise<DavEntry[]>
  getFileContents(path: string, format: 'text'): Promise<string>
  getFileContents(path: string, format?: 'binary'): Promise<Uint8Array>
  putFileContents(path: string, data: string | Uint8Array | Blob): Promise<void>
  createDirectory(path: string, options?: { recursive?: boolean }): Promise<void>
  deleteFile(path: string): Promise<void>
}

/** Each "/"-separated segment percent-encoded; the slashes stay. */
export function encodeDavPath(path: string): string {
  return path
    .split('/')
    .map((s) => encodeURIComponent(s))
    .join('/')
}

export function safeDecode(text: string): string {
  try {
    return decodeURIComponent(text)
  } catch {
    return text
  }
}

/** RFC 7617 with the UTF-8 bytes of "user:password". */
export function basicAuth(username: string, password: string): string {
  const bytes = new TextEncoder().encode(`${username}:${password}`)
  let binary = ''
  for (const b of bytes) binary += String.fromCharCode(b)
  return `Basic ${btoa(binary)}`
}

const PROPFIND_BODY =
  '<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:"><d:prop>' +
  '<d:displayname/><d:resourcetype/><d:getcontentlength/><d:getlastmodified/><d:getetag/><d:getcontenttype/>' +
  '</d:prop></d:propfind>'

function localChild(parent: Element, name: string): Element | null {
  for (const child of Array.from(parent.children)) if (child.localName === name) return child
  return null
}

function descendants(parent: Element | Document, name: string): Element[] {
  return Array.from(parent.getElementsByTagNameNS('DAV:', name))
}

/** The entries of a multistatus body; `serverPath` is the server address's own path ("" at its root). */
export function parseMultistatus(xml: string, serverPath = ''): DavEntry[] {
  const doc = new DOMParser().parseFromString(xml, 'application/xml')
  if (doc.getElementsByTagName('parsererror').length) throw new Error('Invalid WebDAV response: not XML')
  const out: DavEntry[] = []
  for (const response of descendants(doc, 'response')) {
    const href = localChild(response, 'href')?.textContent?.trim() ?? ''
    if (!href) continue
    let pathname = href
    try {
      pathname = new URL(href, 'http://server').pathname
    } catch {
      // keep the raw text
    }
    let filename = safeDecode(pathname)
    if (serverPath && filename.startsWith(serverPath)) filename = filename.slice(serverPath.length) || '/'
    // The first propstat with a 200 status holds the properties.
    const propstats = descendants(response, 'propstat')
    const ok = propstats.find((p) => /\s200\s/.test(` ${localChild(p, 'status')?.textContent ?? ' 200 '} `)) ?? propstats[0]
    const prop = ok ? localChild(ok, 'prop') : null
    const isDir = !!(prop && localChild(prop, 'resourcetype') && descendants(localChild(prop, 'resourcetype')!, 'collection').length)
    const trimmed = filename.length > 1 ? filename.replace(/\/+$/, '') : filename
    const basename = trimmed.split('/').pop() ?? ''
    const size = Number(prop ? localChild(prop, 'getcontentlength')?.textContent ?? 0 : 0)
    out.push({
      filename: trimmed || '/',
      basename,
      type: isDir ? 'directory' : 'file',
      size: Number.isFinite(size) ? size : 0,
      lastmod: (prop && localChild(prop, 'getlastmodified')?.textContent) || '',
      etag: (prop && localChild(prop, 'getetag')?.textContent?.replace(/"/g, '')) || null,
    })
  }
  return out
}

export function createDavClient(url: string, credentials: DavCredentials = {}): DavClient {
  const base = url.replace(/\/+$/, '')
  let serverPath = ''
  try {
    serverPath = safeDecode(new URL(base).pathname).replace(/\/+$/, '')
  } catch {
    serverPath = ''
  }
  const auth = credentials.username ? basicAuth(credentials.username, credentials.password ?? '') : null
  const address = (path: string) => base + encodeDavPath(path.startsWith('/') ? path : `/${path}`)
  async function request(method: string, path: string, init: { headers?: Record<string, string>; body?: BodyInit } = {}) {
    const headers: Record<string, string> = { ...(init.headers ?? {}) }
    if (auth) headers.Authorization = auth
    const res = await fetch(address(path), { method, headers, body: init.body, credentials: 'omit', cache: 'no-store' })
    if (res.status >= 400) throw new DavError(res.status, res.statusText)
    return res
  }
  const client: DavClient = {
    url: base,
    async getDirectoryContents(path) {
      const dir = path.endsWith('/') ? path : `${path}/`
      const res = await request('PROPFIND', dir, {
        headers: { Depth: '1', 'Content-Type': 'application/xml; charset=utf-8', Accept: 'text/plain,application/xml' },
        body: PROPFIND_BODY,
      })
      return parseMultistatus(await res.text(), serverPath)
    },
    getFileContents: (async (path: string, format: 'text' | 'binary' = 'binary') => {
      const res = await request('GET', path)
      if (format === 'text') return res.text()
      return new Uint8Array(await res.arrayBuffer())
    }) as DavClient['getFileContents'],
    async putFileContents(path, data) {
      await request('PUT', path, { headers: { 'Content-Type': 'application/octet-stream' }, body: data as BodyInit })
    },
    async createDirectory(path, options = {}) {
      if (!options.recursive) {
        await request('MKCOL', path)
        return
      }
      const parts = path.split('/').filter(Boolean)
      let at = ''
      for (const part of parts) {
        at += `/${part}`
        try {
          await request('MKCOL', at)
        } catch (error) {
          // 405: it exists already; anything else ends the walk.
          if (!(error instanceof DavError && error.status === 405)) throw error
        }
      }
    },
    async deleteFile(path) {
      await request('DELETE', path)
    },
  }
  return client
}
