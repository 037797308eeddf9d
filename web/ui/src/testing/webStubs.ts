// Just enough of the web view's storage for unit tests that run under Node.
export class MemoryStorage implements Storage {
  private map = new Map<string, string>()
  get length() {
    return this.map.size
  }
  clear() {
    this.map.clear()
  }
  getItem(key: string) {
    return this.map.has(key) ? (this.map.get(key) as string) : null
  }
  key(i: number) {
    return [...this.map.keys()][i] ?? null
  }
  removeItem(key: string) {
    this.map.delete(key)
  }
  setItem(key: string, value: string) {
    this.map.set(key, String(value))
  }
}

export function installLocalStorage(): MemoryStorage {
  const s = new MemoryStorage()
  ;(globalThis as { localStorage?: Storage }).localStorage = s
  return s
}
