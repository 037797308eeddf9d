// The web view's globals that Node 18 (Debian 12's) lacks and later Nodes have:
// the unit tests run under both.
import { webcrypto } from 'node:crypto'

if (!globalThis.crypto) Object.defineProperty(globalThis, 'crypto', { value: webcrypto, configurable: true })
