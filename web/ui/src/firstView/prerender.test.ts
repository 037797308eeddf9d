import { afterEach, describe, expect, it, vi } from 'vitest'
import { SHELL_GLOBALS } from '../../tools/firstView'

describe('renderFirstView', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
    vi.doUnmock('../pages/MirrorPage.vue')
    vi.resetModules()
  })
  const render = async () => {
    for (const [name, value] of Object.entries(SHELL_GLOBALS)) vi.stubGlobal(name, value)
    const { renderFirstView } = await import('./prerender')
    return renderFirstView()
  }

  it("renders the sidebar and the mirroring page as the shell's first frame has them", async () => {
    const html = await render()
    expect(html).toContain('class="main-layout"')
    expect(html).toContain('镜像投屏')
    expect(html).toContain('请先连接设备')
    // The shell's agent is macOS's: no transcode tab; its system is not: no AirPlay advice.
    expect(html).not.toContain('data-tab-id="transcode"')
    expect(html).not.toContain('AirPlay')
  })

  it('fails, rather than leaving a part out, when a component of the view fails in setup', async () => {
    vi.doMock('../pages/MirrorPage.vue', () => ({
      default: {
        setup() {
          throw new ReferenceError('window is not defined')
        },
      },
    }))
    await expect(render()).rejects.toThrow('window is not defined')
  })
})
