// The file-transfer page's devices and conversations, kept in store.json (the
// saved devices' passwords in the secret store only).
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import type { TransferServerStatus } from '../shell/contract'
import { invoke } from '../shell/core'
import { loadStore } from '../lib/plugins'
import { systemSecrets, type SecretStore } from '../lib/webdavDeviceList'
import { SAVED_DEVICES_KEY, savedDeviceAccount } from '../lib/fileBrowserTarget'
import {
  finishConversation,
  incomingRecordToMessage,
  INBOX_CONVERSATION_ID,
  localInboxDevice,
  MAX_MESSAGES,
  messageSummary,
  newMessageId,
  normalizeTransferDevice,
  recordSourceLabel,
  rekeyConversations,
  repairMessage,
  credentialKeyOf,
  savedDeviceKeyOf,
  sortConversations,
  transferFileKind,
  type DeviceLike,
  type IncomingFileTransferRecord,
  type MessageStatus,
  type TransferConversation,
  type TransferDevice,
  type TransferMessage,
} from '../lib/fileTransfer'

export const CONVERSATIONS_KEY = 'file_transfer_conversations'
export { SAVED_DEVICES_KEY, savedDeviceAccount }

export interface DeviceEntry extends TransferDevice {
  conversationId: string
  lastMessage?: string
  lastMessageAt?: string
  messageCount: number
}

const nowIso = () => new Date().toISOString()
const timeOf = (s?: string) => {
  const t = s ? Date.parse(s) : NaN
  return Number.isFinite(t) ? t : -Infinity
}
const keyOfDevice = (d: TransferDevice) => (d.isInbox ? INBOX_CONVERSATION_ID : d.id)
const withoutPassword = (d: TransferDevice): TransferDevice => ({ ...d, password: '' })

/**
 * The saved devices as stored; a record that still carries a password has it
 * moved to the secret store and the list is written back without it.
 */
export async function readSavedDevices(secrets: SecretStore = systemSecrets): Promise<TransferDevice[]> {
  const store = await loadStore()
  const raw = await store.get<TransferDevice[]>(SAVED_DEVICES_KEY)
  const list = (Array.isArray(raw) ? raw : []).filter((d) => d && typeof d.ip === 'string').map((d) => normalizeTransferDevice(d))
  let moved = false
  let failed = false
  for (const [i, d] of list.entries()) {
    const stored = (Array.isArray(raw) ? raw[i] : undefined) as TransferDevice | undefined
    if (stored?.password) {
      try {
        await secrets.set(savedDeviceAccount(credentialKeyOf(d)), stored.password)
        moved = true
      } catch (error) {
        failed = true
        console.warn('moving a saved device password to the secret store failed:', error)
      }
      d.password = stored.password
    }
  }
  if (moved && !failed) {
    await store.set(SAVED_DEVICES_KEY, list.map((d) => ({ ...withoutPassword(d), isSaved: true })))
    await store.save()
  }
  return list.map((d) => ({ ...d, isSaved: true }))
}

export const useFileTransferStore = defineStore('fileTransfer', () => {
  const devices = ref<TransferDevice[]>([])
  const conversations = ref<TransferConversation[]>([])
  const savedDeviceKeys = ref<string[]>([])
  const savedDevices = ref<TransferDevice[]>([])
  const selectedConversationId = ref('')
  const searchQuery = ref('')
  const scanning = ref(false)
  const initialized = ref(false)
  const receiveEnabled = ref(true)
  let initializing: Promise<void> | null = null
  const secrets: SecretStore = systemSecrets

  const selectedConversation = computed(() => conversations.value.find((c) => c.id === selectedConversationId.value) ?? null)

  const filteredDeviceEntries = computed<DeviceEntry[]>(() => {
    const q = searchQuery.value.trim().toLowerCase()
    const byId = new Map(conversations.value.map((c) => [c.id, c]))
    const seen = new Set<string>()
    const out: DeviceEntry[] = []
    for (const d of devices.value) {
      const key = keyOfDevice(d)
      if (seen.has(key)) continue
      seen.add(key)
      if (q && !d.name.toLowerCase().includes(q) && !d.ip.toLowerCase().includes(q)) continue
      const c = byId.get(key)
      out.push({ ...d, conversationId: key, lastMessage: c?.lastMessage, lastMessageAt: c?.lastMessageAt, messageCount: c?.messages.length ?? 0 })
    }
    const collator = new Intl.Collator('zh-CN')
    return out.sort(
      (a, b) =>
        timeOf(b.lastMessageAt) - timeOf(a.lastMessageAt) ||
        Number(b.isInbox) - Number(a.isInbox) ||
        collator.compare(a.name, b.name),
    )
  })

  async function persistConversations() {
    try {
      const store = await loadStore()
      await store.set(CONVERSATIONS_KEY, conversations.value)
      await store.save()
    } catch (error) {
      console.warn('saving the file-transfer conversations failed:', error)
    }
  }

  async function persistHistoryDevices(list: TransferDevice[]) {
    try {
      for (const d of list) {
        if (d.password) await secrets.set(savedDeviceAccount(credentialKeyOf(d)), d.password)
      }
      const store = await loadStore()
      await store.set(SAVED_DEVICES_KEY, list.map(withoutPassword))
      await store.save()
    } catch (error) {
      console.error('[FileTransfer] saving the saved devices failed:', error)
      throw error
    }
  }

  function syncSavedFlags() {
    const keys = new Set(savedDeviceKeys.value)
    for (const d of devices.value) d.isSaved = !d.isInbox && keys.has(savedDeviceKeyOf(d))
  }

  function syncInboxConversation(inbox: TransferDevice) {
    const c = conversations.value.find((x) => x.id === INBOX_CONVERSATION_ID)
    if (!c) return
    c.deviceId = inbox.id
    c.deviceName = inbox.name
    c.deviceType = inbox.type
    c.deviceIp = inbox.ip
    c.devicePort = inbox.port
    c.deviceServiceRole = null
    for (const m of c.messages) {
      if (m.direction !== 'incoming') continue
      m.deviceId = inbox.id
      m.deviceName = inbox.name
      m.deviceType = inbox.type
    }
  }

  const inboxDevice = () => devices.value.find((d) => d.isInbox) ?? null

  function mergeDevices(list: DeviceLike[]) {
    const index = new Map(devices.value.map((d) => [keyOfDevice(d), d]))
    for (const raw of list) {
      if (!raw) continue
      if (raw.isInbox || raw.type === 'inbox') {
        const old = index.get(INBOX_CONVERSATION_ID)
        index.set(
          INBOX_CONVERSATION_ID,
          localInboxDevice({ ip: raw.ip || old?.ip || '', port: raw.port || old?.port || 0 }),
        )
        continue
      }
      const d = normalizeTransferDevice(raw)
      const present = index.get(d.id)
      index.set(d.id, present ? { ...present, ...d, isSaved: present.isSaved } : d)
    }
    devices.value = [...index.values()]
    syncInboxConversation(inboxDevice() ?? localInboxDevice())
    for (const c of conversations.value) {
      if (c.id === INBOX_CONVERSATION_ID) continue
      const d = index.get(c.id)
      if (!d) continue
      c.deviceId = d.id
      c.deviceName = d.name
      c.deviceType = d.type
      c.deviceIp = d.ip
      c.devicePort = d.port
      c.deviceServiceRole = d.serviceRole ?? null
    }
    syncSavedFlags()
  }

  async function resolveLocalInboxDevice(): Promise<TransferDevice> {
    let status: TransferServerStatus | null = null
    try {
      status = await invoke('check_transfer_server_status')
    } catch {
      status = null
    }
    if (!status) {
      try {
        status = await invoke('ensure_transfer_server_started')
      } catch {
        status = null
      }
    }
    let ip = status?.ip ?? ''
    if (!ip) {
      try {
        ip = (await invoke('get_local_ip')) ?? ''
      } catch {
        ip = ''
      }
    }
    return localInboxDevice({ ip, port: status?.port ?? 0 })
  }

  function ensureLocalInboxConversation(): TransferConversation | null {
    if (!receiveEnabled.value) return null
    const inbox = inboxDevice() ?? localInboxDevice()
    let c = conversations.value.find((x) => x.id === INBOX_CONVERSATION_ID)
    if (c) {
      syncInboxConversation(inbox)
      return c
    }
    c = {
      id: INBOX_CONVERSATION_ID,
      deviceId: inbox.id,
      deviceName: inbox.name,
      deviceType: inbox.type,
      deviceIp: inbox.ip,
      devicePort: inbox.port,
      deviceServiceRole: null,
      updatedAt: nowIso(),
      messages: [],
    }
    conversations.value.push(c)
    sortConversations(conversations.value)
    return conversations.value.find((x) => x.id === INBOX_CONVERSATION_ID) ?? null
  }

  function ensureConversation(device: TransferDevice): TransferConversation | null {
    if (device.isInbox) return ensureLocalInboxConversation()
    const key = device.id
    const present = conversations.value.find((c) => c.id === key)
    if (present) {
      present.deviceName = device.name
      present.deviceType = device.type
      present.deviceIp = device.ip
      present.devicePort = device.port
      present.deviceServiceRole = device.serviceRole ?? null
      return present
    }
    conversations.value.push({
      id: key,
      deviceId: device.id,
      deviceName: device.name,
      deviceType: device.type,
      deviceIp: device.ip,
      devicePort: device.port,
      deviceServiceRole: device.serviceRole ?? null,
      updatedAt: nowIso(),
      messages: [],
    })
    sortConversations(conversations.value)
    return conversations.value.find((c) => c.id === key) ?? null
  }

  function syncIncomingRecords(records: IncomingFileTransferRecord[]): boolean {
    if (!records?.length) return false
    const touched = new Set<TransferConversation>()
    for (const r of records) {
      if (!r || typeof r.id !== 'string') continue
      const share = r.targetServiceRole === 'share'
      if (!receiveEnabled.value && !share) continue
      let device: TransferDevice
      if (share && r.fromIp) {
        device = normalizeTransferDevice({
          name: r.fromDeviceName || r.fromIp,
          ip: r.fromIp,
          port: 8296,
          type: 'pc',
          serviceRole: 'share',
          isOnline: true,
          username: r.username ?? '',
        })
        mergeDevices([device])
        device = devices.value.find((d) => d.id === device.id) ?? device
      } else {
        device = inboxDevice() ?? localInboxDevice()
        if (receiveEnabled.value) mergeDevices([device])
      }
      const c = device.isInbox ? ensureLocalInboxConversation() : ensureConversation(device)
      if (!c) continue
      if (c.messages.some((m) => m.id === r.id)) continue
      c.messages.push(incomingRecordToMessage(r, recordSourceLabel(r, devices.value)))
      touched.add(c)
    }
    if (!touched.size) return false
    for (const c of touched) finishConversation(c, nowIso())
    sortConversations(conversations.value)
    void persistConversations()
    return true
  }

  async function initialize() {
    if (initialized.value) return
    if (initializing) return initializing
    initializing = (async () => {
      try {
        let stored: TransferConversation[] = []
        try {
          const store = await loadStore()
          const raw = await store.get<TransferConversation[]>(CONVERSATIONS_KEY)
          stored = Array.isArray(raw) ? raw.filter((c) => c && typeof c.id === 'string') : []
        } catch (error) {
          console.warn('reading the file-transfer conversations failed:', error)
        }
        let saved: TransferDevice[] = []
        try {
          saved = await readSavedDevices(secrets)
        } catch (error) {
          console.warn('reading the saved devices failed:', error)
        }
        savedDevices.value = saved
        savedDeviceKeys.value = saved.map(savedDeviceKeyOf)
        let records: IncomingFileTransferRecord[] = []
        try {
          records = (await invoke('load_incoming_file_transfer_records')) ?? []
        } catch {
          records = []
        }
        try {
          receiveEnabled.value = (await invoke('get_transfer_receive_enabled')) !== false
        } catch {
          receiveEnabled.value = true
        }
        const inbox = receiveEnabled.value ? await resolveLocalInboxDevice() : null
        conversations.value = rekeyConversations(
          stored
            .filter((c) => receiveEnabled.value || c.id !== INBOX_CONVERSATION_ID)
            .map((c) => ({ ...c, messages: (Array.isArray(c.messages) ? c.messages : []).map(repairMessage).slice(-MAX_MESSAGES) })),
        )
        syncInboxConversation(inbox ?? localInboxDevice())
        sortConversations(conversations.value)
        mergeDevices([...(inbox ? [inbox] : []), ...saved])
        syncIncomingRecords(records)
        const ids = filteredDeviceEntries.value.map((e) => e.conversationId)
        if (!ids.includes(selectedConversationId.value)) selectedConversationId.value = ids[0] ?? ''
      } catch (error) {
        console.warn('file-transfer initialisation failed:', error)
      } finally {
        initialized.value = true
        initializing = null
      }
    })()
    return initializing
  }

  async function scanDevices(knownIp?: string | null) {
    scanning.value = true
    try {
      const found = await invoke('search_devices', { mode: 'file_transfer', knownIp: knownIp ?? null })
      const list = (Array.isArray(found) ? found : []).map((r) => {
        const port = (r.port as number) || 5990
        const type =
          (r.device_type as string) ||
          (String(r.model ?? '').toLowerCase().includes('tv') ? 'tv' : port === 8296 || port === 8297 ? 'pc' : 'other')
        return normalizeTransferDevice({
          id: r.id as string,
          name: (r.name as string) || (r.ip as string),
          ip: r.ip as string,
          port,
          type,
          device_type: r.device_type as string,
          serviceRole: r.service_role as string,
          platform: r.platform as string,
          lastSeen: '刚刚',
        })
      })
      const keep = new Set(savedDeviceKeys.value)
      devices.value = devices.value.filter((d) => (d.isInbox && receiveEnabled.value) || keep.has(savedDeviceKeyOf(d)))
      mergeDevices(list)
    } finally {
      scanning.value = false
    }
  }

  function setSearchQuery(text: string) {
    searchQuery.value = text
  }

  async function addManualDevice(record: DeviceLike): Promise<TransferDevice> {
    const d = { ...normalizeTransferDevice(record), isSaved: true, lastSeen: '刚刚' }
    const key = savedDeviceKeyOf(d)
    const list = [d, ...savedDevices.value.filter((x) => savedDeviceKeyOf(x) !== key).map((x) => ({ ...x, isSaved: true }))]
    await persistHistoryDevices(list)
    savedDevices.value = list
    savedDeviceKeys.value = list.map(savedDeviceKeyOf)
    mergeDevices([d])
    return devices.value.find((x) => x.id === d.id) ?? d
  }

  async function removeSavedDevice(key: string) {
    const list = savedDevices.value.filter((d) => savedDeviceKeyOf(d) !== key && d.id !== key)
    await persistHistoryDevices(list)
    for (const d of savedDevices.value) {
      if (!list.includes(d)) await secrets.remove(savedDeviceAccount(credentialKeyOf(d))).catch(() => undefined)
    }
    savedDevices.value = list
    savedDeviceKeys.value = list.map(savedDeviceKeyOf)
    devices.value = devices.value.filter((d) => d.id !== key)
    conversations.value = conversations.value.filter((c) => c.id !== key)
    if (selectedConversationId.value === key) {
      const next = [...conversations.value].sort(
        (a, b) => timeOf(b.lastMessageAt ?? b.updatedAt) - timeOf(a.lastMessageAt ?? a.updatedAt),
      )[0]
      selectedConversationId.value = next?.id ?? ''
    }
    syncSavedFlags()
    await persistConversations()
  }

  function getDeviceByConversationId(id: string): TransferDevice | null {
    if (id === INBOX_CONVERSATION_ID) return inboxDevice()
    return devices.value.find((d) => d.id === id) ?? null
  }

  /** The device with its password read back from the secret store, for a connection. */
  async function withCredentials(device: TransferDevice): Promise<TransferDevice> {
    if (device.password || !device.isSaved) return device
    try {
      const password = await secrets.get(savedDeviceAccount(credentialKeyOf(device)))
      return password ? { ...device, password } : device
    } catch {
      return device
    }
  }

  async function selectDevice(device: TransferDevice) {
    const c = ensureConversation(device)
    if (c) selectedConversationId.value = c.id
    await persistConversations()
  }

  function selectConversation(id: string) {
    selectedConversationId.value = id
  }

  async function setReceiveEnabled(on: boolean) {
    if (!on) {
      receiveEnabled.value = false
      devices.value = devices.value.filter((d) => !d.isInbox)
      conversations.value = conversations.value.filter((c) => c.id !== INBOX_CONVERSATION_ID)
      if (selectedConversationId.value === INBOX_CONVERSATION_ID) selectedConversationId.value = conversations.value[0]?.id ?? ''
      syncSavedFlags()
      return
    }
    receiveEnabled.value = true
    let inbox: TransferDevice
    try {
      inbox = await resolveLocalInboxDevice()
    } catch {
      inbox = localInboxDevice()
    }
    mergeDevices([inbox])
    let records: IncomingFileTransferRecord[] = []
    try {
      records = (await invoke('load_incoming_file_transfer_records')) ?? []
    } catch {
      records = []
    }
    syncIncomingRecords(records)
    if (!selectedConversationId.value) selectedConversationId.value = filteredDeviceEntries.value[0]?.conversationId ?? ''
  }

  async function createOutgoingMessage(
    device: TransferDevice,
    localPath: string,
    options: { fileName?: string; messageKind?: 'file' | 'text'; textContent?: string; previewUrl?: string; fileSize?: number } = {},
  ): Promise<TransferMessage> {
    const c = ensureConversation(device)
    if (!c) throw new Error('当前会话不可用')
    const now = nowIso()
    const fileName = options.fileName || localPath.replace(/\\/g, '/').split('/').pop() || ''
    const m: TransferMessage = {
      id: newMessageId(),
      direction: 'outgoing',
      deviceId: device.id,
      deviceName: device.name,
      deviceType: device.type,
      fileName,
      fileType: transferFileKind(fileName),
      messageKind: options.messageKind ?? 'file',
      textContent: options.textContent,
      localPath,
      previewUrl: options.previewUrl,
      fileSize: options.fileSize,
      progress: 0,
      status: 'pending',
      createdAt: now,
      updatedAt: now,
    }
    c.messages.push(m)
    if (c.messages.length > MAX_MESSAGES) c.messages = c.messages.slice(-MAX_MESSAGES)
    c.updatedAt = now
    c.lastMessageAt = now
    c.lastMessage = messageSummary(m)
    sortConversations(conversations.value)
    selectedConversationId.value = c.id
    await persistConversations()
    return c.messages.find((x) => x.id === m.id) ?? m
  }

  async function updateMessageStatus(
    conversationId: string,
    messageId: string,
    patch: { status?: MessageStatus; progress?: number; error?: string | null; remotePath?: string; fileSize?: number },
  ) {
    const c = conversations.value.find((x) => x.id === conversationId)
    const m = c?.messages.find((x) => x.id === messageId)
    if (!c || !m) return
    if (patch.status !== undefined) m.status = patch.status
    if (patch.progress !== undefined) m.progress = patch.progress
    if ('error' in patch) m.error = patch.error ?? null
    if (patch.remotePath !== undefined) m.remotePath = patch.remotePath
    if (patch.fileSize !== undefined) m.fileSize = patch.fileSize
    const now = nowIso()
    m.updatedAt = now
    c.updatedAt = now
    c.lastMessageAt = now
    c.lastMessage = messageSummary(c.messages[c.messages.length - 1])
    sortConversations(conversations.value)
    await persistConversations()
  }

  async function removeMessage(conversationId: string, messageId: string) {
    const c = conversations.value.find((x) => x.id === conversationId)
    if (!c) return
    c.messages = c.messages.filter((m) => m.id !== messageId)
    const last = c.messages[c.messages.length - 1]
    c.updatedAt = last?.updatedAt ?? nowIso()
    c.lastMessageAt = last?.updatedAt
    c.lastMessage = messageSummary(last)
    sortConversations(conversations.value)
    await persistConversations()
  }

  return {
    devices,
    conversations,
    savedDeviceKeys,
    selectedConversationId,
    searchQuery,
    scanning,
    initialized,
    receiveEnabled,
    selectedConversation,
    filteredDeviceEntries,
    initialize,
    resolveLocalInboxDevice,
    persistConversations,
    persistHistoryDevices,
    syncSavedFlags,
    mergeDevices,
    scanDevices,
    setSearchQuery,
    addManualDevice,
    removeSavedDevice,
    getDeviceByConversationId,
    withCredentials,
    ensureLocalInboxConversation,
    ensureConversation,
    syncIncomingRecords,
    selectDevice,
    selectConversation,
    setReceiveEnabled,
    createOutgoingMessage,
    updateMessageStatus,
    removeMessage,
  }
})
