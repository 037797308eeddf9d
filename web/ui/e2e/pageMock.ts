// Bundled into every test page before its scripts run: installs the typed bridge
// mock as the shell's bridge, with the HTTP client routed to the test process.
import { createMockShell, type HttpReply, type MockShell, type MockShellOptions } from '../src/testing/mockShell'

export type PageMockConfig = Omit<MockShellOptions, 'hostFetch'> & { useHostFetch?: boolean }

declare global {
  interface Window {
    __qvHostFetch?: (url: string, init: unknown) => Promise<HttpReply>
    __qvMock?: MockShell
    __qvMockInstall?: (config: PageMockConfig) => void
  }
}

window.__qvMockInstall = (config) => {
  const shell = createMockShell({
    ...config,
    hostFetch: config.useHostFetch ? (url, init) => window.__qvHostFetch!(url, init) : undefined,
  })
  globalThis.__CORVEL_INTERNALS__ = shell.bridge
  window.__qvMock = shell
}
