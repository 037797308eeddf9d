import { createServer } from 'node:http'
import { describe, expect, it } from 'vitest'
import { probeDevice, restoredDevice } from './device'

describe('restored device', () => {
  it.each([
    ['192.168.1.23:5990', '青禾投屏_23'],
    ['10.0.0.7', '青禾投屏_7'],
    ['tv.local', 'Living room'],
    ['1.2.3', 'Living room'],
  ])('%s comes back named %s', (ip, name) => {
    expect(restoredDevice({ id: `remote-${ip}`, name: 'Living room', ip }).name).toBe(name)
  })
})

describe('heartbeat probe', () => {
  it('counts any completed answer as online and a silent peer as offline within the limit', async () => {
    // Answers 500 at once on one socket; never answers on the other.
    const server = createServer((req, res) => {
      if (req.url === '/') res.writeHead(500).end()
    })
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
    const { port } = server.address() as { port: number }
    const original = globalThis.fetch
    globalThis.fetch = ((url: string, init: RequestInit) => original(String(url).replace(':5990', `:${port}`), init)) as typeof fetch
    try {
      // A generous limit: the first fetch of a process loads its HTTP client, which a busy machine makes slow.
      expect(await probeDevice('127.0.0.1:52358', 30_000)).toBe(true)
      server.removeAllListeners('request')
      server.on('request', () => undefined) // holds the request open
      const started = Date.now()
      expect(await probeDevice('127.0.0.1', 300)).toBe(false)
      expect(Date.now() - started).toBeLessThan(10_000) // the peer holds the request for ever
    } finally {
      globalThis.fetch = original
      server.closeAllConnections()
      await new Promise<void>((r) => server.close(() => r()))
    }
  })
})
