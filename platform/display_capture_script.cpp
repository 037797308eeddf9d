#include "platform/display_stream.hpp"

#include <nlohmann/json.hpp>

namespace platform::display_stream {
namespace {

constexpr const char* kFrameLink = R"JS(// The frames' way from the socket into the track's writer: runs in a worker
// of its own where it can (the renderer's main thread then only hands each
// finished frame to the track), or on the page. hooks.frame(width, height)
// for each frame, hooks.closed(reason) once.
function frameLink(url, writer, hooks) {
  const ws = new WebSocket(url)
  ws.binaryType = 'arraybuffer'
  // From the page's letterbox step on, each request asks for the picture its
  // canvas would draw (size, and the fit mode of that moment).
  let letterbox = null
  const more = () => {
    if (ws.readyState !== WebSocket.OPEN) return
    ws.send(letterbox ? `letterbox ${letterbox.width} ${letterbox.height} ${letterbox.fit}` : '1')
  }
  // Two requests in flight: one frame travels while the next is grabbed.
  ws.onopen = () => {
    more()
    more()
  }
  let busy = false
  let pending = null // a frame that came during a write: the newest only
  let ended = false
  const end = () => {
    if (ended) return
    ended = true
    if (pending) pending.close()
    pending = null
    writer.close().catch(() => undefined)
  }
  const write = (frame) => {
    busy = true
    writer.write(frame).then(
      () => {
        busy = false
        more()
        if (pending && !ended) {
          const next = pending
          pending = null
          write(next)
        }
      },
      () => end(),
    )
  }
  // The frame being received: its head, then its planes piece by piece into one
  // buffer kept from frame to frame.
  let head = null
  let planes = null
  let filled = 0
  ws.onmessage = (event) => {
    const data = event.data
    if (!(data instanceof ArrayBuffer) || ended) return
    if (!head) {
      if (data.byteLength !== 24) return
      const view = new DataView(data)
      if (view.getUint32(0, true) !== 0x31465651) return
      head = { width: view.getUint32(4, true), height: view.getUint32(8, true), timestamp: Number(view.getBigUint64(16, true)) }
      const size = head.width * head.height * 1.5
      if (!planes || planes.byteLength !== size) planes = new Uint8Array(size)
      filled = 0
      return
    }
    if (filled + data.byteLength > planes.byteLength) {
      console.error('display capture: frame overrun')
      ws.close()
      return
    }
    planes.set(new Uint8Array(data), filled)
    filled += data.byteLength
    if (filled < planes.byteLength) return
    const { width, height, timestamp } = head
    head = null
    let frame
    try {
      frame = new VideoFrame(planes, { format: 'I420', codedWidth: width, codedHeight: height, timestamp })
    } catch (error) {
      console.error('display capture: bad frame', error)
      more()
      return
    }
    hooks.frame(width, height)
    // One write at a time; a frame that comes meanwhile waits, replaced by a
    // newer one. Every frame received gives back its request once it is
    // written or replaced, so two stay in flight.
    if (busy) {
      if (pending) {
        pending.close()
        more()
      }
      pending = frame
      return
    }
    write(frame)
  }
  ws.onclose = (event) => {
    hooks.closed(event.reason || '')
    end()
  }
  return {
    letterbox: (value) => {
      letterbox = value
    },
    stop: () => {
      ws.close()
      end()
    },
  }
}
)JS";

// The engine's own letterboxed frames on their way to the track the page sends:
// as they come, or a part of each shown at the cast's size (view: a
// VideoFrame init of visibleRect and display size), which costs no copy here;
// the encoder scales. hooks as for frameLink.
constexpr const char* kRelayLink = R"JS(function relayLink(readable, writer, hooks) {
  const reader = readable.getReader()
  let view = null
  let ended = false
  const end = () => {
    if (ended) return
    ended = true
    reader.cancel().catch(() => undefined)
    writer.close().catch(() => undefined)
  }
  ;(async () => {
    let reason = ''
    try {
      for (;;) {
        const { value, done } = await reader.read()
        if (done) break
        if (ended) {
          value.close()
          break
        }
        let frame = value
        if (view) {
          try {
            frame = new VideoFrame(value, view)
          } catch (error) {
            console.error('display capture: bad view', error)
          }
          if (frame !== value) value.close()
        }
        hooks.frame(frame.displayWidth, frame.displayHeight)
        await writer.write(frame)
      }
    } catch (error) {
      reason = String((error && error.message) || error)
    }
    hooks.closed(reason)
    end()
  })()
  return {
    view: (value) => {
      view = value
    },
    stop: end,
  }
}
)JS";

// Runs before the page's own scripts and stands in for getDisplayMedia. The
// engine's own screen capture comes first: its frames go from its capturer to
// the track with no copy in the page. Where it fails (no X11 screen it can
// read, capture not allowed) the frames come from the display stream: the page
// asks for each frame once the last one is written (two at a time), so frames
// never pile up, and getDisplayMedia resolves once the first one has arrived
// (so the track's settings are known). The frames travel through a worker
// where the page can start one (the interface serves its script at
// kWorkerPath), else on the page. The track's qvLetterbox(width, height, fitOf)
// resolves to a track of the picture the page's letterbox canvas would draw
// (the fit mode read as frames come), or null where it cannot be had.
constexpr const char* kScript = R"JS((() => {
  const md = navigator.mediaDevices
  if (!md || typeof MediaStreamTrackGenerator === 'undefined' || typeof VideoFrame === 'undefined') return
  const endpoint = __QV_DISPLAY_ENDPOINT__
  const engineFirst = __QV_ENGINE_FIRST__
  const failure = (message) => new DOMException(message, 'NotReadableError')
  const pick = (c, keys) => (typeof c === 'number' ? c : c && typeof c === 'object' ? keys.map((k) => c[k]).find((v) => v !== undefined) : undefined)
  const limit = (c) => pick(c, ['max', 'exact', 'ideal'])
  const rate = (c) => pick(c, ['exact', 'ideal', 'max'])
  const sizeOk = (width, height) => width > 0 && height > 0 && width % 2 === 0 && height % 2 === 0 && width <= 4096 && height <= 4096
  const fitName = (fitOf) => String(fitOf() || 'contain').replace(/[^a-z]/g, '').slice(0, 16) || 'contain'
  __QV_FRAME_LINK__
  __QV_RELAY_LINK__
  // A worker that carries the frames, the streams moved to it; null where the
  // engine or the page's policy allows none.
  const startWorker = (message, transfer, hooks, failed) => {
    let worker
    try {
      worker = new Worker(__QV_WORKER_PATH__, { name: 'display capture' })
      worker.postMessage(message, transfer)
    } catch (error) {
      if (worker) worker.terminate()
      console.warn('display capture: frames on the page', error)
      return null
    }
    // Refused once it loads (the page's policy) or broken: the page path takes over.
    worker.onerror = (event) => {
      event.preventDefault()
      worker.terminate()
      console.warn('display capture: frames on the page', event.message || 'the worker failed')
      failed()
    }
    worker.onmessage = (event) => {
      const m = event.data
      if (m.type === 'frame') hooks.frame(m.width, m.height)
      else if (m.type === 'closed') {
        hooks.closed(m.reason)
        worker.terminate()
      }
    }
    return (m) => worker.postMessage(m)
  }
  // Where a video of vw x vh lands on a canvas of cw x ch (the page's canvas rule).
  const fitRect = (fit, cw, ch, vw, vh) => {
    if (fit === 'fill') return { left: 0, top: 0, width: cw, height: ch }
    const scale = fit === 'cover' ? Math.max(cw / vw, ch / vh) : Math.min(cw / vw, ch / vh)
    let width = Math.floor(vw * scale)
    let height = Math.floor(vh * scale)
    const left = Math.floor((cw - width) / 2)
    const top = Math.floor((ch - height) / 2)
    if (width % 2) width -= 1
    if (height % 2) height -= 1
    return { left, top, width, height }
  }
  // The engine letterboxes the screen into cw x ch as "contain" does. For the
  // other fit modes the part of that picture they show is displayed at the
  // cast's size; null: the frame as it is.
  const viewOf = (fit, cw, ch, vw, vh) => {
    if (fit !== 'cover' && fit !== 'fill') return null
    const p = fitRect('contain', cw, ch, vw, vh)
    if (p.width >= cw && p.height >= ch) return null
    let x0 = p.left
    let y0 = p.top
    let x1 = p.left + p.width
    let y1 = p.top + p.height
    if (fit === 'cover') {
      const c = fitRect('cover', cw, ch, vw, vh)
      const kx = p.width / c.width
      const ky = p.height / c.height
      x0 = p.left + Math.max(0, -c.left) * kx
      x1 = p.left + Math.min(c.width, cw - c.left) * kx
      y0 = p.top + Math.max(0, -c.top) * ky
      y1 = p.top + Math.min(c.height, ch - c.top) * ky
    }
    // Even edges (I420), kept inside the picture: where the engine puts an odd
    // bar's edge may differ from the canvas rule by a pixel.
    const lo = (v) => (v <= 0 ? 0 : 2 * Math.ceil((v + 1) / 2))
    const hi = (v, end) => (v >= end ? end : 2 * Math.floor((v - 1) / 2))
    const x = lo(x0)
    const y = lo(y0)
    const width = Math.max(2, hi(x1, cw) - x)
    const height = Math.max(2, hi(y1, ch) - y)
    return { visibleRect: { x, y, width, height }, displayWidth: cw, displayHeight: ch }
  }
  const Engine = Object.getPrototypeOf(md)
  // The letterboxed picture from the engine's capturer at exactly cw x ch; the
  // screen track of getDisplayMedia gives the screen's shape, and is ended once
  // the new one runs, so one capture runs at a time.
  const engineLetterbox = async (screen, fps, cw, ch, fitOf) => {
    const { width: vw, height: vh } = screen.getSettings()
    if (!sizeOk(cw, ch) || typeof fitOf !== 'function' || !(vw > 0 && vh > 0)) return null
    let source
    try {
      const stream = await Engine.getUserMedia.call(md, {
        video: { mandatory: { chromeMediaSource: 'desktop', minWidth: cw, maxWidth: cw, minHeight: ch, maxHeight: ch, maxFrameRate: fps } },
      })
      source = stream.getVideoTracks()[0]
    } catch (error) {
      console.warn('display capture: no letterboxed capture', String(error))
      return null
    }
    if (!source) return null
    return new Promise((resolve) => {
      let settled = false
      let current = null
      // A capture that never gives a frame is given up, so the start is not left waiting.
      const late = setTimeout(() => {
        console.warn('display capture: no letterboxed capture', 'no frame in 10 s')
        if (current) current.stop()
        settle(null)
      }, 10000)
      const settle = (track) => {
        if (settled) return
        settled = true
        clearTimeout(late)
        if (track) screen.stop()
        else source.stop()
        resolve(track)
      }
      const begin = (inWorker) => {
        const generator = new MediaStreamTrackGenerator({ kind: 'video' })
        current = generator
        const processor = new MediaStreamTrackProcessor({ track: source })
        let told = null
        let view = () => undefined
        const tell = () => {
          const fit = fitName(fitOf)
          if (fit === told) return
          told = fit
          view(viewOf(fit, cw, ch, vw, vh))
        }
        const hooks = {
          frame: () => {
            tell()
            settle(generator)
          },
          closed: () => {
            source.stop()
            settle(null)
          },
        }
        const post = inWorker && startWorker({ type: 'relay', readable: processor.readable, writable: generator.writable },
          [processor.readable, generator.writable], hooks, () => (settled ? hooks.closed() : begin(false)))
        let stopLink
        if (post) {
          view = (v) => post({ type: 'view', view: v })
          stopLink = () => post({ type: 'stop' })
        } else {
          const link = relayLink(processor.readable, generator.writable.getWriter(), hooks)
          view = link.view
          stopLink = link.stop
        }
        tell()
        const stop = generator.stop.bind(generator)
        generator.stop = () => {
          stop()
          stopLink()
          source.stop()
        }
        const own = generator.getSettings.bind(generator)
        generator.getSettings = () => ({ ...own(), width: cw, height: ch, frameRate: fps, displaySurface: 'monitor', deviceId: 'screen:0' })
      }
      begin(true)
    })
  }
  const firstFrameSize = async (track) => {
    const probe = track.clone()
    const reader = new MediaStreamTrackProcessor({ track: probe }).readable.getReader()
    let timer
    const late = new Promise((resolve) => (timer = setTimeout(() => resolve({ done: true }), 10000)))
    try {
      const { value, done } = await Promise.race([reader.read(), late])
      if (done || !value) return null
      const size = { width: value.displayWidth, height: value.displayHeight }
      value.close()
      return size.width > 0 && size.height > 0 ? size : null
    } catch {
      return null
    } finally {
      clearTimeout(timer)
      reader.cancel().catch(() => undefined)
      probe.stop()
    }
  }
  const engineCapture = async (fps, w, h) => {
    const video = { frameRate: { ideal: fps, max: 60 } }
    if (w > 0) video.width = { max: w, ideal: w }
    if (h > 0) video.height = { max: h, ideal: h }
    const stream = await Engine.getDisplayMedia.call(md, { video, audio: false })
    const track = stream.getVideoTracks()[0]
    // The track's settings give the size asked for, not the size of its frames
    // (the screen's shape, scaled into it): the first frame tells.
    const size = track && (await firstFrameSize(track))
    if (!size) {
      stream.getTracks().forEach((t) => t.stop())
      throw failure('Could not start video source')
    }
    const own = track.getSettings.bind(track)
    track.getSettings = () => ({ ...own(), ...size })
    track.qvLetterbox = (width, height, fitOf) => engineLetterbox(track, fps, width, height, fitOf)
    return stream
  }
  const streamCapture = (fps, w, h) => {
    const query = new URLSearchParams({ fps: String(fps) })
    if (w > 0) query.set('w', String(w))
    if (h > 0) query.set('h', String(h))
    return new Promise((resolve, reject) => {
      let generator = null
      let settings = null
      // The page's letterbox: its size and the fit mode function, read again as
      // frames come so that a change reaches the next requests.
      let asked = null
      let told = null
      let link = null
      const tell = () => {
        if (!asked) return
        const fit = fitName(asked.fit)
        if (told && told.fit === fit && told.width === asked.width && told.height === asked.height) return
        told = { width: asked.width, height: asked.height, fit }
        link.letterbox(told)
      }
      const hooks = {
        frame: (width, height) => {
          if (!settings) {
            settings = { width, height, frameRate: fps, displaySurface: 'monitor', deviceId: 'screen:0' }
            resolve(new MediaStream([generator]))
          } else if (settings.width !== width || settings.height !== height) {
            settings = { ...settings, width, height }
          }
          tell()
        },
        closed: (reason) => {
          if (!settings) reject(failure(`Could not start video source${reason ? ` (${reason})` : ''}`))
        },
      }
      const url = `${endpoint}?${query}`
      const begin = (inWorker) => {
        generator = new MediaStreamTrackGenerator({ kind: 'video' })
        told = null
        const fallBack = () => {
          if (!settings) begin(false)
          else hooks.closed('')
        }
        const post = inWorker && startWorker({ type: 'open', url, writable: generator.writable }, [generator.writable], hooks, fallBack)
        link = post
          ? { letterbox: (value) => post({ type: 'letterbox', letterbox: value }), stop: () => post({ type: 'stop' }) }
          : frameLink(url, generator.writable.getWriter(), hooks)
        const track = generator
        const stop = track.stop.bind(track)
        // Stopped by the page: the track ends first, so closing its writer fires no "ended".
        track.stop = () => {
          stop()
          link.stop()
        }
        track.qvLetterbox = async (width, height, fit) => {
          if (!sizeOk(width, height) || typeof fit !== 'function') return null
          asked = { width, height, fit }
          tell()
          return track
        }
        const own = track.getSettings.bind(track)
        track.getSettings = () => ({ ...own(), ...(settings || {}) })
      }
      begin(true)
    })
  }
  md.getDisplayMedia = async function getDisplayMedia(constraints) {
    const video = (constraints && typeof constraints.video === 'object' && constraints.video) || {}
    const fps = Math.max(1, Math.min(60, Math.round(Number(rate(video.frameRate)) || 30)))
    const w = Math.round(Number(limit(video.width)) || 0)
    const h = Math.round(Number(limit(video.height)) || 0)
    if (engineFirst) {
      try {
        return await engineCapture(fps, w, h)
      } catch (error) {
        console.warn('display capture: the engine cannot capture the screen, frames from the display stream', String(error))
      }
    }
    return streamCapture(fps, w, h)
  }
})();
)JS";

// The worker's script: the same frame ways, driven by the page's messages.
constexpr const char* kWorker = R"JS(__QV_FRAME_LINK__
__QV_RELAY_LINK__
let link = null
const hooks = {
  frame: (width, height) => postMessage({ type: 'frame', width, height }),
  closed: (reason) => postMessage({ type: 'closed', reason }),
}
onmessage = (event) => {
  const m = event.data
  if (m.type === 'open') link = frameLink(m.url, m.writable.getWriter(), hooks)
  else if (m.type === 'relay') link = relayLink(m.readable, m.writable.getWriter(), hooks)
  else if (m.type === 'letterbox' && link) link.letterbox(m.letterbox)
  else if (m.type === 'view' && link) link.view(m.view)
  else if (m.type === 'stop' && link) link.stop()
}
)JS";

void put(std::string& script, std::string_view marker, std::string_view text) {
  script.replace(script.find(marker), marker.size(), text);
}

}  // namespace

std::string display_capture_worker_script() {
  std::string script = kWorker;
  put(script, "__QV_FRAME_LINK__", kFrameLink);
  put(script, "__QV_RELAY_LINK__", kRelayLink);
  return script;
}

std::string display_capture_script(const Endpoint& endpoint, bool engine_first) {
  std::string script = kScript;
  put(script, "__QV_FRAME_LINK__", kFrameLink);
  put(script, "__QV_RELAY_LINK__", kRelayLink);
  put(script, "__QV_ENGINE_FIRST__", engine_first ? "true" : "false");
  put(script, "__QV_WORKER_PATH__", nlohmann::json(std::string(kWorkerPath)).dump());
  put(script, "__QV_DISPLAY_ENDPOINT__", nlohmann::json(endpoint.url()).dump());
  return script;
}

}  // namespace platform::display_stream
