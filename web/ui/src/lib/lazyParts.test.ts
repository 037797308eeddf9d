import { describe, expect, it, vi } from 'vitest'
import { nextTick, ref } from 'vue'
import { openedOnce } from './firstFrame'
import { lazyMessageBox, provideMessageBoxContext, type Box } from './messageBox'

describe('openedOnce', () => {
  it('turns true at the first opening and stays true through closing and reopening', async () => {
    const open = ref(false)
    const built = openedOnce(() => open.value)
    expect(built.value).toBe(false)
    for (const [next, want] of [
      [false, false],
      [true, true],
      [false, true],
      [true, true],
    ] as const) {
      open.value = next
      await nextTick()
      expect(built.value).toBe(want)
    }
  })

  it('is true at once for a source that starts open', () => {
    expect(openedOnce(() => true).value).toBe(true)
  })
})

describe('messageBox', () => {
  // The real box needs a document; a stand-in shows what reaches it and how often it loads.
  function withBox(failures = 0) {
    const box = {
      alert: vi.fn(async () => ({ action: 'confirm' })),
      confirm: vi.fn(async () => Promise.reject('cancel')),
      prompt: vi.fn(async () => ({ value: 'x', action: 'confirm' })),
    }
    const fetch = vi.fn(async () => {
      if (fetch.mock.calls.length <= failures) throw new Error('chunk fetch failed')
      return box as unknown as Box
    })
    return { box, fetch, calls: lazyMessageBox(fetch) }
  }

  it('passes each call and its outcome through, loading once and giving the application once', async () => {
    const { box, fetch, calls } = withBox()
    const app = { use: vi.fn() }
    provideMessageBoxContext(app as never)
    expect(fetch).not.toHaveBeenCalled()
    await expect(calls.alert('text', 'title', { type: 'warning' })).resolves.toEqual({ action: 'confirm' })
    await expect(calls.confirm('sure?', 'delete')).rejects.toBe('cancel')
    await expect(calls.prompt('name', 'rename')).resolves.toMatchObject({ value: 'x' })
    expect(box.alert).toHaveBeenCalledWith('text', 'title', { type: 'warning' })
    expect(box.confirm).toHaveBeenCalledWith('sure?', 'delete')
    expect(fetch).toHaveBeenCalledTimes(1)
    expect(app.use).toHaveBeenCalledTimes(1)
    expect(app.use).toHaveBeenCalledWith(box)
  })

  it('tries the chunk again at the next box after a failed fetch', async () => {
    const { box, fetch, calls } = withBox(1)
    await expect(calls.alert('a', 'b')).rejects.toThrow('chunk fetch failed')
    await expect(calls.alert('a', 'b')).resolves.toEqual({ action: 'confirm' })
    expect(fetch).toHaveBeenCalledTimes(2)
    expect(box.alert).toHaveBeenCalledTimes(1)
  })
})
