// Opening web, mail and telephone addresses in the desktop's default handler
// ("plugin:shell|open"). Local paths are refused by the shell's rule.
import { invoke } from './core'

export const openUrl = (url: string) => invoke<void>('plugin:shell|open', { path: url })
