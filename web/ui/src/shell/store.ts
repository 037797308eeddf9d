// The shell's key-value store ("plugin:store"). One open instance per path is
// shared by every caller of the window; save() writes the whole file, merged
// with keys other windows saved meanwhile.
import { invokePlugin } from './core'

type SaveFailureListener = (path: string, error: unknown) => void
const saveFailureListeners = new Set<SaveFailureListener>()

/**
 * Called on every failed save besides the caller's own rejection, so that a
 * setting that was not written (a full disk, a read-only folder) is told to
 * the user even where the caller only logs it. Returns the unsubscribe.
 */
export function onSaveFailure(listener: SaveFailureListener): () => void {
  saveFailureListeners.add(listener)
  return () => void saveFailureListeners.delete(listener)
}

export class Store {
  private constructor(readonly path: string, private readonly rid: number) {}

  /** Opens (or finds the open) store at a path relative to the application data folder. */
  static async load(path: string): Promise<Store> {
    return new Store(path, await invokePlugin<number>('plugin:store|load', { path }))
  }

  /** The store already open at this path, if any. */
  static async get(path: string): Promise<Store | null> {
    const rid = await invokePlugin<number | null>('plugin:store|get_store', { path })
    return rid === null ? null : new Store(path, rid)
  }

  /** The stored value, or undefined when the key is absent. */
  async get<T = unknown>(key: string): Promise<T | undefined> {
    const [value, exists] = await invokePlugin<[unknown, boolean]>('plugin:store|get', { rid: this.rid, key })
    return exists ? (value as T) : undefined
  }

  async set(key: string, value: unknown): Promise<void> {
    await invokePlugin('plugin:store|set', { rid: this.rid, key, value })
  }

  async has(key: string): Promise<boolean> {
    return invokePlugin<boolean>('plugin:store|has', { rid: this.rid, key })
  }

  /** Removes a key; resolves to whether it was there. */
  async delete(key: string): Promise<boolean> {
    return invokePlugin<boolean>('plugin:store|delete', { rid: this.rid, key })
  }

  async clear(): Promise<void> {
    await invokePlugin('plugin:store|clear', { rid: this.rid })
  }

  async reset(): Promise<void> {
    await invokePlugin('plugin:store|reset', { rid: this.rid })
  }

  async keys(): Promise<string[]> {
    return invokePlugin<string[]>('plugin:store|keys', { rid: this.rid })
  }

  async values<T = unknown>(): Promise<T[]> {
    return invokePlugin<T[]>('plugin:store|values', { rid: this.rid })
  }

  async entries<T = unknown>(): Promise<Array<[string, T]>> {
    return invokePlugin<Array<[string, T]>>('plugin:store|entries', { rid: this.rid })
  }

  async length(): Promise<number> {
    return invokePlugin<number>('plugin:store|length', { rid: this.rid })
  }

  /** Drops unsaved changes and reads the file again. */
  async reload(): Promise<void> {
    await invokePlugin('plugin:store|reload', { rid: this.rid })
  }

  async save(): Promise<void> {
    try {
      await invokePlugin('plugin:store|save', { rid: this.rid })
    } catch (error) {
      for (const listener of saveFailureListeners) {
        try {
          listener(this.path, error)
        } catch (e) {
          console.warn('save failure listener failed:', e)
        }
      }
      throw error
    }
  }
}

export const load = (path: string) => Store.load(path)
