import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'

const PRODUCT_NAME = '青禾投屏'

// Every window loads the same page; the hash route picks what it shows.
const routes: RouteRecordRaw[] = [
  { path: '/', name: 'Home', component: () => import('../views/HomeView.vue'), meta: { title: PRODUCT_NAME } },
  { path: '/tv', name: 'TVConsole', component: () => import('../views/TvConsoleView.vue'), meta: { title: PRODUCT_NAME } },
  {
    path: '/debug-logs',
    name: 'DebugLogWindow',
    component: () => import('../views/DebugLogView.vue'),
    meta: { title: `${PRODUCT_NAME} - 统一日志` },
  },
  {
    path: '/file-browser',
    name: 'FileBrowserWindow',
    component: () => import('../views/FileBrowserView.vue'),
    meta: { title: `${PRODUCT_NAME} - 文件管理` },
  },
  {
    path: '/phone-receiver',
    name: 'PhoneReceiverWindow',
    component: () => import('../views/PhoneReceiverView.vue'),
    meta: { title: '手机投屏到电脑' },
  },
]

export const router = createRouter({ history: createWebHashHistory(), routes })

router.afterEach((to) => {
  if (typeof to.meta.title === 'string') document.title = to.meta.title
})
