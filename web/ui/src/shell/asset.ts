// Addresses of local files for <img>, <video> and fetch: the shell's asset
// scheme, with the whole path percent-encoded ("/" as "%2F").

export function convertFileSrc(path: string, protocol = 'asset'): string {
  return `${protocol}://localhost/${encodeURIComponent(path)}`
}
