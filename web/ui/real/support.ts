// Helpers shared by the real runs of the whole application.
import { createServer } from 'node:net'

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

/** A loopback TCP port free at the moment of asking. */
export function freePort(): Promise<number> {
  return new Promise((r, j) => {
    const s = createServer()
    s.once('error', j)
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as { port: number }).port
      s.close(() => r(port))
    })
  })
}

/** Polls `probe` every `stepMs` until it gives a value; the last error is in the time-out's message. */
export async function until<T>(
  what: string,
  timeoutMs: number,
  probe: () => Promise<T | undefined> | T | undefined,
  stepMs = 200,
): Promise<T> {
  const end = Date.now() + timeoutMs
  let last: unknown
  while (Date.now() < end) {
    try {
      const v = await probe()
      if (v !== undefined) return v
    } catch (error) {
      last = error
    }
    await sleep(stepMs)
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ''}`)
}
