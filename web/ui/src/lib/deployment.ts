// Service addresses and developer credentials of the deployment. The back end owns
// them; the interface asks once per page. Until the back end answers, every value
// is empty, which means "not configured": features that need one send nothing.
import { invoke } from '../shell/core'

export interface DeploymentSettings {
  config_service_host: string
  version_service_host: string
  config_api_key: string
  config_secret_key: string
  tracking_service_host: string
  tracking_api_key: string
  tracking_secret_key: string
  website_host: string
  macos_update_page_url: string
  webview_runtime_page_url: string
}

export const EMPTY_DEPLOYMENT: DeploymentSettings = {
  config_service_host: '',
  version_service_host: '',
  config_api_key: '',
  config_secret_key: '',
  tracking_service_host: '',
  tracking_api_key: '',
  tracking_secret_key: '',
  website_host: '',
  macos_update_page_url: '',
  webview_runtime_page_url: '',
}

let cached: Promise<DeploymentSettings> | undefined

export function getDeploymentSettings(): Promise<DeploymentSettings> {
  cached ??= invoke<Partial<Record<string, unknown>>>('get_deployment_settings')
    .then((raw) => {
      const out = { ...EMPTY_DEPLOYMENT }
      for (const key of Object.keys(out) as Array<keyof DeploymentSettings>) {
        const v = raw?.[key]
        if (typeof v === 'string') out[key] = v.trim()
      }
      return out
    })
    .catch((error) => {
      console.warn('deployment settings unavailable, services stay off:', error)
      return { ...EMPTY_DEPLOYMENT }
    })
  return cached
}

/** For tests: forget the cached answer. */
export function resetDeploymentSettings(): void {
  cached = undefined
}
