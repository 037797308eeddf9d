// Launch at login ("plugin:autostart"): an autostart entry starting the
// program with "--autostart".
import { invokePlugin } from './core'

export const isEnabled = () => invokePlugin<boolean>('plugin:autostart|is_enabled')
export const enable = () => invokePlugin<void>('plugin:autostart|enable')
export const disable = () => invokePlugin<void>('plugin:autostart|disable')
