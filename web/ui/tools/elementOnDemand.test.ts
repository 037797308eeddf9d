import { describe, expect, it } from 'vitest'
import { resolveElements } from './elementOnDemand'

const components = new Set(['ElButton', 'ElButtonGroup', 'ElOption', 'ElSelect', 'ElIcon', 'vLoading'])
const icons = new Set(['Iphone', 'Close'])
const styled = new Set(['base', 'button', 'button-group', 'option', 'select', 'icon', 'loading'])
const run = (code: string) => resolveElements(code, components, icons, (dir) => styled.has(dir))

describe('resolveElements', () => {
  it.each([
    ['a kebab-case tag', '_resolveComponent("el-button")', 'ElButton', 'button'],
    ['a PascalCase tag', '_resolveComponent("ElButton")', 'ElButton', 'button'],
    ['a self-referencing lookup', '_resolveComponent("el-button", true)', 'ElButton', 'button'],
    ['a compound name', '_resolveComponent("el-button-group")', 'ElButtonGroup', 'button-group'],
    ['an option of a select', '_resolveComponent("el-option")', 'ElOption', 'option'],
  ])('imports the component and its style for %s', (_what, call, name, style) => {
    const r = run(`const c = ${call};`)
    expect(r.unknown).toEqual([])
    expect(r.code).toContain(`import { ${name} as __qv_${name} } from 'element-plus'`)
    expect(r.code).toContain(`import 'element-plus/es/components/${style}/style/css'`)
    expect(r.code).toContain(`const c = __qv_${name};`)
    expect(r.code).not.toContain('_resolveComponent(')
  })

  it('imports an icon by its name, with no style of its own', () => {
    const r = run('const a = _resolveComponent("Iphone"), b = _resolveComponent("Iphone");')
    expect(r.code).toContain(`import { Iphone as __qv_icon_Iphone } from '@element-plus/icons-vue'`)
    expect(r.code).toContain('const a = __qv_icon_Iphone, b = __qv_icon_Iphone;')
    expect(r.code.match(/icons-vue/g)).toHaveLength(1)
  })

  it('puts the shared base style first, then the components in a stable order', () => {
    const r = run('_resolveComponent("el-select"); _resolveComponent("el-button"); _resolveComponent("el-icon")')
    const styles = [...r.code.matchAll(/components\/([a-z-]+)\/style\/css/g)].map((m) => m[1])
    expect(styles).toEqual(['base', 'button', 'icon', 'select'])
  })

  it('replaces the loading directive and leaves other directives to the application', () => {
    const r = run('const d = _resolveDirective("loading"), e = _resolveDirective("focus");')
    expect(r.code).toContain(`import { vLoading as __qv_vLoading } from 'element-plus'`)
    expect(r.code).toContain(`import 'element-plus/es/components/loading/style/css'`)
    expect(r.code).toContain('const d = __qv_vLoading, e = _resolveDirective("focus");')
  })

  it('leaves the router to its own registration and reports every other unknown name', () => {
    const code = 'a = _resolveComponent("router-view"); b = _resolveComponent("el-nothing"); c = _resolveComponent("Widget");'
    const r = run(code)
    expect(r.code).toBe(code)
    expect(r.unknown).toEqual(['el-nothing', 'Widget'])
  })
})
