import { describe, expect, it } from 'vitest'
import { applyProgress, duration, fileName, formatSize, outputName, restoreTasks, statusText, taskId, type TranscodeTask } from './transcode'

const task = (over: Partial<TranscodeTask> = {}): TranscodeTask => ({
  id: '1',
  name: 'a.mp4',
  size: 0,
  progress: 0,
  status: 'processing',
  startTime: 0,
  outputPath: '/o/a_transcoded.mp4',
  inputPath: '/i/a.mp4',
  options: { input_path: '/i/a.mp4', output_dir: '/o', format: 'mp4', resolution: '1080p', quality: 'medium', hdr_to_sdr: false },
  ...over,
})

describe('names', () => {
  it.each([
    ['movie.final.mkv', 'movie.final_transcoded.mp4'],
    ['README', 'README_transcoded.mp4'],
    ['.hidden', '.hidden_transcoded.mp4'],
  ])('%s -> %s', (input, out) => expect(outputName(input, 'mp4')).toBe(out))
  it('takes the last path part at either separator', () => {
    expect(fileName('/a/b/c.mov')).toBe('c.mov')
    expect(fileName('C:\\v\\d.avi')).toBe('d.avi')
    expect(fileName('/a/')).toBe('Unknown Video')
  })
  it('makes ids of the time and five base-36 characters', () => {
    expect(taskId(1700000000000)).toMatch(/^1700000000000[0-9a-z]{5}$/)
  })
})

describe('durations and sizes', () => {
  it.each([
    [3_725_000, '01:02:05'],
    [59_999, '00:59'],
    [-5, '00:00'],
  ])('%d ms reads %s', (ms, text) => expect(duration({ startTime: 1000, endTime: 1000 + ms })).toBe(text))
  it.each([
    [0, '0 B'],
    [1536, '1.5 KB'],
    [3_145_728, '3 MB'],
    [1023, '1023 B'],
    [1_234_567_890, '1.15 GB'],
  ])('%d bytes read %s', (bytes, text) => expect(formatSize(bytes)).toBe(text))
  it('freezes a finished row at its end time', () => {
    const t = task({ status: 'completed', startTime: 0, endTime: 65_000 })
    expect(statusText(t, 10_000_000)).toBe('已完成，耗时 01:05')
    expect(statusText(task({ status: 'paused' }))).toBe('')
  })
})

describe('task list', () => {
  it('restores running tasks as paused and ignores an unreadable list', () => {
    const stored = JSON.stringify([task({ id: 'a' }), task({ id: 'b', status: 'completed' })])
    expect(restoreTasks(stored).map((t) => t.status)).toEqual(['paused', 'completed'])
    expect(restoreTasks('{broken')).toEqual([])
    expect(restoreTasks(null)).toEqual([])
  })
  it('applies progress reports', () => {
    const t = task()
    expect(applyProgress(t, { id: '1', progress: 40, status: 'processing' }, 5)).toBe(false)
    expect(t.progress).toBe(40)
    applyProgress(t, { id: '1', progress: 99, status: 'completed' }, 7)
    expect(t).toMatchObject({ progress: 100, status: 'completed', endTime: 7 })
    const failed = task()
    expect(applyProgress(failed, { id: '1', progress: 10, status: 'error' }, 9)).toBe(true)
    expect(failed).toMatchObject({ status: 'error', endTime: 9 })
    const told = task({})
    applyProgress(told, { id: '1', progress: 0, status: 'error', error: '找不到 ffmpeg（ffmpeg），请先安装 ffmpeg' }, 9)
    expect(statusText(told, 9)).toMatch(/^失败：找不到 ffmpeg（ffmpeg），请先安装 ffmpeg，已用时 /)
  })
})
