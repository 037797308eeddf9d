// A test-side front for a WebDAV server that answers no CORS (rclone 1.60): it
// answers the interface's preflights for its own origin and passes every request
// through unchanged, body streamed. Bodies of PUTs whose path holds "slow" are
// let through at a fixed rate, so that a test can cancel an upload midway. Every
// request line is kept, so a test can check that no address carried a secret.
import { createServer, request, type Server } from 'node:http'

export interface Relay {
  port: number
  urls: string[]
  close(): Promise<void>
}

const ORIGIN = 'corvel://localhost'

export function corsRelay(targetPort: number, slowBytesPerSecond = 1 << 20): Promise<Relay> {
  const urls: string[] = []
  const server: Server = createServer((req, res) => {
    urls.push(`${req.method} ${req.url}`)
    const cors = {
      'Access-Control-Allow-Origin': ORIGIN,
      'Access-Control-Allow-Methods': 'GET,PUT,DELETE,OPTIONS,HEAD,PROPFIND,MKCOL,MOVE,COPY',
      'Access-Control-Allow-Headers': 'authorization,content-type,depth,accept,x-qrv-device-type,x-qrv-sender-ip,x-qrv-device-name,x-qrv-device-id',
      'Access-Control-Expose-Headers': 'DAV,Content-Length,ETag',
    }
    if (req.method === 'OPTIONS' && req.headers.origin) {
      res.writeHead(204, cors)
      res.end()
      return
    }
    const up = request(
      { host: '127.0.0.1', port: targetPort, method: req.method, path: req.url, headers: { ...req.headers, host: `127.0.0.1:${targetPort}` } },
      (answer) => {
        res.writeHead(answer.statusCode ?? 502, answer.statusMessage, { ...answer.headers, ...(req.headers.origin ? cors : {}) })
        answer.pipe(res)
      },
    )
    up.on('error', () => res.destroy())
    req.on('aborted', () => up.destroy())
    res.on('close', () => {
      if (!res.writableEnded) up.destroy()
    })
    if (req.method === 'PUT' && req.url?.includes('slow')) {
      const chunk = 64 * 1024
      const pause = Math.max(1, Math.round((chunk / slowBytesPerSecond) * 1000))
      req.on('data', (d: Buffer) => {
        req.pause()
        up.write(d)
        setTimeout(() => req.resume(), Math.round((d.length / chunk) * pause))
      })
      req.on('end', () => up.end())
    } else {
      req.pipe(up)
    }
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const port = (server.address() as { port: number }).port
      resolve({ port, urls, close: () => new Promise((r) => server.close(() => r())) })
    })
  })
}
