// The controller's and the direct driver's notices, dialogs and message boxes in
// the component library.
import { h } from 'vue'
import { ElMessage } from 'element-plus'
import { messageBox } from '../messageBox'
import { copyText, toast } from '../toast'
import type { MirrorUi } from './controller'
import type { DirectUi } from './direct'
import { getAppVersion } from '../plugins'

export function elementMirrorUi(hooks: {
  openConnectModal(): void
  openAudioSetup(): Promise<void>
  currentView(): string
}): MirrorUi {
  return {
    toast: {
      ...toast,
      sticky(text) {
        const handle = ElMessage({ type: 'info', message: text, duration: 0 })
        return () => handle.close()
      },
      timed(kind, text, ms) {
        ElMessage({ type: kind, message: text, duration: ms, showClose: true })
      },
    },
    openConnectModal: hooks.openConnectModal,
    openAudioSetup: hooks.openAudioSetup,
    async alert(title, text) {
      await messageBox.alert(text, title, { type: 'warning', confirmButtonText: '我知道了' }).catch(() => undefined)
    },
    currentView: hooks.currentView,
  }
}

export const elementDirectUi: DirectUi = {
  async explain(title, text, offerDetails) {
    try {
      await messageBox.confirm(h('div', { style: 'white-space: pre-wrap' }, text), title, {
        type: 'warning',
        confirmButtonText: '我知道了',
        cancelButtonText: '详细错误',
        showCancelButton: offerDetails,
        distinguishCancelAndClose: true,
      })
      return false
    } catch (action) {
      return action === 'cancel'
    }
  },
  showDetails(text) {
    const copy = () =>
      copyText(text).then(
        () => toast.success('错误详情已复制，可直接发给客服'),
        () => toast.error('复制失败，请手动选中文本复制'),
      )
    void messageBox.alert(
      h('div', [
        h('pre', { style: 'max-height: 260px; overflow: auto; user-select: text; white-space: pre-wrap' }, text),
        h('button', { class: 'el-button el-button--small', onClick: copy }, '一键复制'),
      ]),
      '错误详情',
      { confirmButtonText: '关闭', showCancelButton: false },
    ).catch(() => undefined)
  },
  appVersion: () => getAppVersion(),
}
