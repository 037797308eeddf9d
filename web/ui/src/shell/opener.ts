// Opening web, mail and telephone addresses in the desktop's default handler
// ("plugin:shell|open"). Local paths are refused by the shell's rule.
import { invokePlugin } from './core'

export const openUrl = (url: string) => invokePlugin<void>('plugin:shell|open', { path: url })
