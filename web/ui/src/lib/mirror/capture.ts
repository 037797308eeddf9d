// The local stream of a web-view cast: the screen, redrawn onto a canvas of the
// target size on the back end's frame tick (or sent as captured), plus system audio.
import { invoke } from '../../shell/core'
import { listen, type UnlistenFn } from '../../shell/event'
import { errorText } from '../log'
import { systemFacts, type SystemFacts } from '../platform'
import type { MirrorController } from './controller'
import { fitRect, sizeOf, type AppliedParams } from './params'

export interface CaptureResources {
  captureStream: MediaStream | null
  canvasStream: MediaStream | null
  localStream: MediaStream | null
  video: HTMLVideoElement | null
  unlistenTick: UnlistenFn | null
  /** The captured track has ended and its own stop is under way. */
  sourceEnded: boolean
}

/**
 * A display track for which the platform can make the picture the canvas would
 * draw, at the cast's size (the fit mode read as frames come): the track of
 * that picture, or null where it cannot.
 */
interface NativeLetterboxTrack extends MediaStreamTrack {
  qvLetterbox?: (width: number, height: number, fitOf: () => string) => Promise<MediaStreamTrack | null>
}

export const emptyCapture = (): CaptureResources => ({
  captureStream: null,
  canvasStream: null,
  localStream: null,
  video: null,
  unlistenTick: null,
  sourceEnded: false,
})

/** Ends every track and the frame tick of a capture; safe to call twice. */
export function releaseCapture(r: CaptureResources): void {
  if (r.unlistenTick) {
    r.unlistenTick()
    r.unlistenTick = null
  }
  invoke('stop_frame_tick').catch(() => undefined)
  for (const s of [r.canvasStream, r.captureStream]) s?.getTracks().forEach((t) => t.stop())
  if (r.video) {
    r.video.pause()
    r.video.srcObject = null
    r.video.remove?.()
  }
  r.canvasStream = null
  r.captureStream = null
  r.localStream = null
  r.video = null
}

/** A refusal or a cancel of the screen picker: no failure report for those. */
export function isRefusal(error: unknown): boolean {
  const t = errorText(error).toLowerCase()
  return (
    t.includes('notallowederror') ||
    t.includes('permission denied') ||
    t.includes('permission dismissed') ||
    t.includes('permissions policy violation') ||
    (t.includes('permission') && t.includes('denied')) ||
    t.includes('用户取消') ||
    t.includes('cancel')
  )
}

function errorWithName(error: unknown): string {
  if (error && typeof error === 'object' && 'name' in error && 'message' in error) {
    return `${(error as Error).name}: ${(error as Error).message}`
  }
  return errorText(error)
}

/** One frame-tick step: black, then the current frame where the fit mode puts it. */
export function drawFrame(ctx: CanvasRenderingContext2D, video: HTMLVideoElement, fit: string): void {
  const { width: cw, height: ch } = ctx.canvas
  if (!video.ended) {
    ctx.fillStyle = '#000'
    ctx.fillRect(0, 0, cw, ch)
  }
  if (video.paused) {
    video.play().catch(() => undefined)
    return
  }
  if (video.readyState < 2 || !video.videoWidth || !video.videoHeight) return
  const r = fitRect(fit, cw, ch, video.videoWidth, video.videoHeight)
  ctx.imageSmoothingEnabled = true
  ctx.imageSmoothingQuality = 'medium'
  ctx.drawImage(video, r.left, r.top, r.width, r.height)
}

/**
 * Captures for a start; resolves true with the local stream in `res`, or false
 * when the start has to end (the streaming flag is cleared then).
 */
export async function captureForStart(
  c: MirrorController,
  res: CaptureResources,
  token: number,
  roomId: string,
  hint: string,
  params: AppliedParams,
): Promise<boolean> {
  const s = c.state
  const log = (t: string) => c.log.add(t)
  const [tw, th] = sizeOf(params.resolution)
  try {
    log('[Step 1] 请求屏幕采集权限 (getDisplayMedia)...')
    if (params.resolution === '3840x2160') {
      s.useNativeStream = true
      s.fps = 30
      log('[Mode] 4K 原生流模式 (30fps, 无黑边处理)')
    } else if (s.useNativeStream) {
      log(`[Mode] 游戏模式 (原生流, ${s.fps}fps, 无黑边处理)`)
    } else {
      log(`[Mode] 标准化模式 (${params.resolution}, ${s.fps >= 60 ? '高帧率' : '标准帧率'} ${s.fps}fps)`)
    }
    const fps = s.fps
    try {
      const wantAudio = !c.mac && s.audio
      const display = await navigator.mediaDevices.getDisplayMedia({
        video: {
          displaySurface: 'monitor',
          width: { max: tw, ideal: tw },
          height: { max: th, ideal: th },
          frameRate: { ideal: fps, max: 60 },
        } as MediaTrackConstraints,
        audio: wantAudio ? { echoCancellation: false, noiseSuppression: false, autoGainControl: false } : false,
      })
      res.captureStream = display
      const track = display.getVideoTracks()[0]
      const settings = track?.getSettings?.() ?? {}
      log(`[Debug] Stream Settings: ${settings.width}x${settings.height} @ ${settings.frameRate}fps`)
      if (typeof settings.frameRate === 'number' && settings.frameRate < fps) {
        log(`[Warning] 系统仅提供了 ${settings.frameRate}fps (目标: ${fps}fps)。这可能是系统限制或屏幕本身刷新率不足。`)
      }
      if (s.useNativeStream) {
        log('[Step 1.2] 使用原生流 (高性能模式)')
        if (track && 'contentHint' in track) track.contentHint = hint
        res.localStream = display
      } else {
        await letterbox(c, res, display, tw, th, fps, hint, params.resolution)
      }
    } catch (error) {
      log(`[Error] 获取屏幕失败 (可能是权限拒绝或用户取消): ${errorWithName(error)}`)
      if (!isRefusal(errorWithName(error))) {
        const d = c.connectedDevice
        c.log.report({
          protocol: 'webrtc',
          transport: 'webview',
          stage: 'display_capture',
          reason: 'get_display_media_failed',
          error: errorWithName(error),
          attemptId: `webview:${roomId}:${token}`,
          deviceName: d?.name ?? null,
          deviceIp: d?.ip ?? null,
          sourceId: s.selectedSourceId || null,
        })
      }
      c.ui.toast.error('获取屏幕权限失败')
      releaseCapture(res)
      s.isStreaming = false
      return false
    }
    log(`[Step 1.1] 屏幕采集成功 (Target: ${params.resolution} @ ${s.fps}fps)`)
    let constraint: MediaTrackConstraints | null = null
    if (s.audio && c.mac) constraint = await systemAudioConstraint(c)
    const local = res.localStream as MediaStream
    if (constraint) {
      log('[Audio] 正在获取音频流...')
      try {
        const audio = await navigator.mediaDevices.getUserMedia({ audio: constraint, video: false })
        const a = audio.getAudioTracks()[0]
        if (a) {
          local.addTrack(a)
          log(`[Audio] 获取音频轨道成功: ${a.label}`)
        }
      } catch (error) {
        log(`[Audio Error] 音频采集失败: ${errorWithName(error)}`)
      }
    }
    const first = local.getAudioTracks()[0]
    if (first) log(`[Audio] 获取到音频轨道: ${first.label}, Enabled: ${first.enabled}`)
    else if (s.audio) log('[Audio Warning] 未获取到音频轨道！(可能是系统不支持或用户未勾选分享音频)')
    c.ui.toast.timed('success', '投屏已开始。如果画面黑屏或卡顿，请尝试降低分辨率和帧率。', 5000)
    c.trackCastSuccess({ protocol: 'webrtc', type: 'legacy' })
    const video = local.getVideoTracks()[0]
    video?.addEventListener('ended', () => {
      if (res.sourceEnded) return
      log('用户停止了屏幕共享')
      void c.requestStop('legacy_local_stream_ended')
    })
    return true
  } catch (error) {
    console.error('GetDisplayMedia Error:', error)
    log(`[Error] 获取屏幕失败 (可能是权限拒绝或用户取消): ${errorWithName(error)}`)
    c.trackCastFail({ protocol: 'webrtc', type: 'legacy', error: errorWithName(error) })
    releaseCapture(res)
    s.isStreaming = false
    return false
  }
}

async function letterbox(
  c: MirrorController,
  res: CaptureResources,
  display: MediaStream,
  tw: number,
  th: number,
  fps: number,
  hint: string,
  resolution: string,
): Promise<void> {
  const log = (t: string) => c.log.add(t)
  log(`[Step 1.2] 启动画面标准化处理 (Letterbox to ${resolution})...`)
  const source = display.getVideoTracks()[0] as NativeLetterboxTrack | undefined
  const onSourceEnded = (track: MediaStreamTrack | undefined, then?: () => void) =>
    track?.addEventListener('ended', () => {
      res.sourceEnded = true
      then?.()
      log('用户停止了屏幕共享')
      void c.requestStop('canvas_source_track_ended')
    })
  // The same picture made by the platform: no per-frame draw in the page, and
  // each frame sent once as it was captured.
  const made = source && typeof source.qvLetterbox === 'function' ? await source.qvLetterbox(tw, th, () => c.state.fitMode) : null
  if (made) {
    if ('contentHint' in made) made.contentHint = hint
    onSourceEnded(made)
    // Kept with the canvas's stream, so that the teardown ends it.
    if (made !== source) res.canvasStream = new MediaStream([made])
    res.localStream = new MediaStream([made, ...display.getAudioTracks()])
    log(`[Step 1.2] 画面标准化完成，输出 ${resolution}`)
    return
  }
  const canvas = document.createElement('canvas')
  canvas.width = tw
  canvas.height = th
  const ctx = canvas.getContext('2d', { alpha: false })
  if (!ctx) {
    res.localStream = display
    return
  }
  const video = document.createElement('video')
  video.muted = true
  video.autoplay = true
  video.playsInline = true
  video.srcObject = new MediaStream(display.getVideoTracks())
  // In the document, though invisible: the engine stops updating a detached
  // element's current frame, and the canvas would redraw a still picture.
  video.style.cssText = 'position:fixed;left:0;top:0;width:2px;height:2px;opacity:0;pointer-events:none'
  document.body?.appendChild(video)
  res.video = video
  await new Promise<void>((resolve) => {
    if (video.readyState >= 2) return resolve()
    const done = () => resolve()
    video.addEventListener('loadeddata', done, { once: true })
    video.addEventListener('loadedmetadata', done, { once: true })
    video.play().catch(() => undefined)
  })
  const canvasStream = canvas.captureStream(fps)
  res.canvasStream = canvasStream
  const canvasTrack = canvasStream.getVideoTracks()[0]
  if (canvasTrack && 'contentHint' in canvasTrack) canvasTrack.contentHint = hint
  onSourceEnded(source, () => canvasTrack?.stop())
  log(`[Step 1.2] 启动 Native Frame Tick (${fps} FPS)...`)
  if (res.unlistenTick) res.unlistenTick()
  res.unlistenTick = null
  res.unlistenTick = await listen('frame-tick', () => drawFrame(ctx, video, c.state.fitMode))
  await invoke('start_frame_tick', { fps })
  res.localStream = new MediaStream([...(canvasTrack ? [canvasTrack] : []), ...display.getAudioTracks()])
  log(`[Step 1.2] 画面标准化完成，输出 ${resolution}`)
}

/**
 * What the audio alerts tell a person, in the terms of the system under the shell:
 * macOS's driver and settings, or elsewhere the sound server that holds the
 * "BlackHole 2ch" output and its monitor (PulseAudio or PipeWire).
 */
export function audioDeviceTexts(facts: SystemFacts = systemFacts()) {
  if (facts.name === 'macOS') {
    return {
      restartTitle: '需要重启系统',
      restart: '驱动文件已存在，但系统仍未加载 BlackHole 设备。请重启 Mac 后重试。',
      notFound: '已检测到驱动文件，但未识别到 BlackHole 设备。请在“音频 MIDI 设置”确认 BlackHole 2ch 存在，并重新打开应用。',
      noLabels:
        '当前没有读取到音频设备名称，通常是未授予“麦克风”权限。请到 系统设置 -> 隐私与安全性 -> 麦克风，允许本应用后重试。',
      reinstalledRestart: '重装完成但系统未加载设备，请重启 Mac 后重试',
    }
  }
  return {
    restartTitle: '需要重启声音服务',
    restart:
      'BlackHole 2ch 输出已添加，但声音服务仍未列出它的录音设备。请重启声音服务（PulseAudio 或 PipeWire，注销后重新登录即可）后重试。',
    notFound:
      '已检测到 BlackHole 2ch 输出，但未识别到 BlackHole 设备。请在“声音设置”（或 PulseAudio 音量控制 pavucontrol 的“输入设备”）确认 Monitor of BlackHole 2ch 存在，并重新打开应用。',
    noLabels:
      '当前没有读取到音频设备名称，通常是声音服务（PulseAudio 或 PipeWire）未运行或不允许本应用录音。请确认声音服务正在运行后重试。',
    reinstalledRestart: '重装完成但声音服务未列出设备，请重启声音服务（PulseAudio 或 PipeWire）后重试',
  }
}

/** The BlackHole input for system audio on macOS, or null to cast without audio. */
async function systemAudioConstraint(c: MirrorController): Promise<MediaTrackConstraints | null> {
  const log = (t: string) => c.log.add(t)
  const texts = audioDeviceTexts()
  log('[Audio] 检测 macOS 音频驱动...')
  try {
    await invoke('check_and_install_audio_driver')
    log('[Audio] 驱动检查通过')
  } catch (error) {
    const text = errorText(error)
    log(`[Audio Error] 驱动安装失败: ${text}`)
    if (text.includes('reboot macOS')) await c.ui.alert(texts.restartTitle, texts.restart)
    else if (text.includes('cancelled')) c.ui.toast.warning('您取消了音频组件安装，投屏将无声音')
    else c.ui.toast.warning('音频组件安装失败，请查看日志')
    return null
  }
  try {
    const warm = await navigator.mediaDevices.getUserMedia({ audio: true, video: false })
    warm.getTracks().forEach((t) => t.stop())
    log('[Audio] 设备列表预热成功')
  } catch (error) {
    console.warn('audio warm-up refused:', error)
  }
  const inputs = (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'audioinput')
  for (const d of inputs) log(`[AudioDevice] Found: "${d.label}"`)
  const blackhole = inputs.find((d) => d.label.includes('BlackHole'))
  if (blackhole) {
    log(`[Audio] 找到虚拟音频设备: ${blackhole.label}`)
    const isDefault = await invoke('check_is_blackhole_default_output').then((v) => !!v, () => false)
    if (isDefault) log('[Audio] 检测到 BlackHole 已设为系统默认输出，跳过设置引导')
    else await c.ui.openAudioSetup()
    return {
      deviceId: { exact: blackhole.deviceId },
      echoCancellation: false,
      noiseSuppression: false,
      autoGainControl: false,
      latency: 0,
    } as MediaTrackConstraints
  }
  if (inputs.some((d) => d.label)) {
    const installed = await invoke('check_blackhole_driver_installed').then((v) => !!v, () => false)
    if (installed) {
      log('[Audio Warning] 驱动已安装但仍未识别到 BlackHole 设备')
      await c.ui.alert('未识别到 BlackHole', texts.notFound)
    } else {
      log('[Audio Warning] BlackHole 驱动未安装成功')
      await c.ui.alert('安装未完成', '未检测到 BlackHole 驱动，请重新安装并完成系统授权。')
    }
  } else {
    log('[Audio Warning] 音频输入设备无标签，可能未授予麦克风权限')
    await c.ui.alert('需要麦克风权限', texts.noLabels)
  }
  return null
}
