import { ElMessage } from 'element-plus'
import { errorText } from './log'

export const toast = {
  success: (text: string) => ElMessage.success(text),
  info: (text: string) => ElMessage.info(text),
  warning: (text: string) => ElMessage.warning(text),
  error: (text: string) => ElMessage.error(text),
  /** A fixed phrase, "：" and the error's text. */
  failure: (phrase: string, error: unknown) => ElMessage.error(`${phrase}：${errorText(error)}`),
}

/** Copies text, through a hidden text field where the clipboard interface is missing. */
export async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text)
    return
  }
  const area = document.createElement('textarea')
  area.value = text
  area.readOnly = true
  area.style.position = 'fixed'
  area.style.opacity = '0'
  document.body.appendChild(area)
  area.select()
  const ok = document.execCommand('copy')
  area.remove()
  if (!ok) throw new Error('copy command failed')
}
