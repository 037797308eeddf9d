// Checked by the type check only (never run, never bundled): calls that disagree
// with the contract must not compile. Each `@ts-expect-error` fails the check if
// the line below it ever type-checks, so loosening the types is caught too.
import { invoke } from './core'
import { listen } from './event'

export async function contractMismatches(): Promise<void> {
  // @ts-expect-error a name the back end does not have
  await invoke('get_local_ip_adress')
  // @ts-expect-error a required argument left out
  await invoke('delete_local_file')
  // @ts-expect-error a required argument left out among others
  await invoke('send_receiver_key', { key: 'enter' })
  // @ts-expect-error an argument of the wrong type
  await invoke('set_receiver_muted', { muted: 'yes' })
  // @ts-expect-error a key the command does not declare
  await invoke('reveal_file_in_explorer', { path: '/tmp/a', filePath: '/tmp/a' })
  // @ts-expect-error a record argument missing a field
  await invoke('start_transcode_task', { id: 'a', options: { input_path: '/tmp/a' } })

  // A result is what the contract says, not what a caller would like.
  // @ts-expect-error the bytes come as a list of numbers, not a text
  const bytes: string = await invoke('read_local_file_bytes', { path: '/tmp/a' })
  // @ts-expect-error the reachability check answers a boolean
  const reachable: string = await invoke('check_host_reachable', { ip: '10.0.0.1' })
  const status = await invoke('get_receiver_status')
  // @ts-expect-error the receiver status has no such field
  void status.running
  // @ts-expect-error a stop answers nothing to read
  const stopped: { ok: boolean } = await invoke('stop_mirroring')
  // @ts-expect-error a field the back end always writes may be null, never absent
  const deviceId: string | undefined = (await invoke('search_devices'))[0].id
  const size = await invoke('scan_media_folder', { path: '/tmp' })
  // @ts-expect-error the folder's total comes as a text ("1.2 GB")
  const total: number = size.total_size

  // @ts-expect-error an event nobody sends
  await listen('tidelink-receiver-stat', () => {})
  await listen('file-transfer-receive-enabled-changed', (e) => {
    // @ts-expect-error the payload is { enabled }, not a boolean
    const enabled: boolean = e.payload
    void enabled
  })
  await listen('tidelink-network-warning', (e) => {
    // @ts-expect-error the warning's port is a number
    const port: string = e.payload.port
    void port
  })
  void bytes
  void reachable
  void stopped
  void deviceId
  void total
}
