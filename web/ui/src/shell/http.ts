// The shell's HTTP client ("plugin:http"), for the maker's services on the
// allow-list; anything else is refused with "url not allowed on the
// configured scope: <url>". Redirects are not followed. Bodies cross the
// bridge as base64.
import { invokePlugin } from './core'
import { base64ToBytes, bytesToBase64 } from './bytes'

export interface ShellRequestInit {
  method?: string
  headers?: Record<string, string> | Array<[string, string]>
  body?: string | Uint8Array | null
  /** Milliseconds to wait for the connection. */
  connectTimeout?: number
  signal?: AbortSignal
}

export interface ShellResponse {
  status: number
  statusText: string
  ok: boolean
  url: string
  headers: Array<[string, string]>
  header(name: string): string | null
  bytes(): Uint8Array
  text(): string
  json<T = unknown>(): T
}

interface SendReply {
  status: number
  statusText: string
  url: string
  headers: Array<[string, string]>
  rid: number
}

export const ABORTED = 'Request canceled'

export async function fetch(url: string, init: ShellRequestInit = {}): Promise<ShellResponse> {
  if (init.signal?.aborted) throw ABORTED
  const headers = Array.isArray(init.headers) ? init.headers : Object.entries(init.headers ?? {})
  const body =
    init.body === undefined || init.body === null
      ? null
      : bytesToBase64(typeof init.body === 'string' ? new TextEncoder().encode(init.body) : init.body)
  const clientConfig = {
    method: init.method ?? 'GET',
    url,
    headers,
    data: body,
    connectTimeout: init.connectTimeout ?? null,
  }
  const rid = await invokePlugin<number>('plugin:http|fetch', { clientConfig })
  const abort = () => void invokePlugin('plugin:http|fetch_cancel', { rid }).catch(() => {})
  init.signal?.addEventListener('abort', abort)
  let reply: SendReply
  let raw: Uint8Array
  try {
    if (init.signal?.aborted) throw ABORTED
    reply = await invokePlugin<SendReply>('plugin:http|fetch_send', { rid })
    raw = base64ToBytes(await invokePlugin<string>('plugin:http|fetch_read_body', { rid: reply.rid }))
  } finally {
    init.signal?.removeEventListener('abort', abort)
  }
  return {
    status: reply.status,
    statusText: reply.statusText,
    ok: reply.status >= 200 && reply.status < 300,
    url: reply.url,
    headers: reply.headers,
    header(name) {
      const lower = name.toLowerCase()
      const found = reply.headers.find(([k]) => k.toLowerCase() === lower)
      return found ? found[1] : null
    },
    bytes: () => raw,
    text: () => new TextDecoder().decode(raw),
    json: <T>() => JSON.parse(new TextDecoder().decode(raw)) as T,
  }
}
