// Launch at login ("plugin:autostart"): an autostart entry starting the
// program with "--autostart".
import { invoke } from './core'

export const isEnabled = () => invoke<boolean>('plugin:autostart|is_enabled')
export const enable = () => invoke<void>('plugin:autostart|enable')
export const disable = () => invoke<void>('plugin:autostart|disable')
