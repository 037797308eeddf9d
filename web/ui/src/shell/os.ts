// Facts of the system ("plugin:os"). This build answers as an Intel Mac:
// type "macos", family "unix", architecture "x86_64", version "26.0".
import { invokePlugin } from './core'

export const type = () => invokePlugin<string>('plugin:os|os_type')
export const platform = () => invokePlugin<string>('plugin:os|platform')
export const family = () => invokePlugin<string>('plugin:os|family')
export const arch = () => invokePlugin<string>('plugin:os|arch')
export const version = () => invokePlugin<string>('plugin:os|version')
export const exeExtension = () => invokePlugin<string>('plugin:os|exe_extension')
/** The user's language as a BCP 47 tag ("zh-CN"), or null when unset. */
export const locale = () => invokePlugin<string | null>('plugin:os|locale')
/** The real system this build runs on, for what a person reads. */
export interface HostSystem {
  name: string
  kernel: string
  engine: string
}
export const hostSystem = () => invokePlugin<HostSystem>('plugin:os|host_system')
