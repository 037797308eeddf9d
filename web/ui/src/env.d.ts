/// <reference types="vite/client" />

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}

// package.json's version of this interface build (set by the bundler).
declare const __QV_UI_VERSION__: string
