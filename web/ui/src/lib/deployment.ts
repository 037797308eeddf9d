// Service addresses and developer credentials of the deployment. The back end owns
// them and hands them to every page at start; an empty value means "not
// configured": features that need one send nothing.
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
  /** STUN server of the peer connection (port 19302); empty: host candidates only. */
  stun_host: string
  /** The media library's default password for new shares. */
  media_server_default_password: string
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
  stun_host: '',
  media_server_default_password: '',
}

export function getDeploymentSettings(): Promise<DeploymentSettings> {
  const raw = globalThis.__CORVEL_INTERNALS__?.metadata?.deployment
  const out = { ...EMPTY_DEPLOYMENT }
  for (const key of Object.keys(out) as Array<keyof DeploymentSettings>) {
    const v = raw?.[key]
    if (typeof v === 'string') out[key] = v.trim()
  }
  return Promise.resolve(out)
}
