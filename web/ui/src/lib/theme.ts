import { loadStore } from './plugins'

export type ThemeMode = 'light' | 'dark' | 'system'

export function normalizeThemeMode(mode: unknown): ThemeMode {
  return mode === 'light' || mode === 'dark' || mode === 'system' ? mode : 'system'
}

function systemPrefersDark(): boolean {
  return typeof window !== 'undefined' && !!window.matchMedia?.('(prefers-color-scheme: dark)').matches
}

/**
 * Where the page's head script (tools/firstView.ts) finds the mode before the
 * first frame, ahead of the store, which only the start reads.
 */
export const THEME_MODE_KEY = 'qv-theme-mode'

/** Applies a mode to the document; returns whether the result is dark. */
export function applyTheme(mode: ThemeMode): boolean {
  const dark = mode === 'dark' || (mode === 'system' && systemPrefersDark())
  const root = document.documentElement
  // The default palette is the dark one; "light" switches every variable.
  root.classList.toggle('light', !dark)
  root.classList.remove('dark')
  try {
    localStorage.setItem(THEME_MODE_KEY, mode)
  } catch {
    // No storage: the next start's first frame takes the system's scheme.
  }
  return dark
}

export async function initTheme(): Promise<{ mode: ThemeMode; isDark: boolean }> {
  try {
    const store = await loadStore()
    const settings = await store.get<{ themeMode?: unknown }>('settings')
    const mode = normalizeThemeMode(settings?.themeMode)
    return { mode, isDark: applyTheme(mode) }
  } catch (error) {
    console.warn('reading the theme failed, using dark:', error)
    return { mode: 'dark', isDark: applyTheme('dark') }
  }
}
