// The clear-data action: back to a first start, except the receiver's window
// choices and the transcode tasks.
import { invoke } from '../shell/core'
import { loadStore } from './plugins'
import { THEME_MODE_KEY } from './theme'

export const STORE_KEYS_CLEARED = [
  'settings',
  'mirror_settings',
  'mirror_protocol',
  'mirror_webrtc_settings',
  'mirror_native_webrtc_settings',
  'mirror_webview_webrtc_settings',
  'mirror_rtsp_settings',
  'last_device',
  'webdav_history',
  'webdav_last_scan',
  'file_transfer_conversations',
  'file_transfer_saved_devices',
  'last_network_adapter_id',
  'last_media_path',
  'sidebar_tabs',
]

export const LOCAL_KEYS_CLEARED = [
  'device_uuid',
  'stable_mac_anchor',
  'tv_auto_connect',
  'tv_last_device',
  'screen_record_path',
  'customAppNames',
  'record_size',
  'record_bitrate',
  'record_time_limit',
  'last_manual_ip',
  'last_manual_port',
]

async function clearWebStorage() {
  sessionStorage.clear()
  if (typeof caches !== 'undefined') {
    for (const name of await caches.keys()) await caches.delete(name)
  }
  const idb = indexedDB as IDBFactory & { databases?: () => Promise<Array<{ name?: string }>> }
  if (typeof idb?.databases === 'function') {
    const dbs = await idb.databases()
    await Promise.all(
      dbs
        .filter((d) => d.name)
        .map(
          (d) =>
            new Promise<void>((resolve) => {
              const req = idb.deleteDatabase(d.name as string)
              req.onsuccess = req.onerror = req.onblocked = () => resolve()
            }),
        ),
    )
  }
}

export async function clearLocalData(): Promise<void> {
  const store = await loadStore()
  for (const key of STORE_KEYS_CLEARED) await store.delete(key)
  await store.save()
  for (const key of LOCAL_KEYS_CLEARED) localStorage.removeItem(key)
  // The first frame's copy of the theme, which the settings cleared above held.
  localStorage.removeItem(THEME_MODE_KEY)
  await clearWebStorage()
  await invoke('clear_file_transfer_local_data')
  await invoke('clear_native_webrtc_launch_recommendation_cache')
}
