// The application's identity ("plugin:app").
import { invokePlugin } from './core'

export const getVersion = () => invokePlugin<string>('plugin:app|version')
export const getName = () => invokePlugin<string>('plugin:app|name')
export const getIdentifier = () => invokePlugin<string>('plugin:app|identifier')
