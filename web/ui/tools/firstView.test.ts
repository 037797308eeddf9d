import { runInNewContext } from 'node:vm'
import { describe, expect, it, vi } from 'vitest'
import { BODY_SCRIPT, FIRST_VIEW_ID, FIRST_VIEW_STYLE, HEAD_SCRIPT, chunkStyleSheets, cleanMarkup, injectFirstView } from './firstView'
import { THEME_MODE_KEY, applyTheme, normalizeThemeMode } from '../src/lib/theme'

describe('cleanMarkup', () => {
  it('keeps a picture: no ids, test ids, fragment comments or empty style attributes', () => {
    const out = cleanMarkup(
      '<!--[--><div id="x" class="a" data-testid="t" data-tab-id="mirror" style=""><i style="width:;"></i><!----></div><!--]-->',
    )
    expect(out).toBe('<div class="a" data-tab-id="mirror"><i></i></div>')
  })

  it.each([
    ['an inline style the policy would refuse', '<div style="width:12px"></div>', /inline style/],
    ['a script', '<div><script>alert(1)</script></div>', /script/],
  ])('refuses %s', (_what, markup, error) => {
    expect(() => cleanMarkup(markup)).toThrow(error)
  })
})

describe('injectFirstView', () => {
  const page =
    '<html><head><style nonce="__N__">body{}</style><link rel="stylesheet" href="/assets/index.css"></head>' +
    '<body><div id="app"></div></body></html>'

  it('lays the picture before the mount point, its sheets after the entry sheet, the scripts around it', () => {
    const out = injectFirstView(page, '<main>view</main>', ['/assets/a.css', '/assets/Home.css'])
    expect(out).toContain(`<style nonce="__N__">${FIRST_VIEW_STYLE}`)
    const order = ['/assets/index.css', '/assets/a.css', '/assets/Home.css', HEAD_SCRIPT, '</head>', '<main>view</main>', BODY_SCRIPT, '<div id="app">']
    const at = order.map((s) => out.indexOf(s))
    expect(at.every((i) => i >= 0)).toBe(true)
    expect([...at].sort((a, b) => a - b)).toEqual(at)
    expect(out).toContain(`<div id="${FIRST_VIEW_ID}" inert aria-hidden="true"><main>`)
  })

  it.each([
    ['no mount point', page.replace('<div id="app"></div>', '')],
    ["no nonce'd style", page.replace(' nonce="__N__"', '')],
  ])('refuses a page with %s', (_what, html) => {
    expect(() => injectFirstView(html, '<main></main>', [])).toThrow()
  })
})

describe('the page scripts', () => {
  // The head script, then the body script, against a minimal document.
  function load(hash: string, stored: string | null, systemDark: boolean, storage = true) {
    const classes = new Set<string>()
    let removed = false
    const document = {
      documentElement: { classList: { add: (c: string) => classes.add(c), contains: (c: string) => classes.has(c) } },
      getElementById: (id: string) => (id === FIRST_VIEW_ID ? { remove: () => (removed = true) } : null),
    }
    const localStorage = {
      getItem(key: string) {
        if (!storage) throw new Error('SecurityError')
        return key === THEME_MODE_KEY ? stored : null
      },
    }
    const context = { document, localStorage, location: { hash }, matchMedia: () => ({ matches: systemDark }) }
    runInNewContext(HEAD_SCRIPT, context)
    const hiddenBeforeParse = classes.has('qv-no-first-view')
    runInNewContext(BODY_SCRIPT, context)
    return { light: classes.has('light'), hiddenBeforeParse, removed }
  }

  // What the start's applyTheme puts on for the mode the store holds.
  function started(stored: string | null, systemDark: boolean): boolean {
    const classes = new Set<string>()
    vi.stubGlobal('window', { matchMedia: () => ({ matches: systemDark }) })
    vi.stubGlobal('document', {
      documentElement: { classList: { toggle: (c: string, on: boolean) => (on ? classes.add(c) : classes.delete(c)), remove: (c: string) => classes.delete(c) } },
    })
    vi.stubGlobal('localStorage', { setItem: () => undefined })
    try {
      applyTheme(normalizeThemeMode(stored ?? undefined))
      return classes.has('light')
    } finally {
      vi.unstubAllGlobals()
    }
  }

  it.each([
    // stored mode, system dark, light
    [null, false, true],
    [null, true, false],
    ['system', true, false],
    ['light', true, true],
    ['dark', false, false],
    ['bogus', false, true],
  ])('puts on the theme the start will: stored %j, system dark %s', (stored, dark, light) => {
    expect(load('', stored, dark).light).toBe(light)
    expect(started(stored, dark)).toBe(light)
  })

  it('takes the system scheme when storage cannot be read', () => {
    expect(load('', 'dark', false, false).light).toBe(true)
  })

  it.each([
    ['', true],
    ['#/', true],
    ['#/?view=media', true],
    ['#/tv', false],
    ['#/phone-receiver', false],
    ['#/debug-logs', false],
    ['#/file-browser?path=x', false],
  ])('shows the picture on the home route only: %j', (hash, shown) => {
    const r = load(hash, null, false)
    expect(r.hiddenBeforeParse).toBe(!shown)
    expect(r.removed).toBe(!shown)
  })
})

describe('chunkStyleSheets', () => {
  const css = (...files: string[]) => ({ importedCss: new Set(files) })
  const bundle = {
    'home.js': { type: 'chunk' as const, fileName: 'home.js', imports: ['shared.js', 'switch.js'], viteMetadata: css('home.css') },
    'shared.js': { type: 'chunk' as const, fileName: 'shared.js', imports: ['home.js'], viteMetadata: css('shared.css') },
    'switch.js': { type: 'chunk' as const, fileName: 'switch.js', imports: ['shared.js'], viteMetadata: css('switch.css', 'shared.css') },
    'home.css': { type: 'asset' as const, fileName: 'home.css' },
  }

  it("takes the imports' sheets before the chunk's own, each once, through import cycles", () => {
    expect(chunkStyleSheets(bundle, 'home.js')).toEqual(['shared.css', 'switch.css', 'home.css'])
  })

  it('has none for what is not a chunk', () => {
    expect(chunkStyleSheets(bundle, 'home.css')).toEqual([])
    expect(chunkStyleSheets(bundle, 'missing.js')).toEqual([])
  })
})
