// Element Plus components, icons and directives on demand: each compiled
// template imports the ones it names (with their styles), so a chunk carries
// only what its own views draw and the first view does not wait for the whole
// library. Templates name them as if they were registered globally
// (<el-button>, <Iphone />, v-loading); the template compiler leaves such names
// to resolveComponent()/resolveDirective(), and this plugin replaces each of
// those calls with an import.
import { existsSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'
import type { Plugin } from 'vite'

// Names left to the application's own global registrations.
const GLOBAL = new Set(['router-view', 'RouterView', 'router-link', 'RouterLink'])
const DIRECTIVES: Record<string, { name: string; style: string }> = {
  loading: { name: 'vLoading', style: 'loading' },
}

const pascal = (tag: string) => tag.replace(/(^|-)([a-z])/g, (_m, _d, c: string) => c.toUpperCase())
const kebab = (name: string) => name.replace(/[A-Z]/g, (c, i: number) => (i ? '-' : '') + c.toLowerCase())

export interface Resolved {
  /** The code with every resolvable call replaced. */
  code: string
  /** Names that are neither Element Plus nor its icons (nor left to the application). */
  unknown: string[]
}

/**
 * Rewrites one compiled module. `components`/`icons` are the export names of
 * element-plus and @element-plus/icons-vue; `hasStyle(dir)` says whether
 * element-plus/es/components/<dir>/style/css exists.
 */
export function resolveElements(
  code: string,
  components: ReadonlySet<string>,
  icons: ReadonlySet<string>,
  hasStyle: (dir: string) => boolean,
): Resolved {
  const imports = new Map<string, string>() // local name -> import line
  const styles = new Set<string>()
  const unknown: string[] = []
  const use = (local: string, line: string) => imports.set(local, line)
  let out = code.replace(/\b_resolveComponent\("([^"]+)"(?:, true)?\)/g, (call, name: string) => {
    if (GLOBAL.has(name)) return call
    const id = pascal(name)
    if (components.has(id) && id.startsWith('El')) {
      const local = `__qv_${id}`
      use(local, `import { ${id} as ${local} } from 'element-plus'`)
      const dir = kebab(id.slice(2))
      if (hasStyle(dir)) styles.add(dir)
      return local
    }
    if (icons.has(id)) {
      const local = `__qv_icon_${id}`
      use(local, `import { ${id} as ${local} } from '@element-plus/icons-vue'`)
      return local
    }
    unknown.push(name)
    return call
  })
  out = out.replace(/\b_resolveDirective\("([^"]+)"\)/g, (call, name: string) => {
    const d = DIRECTIVES[name]
    if (!d) return call
    const local = `__qv_${d.name}`
    use(local, `import { ${d.name} as ${local} } from 'element-plus'`)
    styles.add(d.style)
    return local
  })
  if (!imports.size) return { code, unknown }
  // Element Plus's shared base first, so that the application's own sheets,
  // which come later, override its variables.
  const head = [
    `import 'element-plus/es/components/base/style/css'`,
    ...[...styles].sort().map((dir) => `import 'element-plus/es/components/${dir}/style/css'`),
    ...imports.values(),
  ]
  return { code: `${head.join(';\n')};\n${out}`, unknown }
}

export default function elementOnDemand(): Plugin {
  const require = createRequire(import.meta.url)
  let components: Set<string> = new Set()
  let icons: Set<string> = new Set()
  const styleRoot = join(dirname(require.resolve('element-plus/package.json')), 'es', 'components')
  const hasStyle = (dir: string) => existsSync(join(styleRoot, dir, 'style', 'css.mjs'))
  return {
    name: 'qv-element-on-demand',
    enforce: 'post',
    async buildStart() {
      components = new Set(Object.keys(await import('element-plus')))
      icons = new Set(Object.keys(await import('@element-plus/icons-vue')))
    },
    transform(code, id) {
      if (!/\.vue($|\?)/.test(id) || !/_resolve(Component|Directive)\(/.test(code)) return null
      const r = resolveElements(code, components, icons, hasStyle)
      if (r.unknown.length)
        this.error(`${id}: no component is registered under ${r.unknown.map((n) => `"${n}"`).join(', ')}`)
      return r.code === code ? null : { code: r.code, map: null }
    },
  }
}
