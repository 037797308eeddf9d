// The desktop's file and message dialogs ("plugin:dialog").
import { invokePlugin } from './core'

export interface DialogFilter {
  name: string
  extensions: string[]
}

export interface OpenDialogOptions {
  title?: string
  defaultPath?: string
  multiple?: boolean
  directory?: boolean
  filters?: DialogFilter[]
}

export interface SaveDialogOptions {
  title?: string
  defaultPath?: string
  filters?: DialogFilter[]
}

export interface MessageDialogOptions {
  title?: string
  kind?: 'info' | 'warning' | 'error'
  okLabel?: string
  /** With a cancel label the dialog asks; without, it only informs. */
  cancelLabel?: string
}

/** Null when cancelled; a list of paths with `multiple`, else one path. */
export function open(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>
export function open(options?: OpenDialogOptions): Promise<string | null>
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invokePlugin<string | string[] | null>('plugin:dialog|open', { options })
}

export const save = (options: SaveDialogOptions = {}) => invokePlugin<string | null>('plugin:dialog|save', { options })

/** Resolves to true when the user pressed the OK button. */
export const message = (text: string, options: MessageDialogOptions = {}) =>
  invokePlugin<boolean>('plugin:dialog|message', { message: text, ...options })
