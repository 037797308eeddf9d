// The main window's first view as part of the page itself: the production build
// renders it (src/firstView/prerender.ts, in Node) and puts the markup into
// index.html with the view's style sheets, so the window is drawn as soon as the
// page is parsed instead of after the interface's script has been compiled and
// run. The markup is a picture: inert, hidden from assistive technology, and
// removed (`dropFirstView`) in the task that mounts the live view in its place.
// Other windows load the same page with their own route; two small inline
// scripts hide and remove the picture there, and the first also puts on the
// theme before the first frame, as the live page's start will.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { pathToFileURL } from 'node:url'
import type { Plugin } from 'vite'
import { FIRST_VIEW_ID } from '../src/lib/firstFrame'

export { FIRST_VIEW_ID }

/** What the application's shell gives the main window's page before it runs. */
export const SHELL_GLOBALS = {
  // shell/os_info.hpp: the agent takes the interface's macOS paths ...
  navigator: { userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)' },
  // ... and shell/bridge.cpp says what the system under it really is.
  __CORVEL_INTERNALS__: {
    invoke: () => Promise.reject(new Error('no shell at build time')),
    metadata: {
      currentWindow: { label: 'main' },
      deployment: {},
      system: { name: 'Linux', computer: '电脑', screenMirroring: false },
    },
  },
} as const

/**
 * Runs in the page's head, before the first frame. The theme follows applyTheme
 * (src/lib/theme.ts) on the mode it last put into local storage; the picture is
 * the home route's, so any other route hides it ...
 */
export const HEAD_SCRIPT =
  '(function(){var d=document.documentElement,m;' +
  "try{m=localStorage.getItem('qv-theme-mode')}catch(e){}" +
  "if(m!=='light'&&m!=='dark')m='system';" +
  "if(!(m==='dark'||(m==='system'&&matchMedia('(prefers-color-scheme: dark)').matches)))d.classList.add('light');" +
  `if(!/^(#\\/?(\\?.*)?)?$/.test(location.hash))d.classList.add('qv-no-first-view')})()`

/** ... and right after it is parsed, takes it out of such a page for good. */
export const BODY_SCRIPT = `document.documentElement.classList.contains('qv-no-first-view')&&document.getElementById('${FIRST_VIEW_ID}').remove()`

/**
 * In the page's flow ahead of the mount point, which holds nothing until the
 * view mounts: dialogs of the start (the crash notice) open over it. Never
 * shown on another route.
 */
export const FIRST_VIEW_STYLE = `.qv-no-first-view #${FIRST_VIEW_ID}{display:none}`

/**
 * What of the rendered markup the picture keeps: no test ids or element ids (the
 * live view has them, once), no fragment comments, no empty style attributes.
 * A style attribute with content is refused: the page's policy admits no
 * inline style, so the picture would differ from the live view.
 */
export function cleanMarkup(markup: string): string {
  const out = markup
    .replace(/<!--[\s\S]*?-->/g, '')
    .replace(/\s(?:data-testid|id)="[^"]*"/g, '')
    .replace(/\sstyle="([^"]*)"/g, (attr, body: string) => {
      const declarations = body
        .split(';')
        .map((d) => d.trim())
        .filter((d) => d && !/^[\w-]+\s*:\s*$/.test(d))
      if (declarations.length) throw new Error(`the first view has an inline style the page's policy refuses: ${attr.trim()}`)
      return ''
    })
  if (/<script\b/i.test(out)) throw new Error('the first view rendered a script')
  return out
}

/** The page with the picture, its style sheets and the head script. */
export function injectFirstView(html: string, markup: string, styleSheets: readonly string[]): string {
  const mount = '<div id="app"></div>'
  if (!html.includes(mount) || !html.includes('</head>')) throw new Error('index.html has no <div id="app"></div> or no </head>')
  const style = html.match(/<style nonce="[^"]+">/)
  if (!style) throw new Error("index.html has no nonce'd style element for the first view's rule")
  const links = styleSheets.map((href) => `<link rel="stylesheet" crossorigin href="${href}">`).join('')
  return html
    .replace(style[0], `${style[0]}${FIRST_VIEW_STYLE}`)
    .replace('</head>', `${links}<script>${HEAD_SCRIPT}</script></head>`)
    .replace(mount, `<div id="${FIRST_VIEW_ID}" inert aria-hidden="true">${markup}</div><script>${BODY_SCRIPT}</script>${mount}`)
}

interface ChunkLike {
  type: 'chunk' | 'asset'
  fileName: string
  modules?: Record<string, unknown>
  imports?: string[]
  viteMetadata?: { importedCss: Set<string> }
}

/** The style sheets of a chunk and of everything it imports statically, in load order. */
export function chunkStyleSheets(bundle: Record<string, ChunkLike>, fileName: string, seen = new Set<string>()): string[] {
  const chunk = bundle[fileName]
  if (!chunk || chunk.type !== 'chunk' || seen.has(fileName)) return []
  seen.add(fileName)
  const out: string[] = []
  for (const dep of chunk.imports ?? []) out.push(...chunkStyleSheets(bundle, dep, seen))
  out.push(...(chunk.viteMetadata?.importedCss ?? []))
  return [...new Set(out)]
}

/** Builds the server render of the view into a scratch folder and runs it. */
async function renderInNode(root: string, configFile: string | undefined): Promise<string> {
  const { build } = await import('vite')
  const out = mkdtempSync(join(tmpdir(), 'qv-first-view-'))
  const names = Object.keys(SHELL_GLOBALS) as (keyof typeof SHELL_GLOBALS)[]
  const saved = names.map((name) => [name, Object.getOwnPropertyDescriptor(globalThis, name)] as const)
  try {
    await build({
      root,
      configFile,
      logLevel: 'warn',
      ssr: { noExternal: true },
      build: {
        ssr: 'src/firstView/prerender.ts',
        outDir: out,
        emptyOutDir: true,
        minify: false,
        copyPublicDir: false,
        // Modules by their names: the scratch folder has no package.json to say so.
        rollupOptions: { output: { entryFileNames: '[name].mjs', chunkFileNames: '[name]-[hash].mjs' } },
      },
    })
    for (const name of names) Object.defineProperty(globalThis, name, { value: SHELL_GLOBALS[name], configurable: true, writable: true })
    const { renderFirstView } = (await import(pathToFileURL(join(out, 'prerender.mjs')).href)) as {
      renderFirstView(): Promise<string>
    }
    return await renderFirstView()
  } catch (error) {
    const why = error instanceof Error ? (error.stack ?? error.message) : String(error)
    throw new Error(`rendering the first view in Node failed; what its components run in setup must do without a browser or a shell: ${why}`)
  } finally {
    for (const [name, descriptor] of saved) {
      if (descriptor) Object.defineProperty(globalThis, name, descriptor)
      else delete (globalThis as Record<string, unknown>)[name]
    }
    rmSync(out, { recursive: true, force: true })
  }
}

export default function firstView(): Plugin {
  let root = ''
  let configFile: string | undefined
  let base = '/'
  return {
    name: 'qv-first-view',
    // The production build of the page only: not the server render itself, the tests or the dev server.
    apply: (config, env) => env.command === 'build' && !config.build?.ssr && !process.env.VITEST,
    configResolved(config) {
      root = config.root
      configFile = config.configFile
      base = config.base
    },
    transformIndexHtml: {
      order: 'post',
      async handler(html, ctx) {
        const bundle = (ctx.bundle ?? {}) as unknown as Record<string, ChunkLike>
        const home = Object.values(bundle).find(
          (c) => c.type === 'chunk' && Object.keys(c.modules ?? {}).some((id) => id.endsWith('/src/views/HomeView.vue')),
        )
        if (!home) throw new Error('the build has no chunk for the home view')
        const entrySheets = new Set(ctx.chunk ? chunkStyleSheets(bundle, ctx.chunk.fileName) : [])
        const sheets = chunkStyleSheets(bundle, home.fileName).filter((f) => !entrySheets.has(f))
        const markup = cleanMarkup(await renderInNode(root, configFile))
        return injectFirstView(
          html,
          markup,
          sheets.map((f) => base + f),
        )
      },
    },
  }
}
