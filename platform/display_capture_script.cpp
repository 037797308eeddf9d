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

// Runs before the page's own scripts. getDisplayMedia resolves once the first
// frame has arrived (so the track's settings are known) and fails the way the
// engine's own capture fails when the screen cannot be had. The page asks for
// the next frame once the last one is written (two at a time), so frames
// never pile up. The frames come through a worker where the page can start
// one (the interface serves its script at kWorkerPath), else on the page. The track's qvLetterbox(width, height, fitOf) has the frames
// made letterboxed at the cast's size natively, as the page's canvas would.
constexpr const char* kScript = R"JS((() => {
  const md = navigator.mediaDevices
  if (!md || typeof MediaStreamTrackGenerator === 'undefined' || typeof VideoFrame === 'undefined') return
  const endpoint = __QV_DISPLAY_ENDPOINT__
  const failure = (message) => new DOMException(message, 'NotReadableError')
  const pick = (c, keys) => (typeof c === 'number' ? c : c && typeof c === 'object' ? keys.map((k) => c[k]).find((v) => v !== undefined) : undefined)
  const limit = (c) => pick(c, ['max', 'exact', 'ideal'])
  const rate = (c) => pick(c, ['exact', 'ideal', 'max'])
  __QV_FRAME_LINK__
  // A worker that owns the socket and the frames, the track's writable moved to
  // it; null where the engine or the page's policy allows none.
  const startWorker = (url, generator, hooks, failed) => {
    let worker
    try {
      worker = new Worker(__QV_WORKER_PATH__, { name: 'display capture' })
      worker.postMessage({ type: 'open', url, writable: generator.writable }, [generator.writable])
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
    return {
      letterbox: (value) => worker.postMessage({ type: 'letterbox', letterbox: value }),
      stop: () => worker.postMessage({ type: 'stop' }),
    }
  }
  md.getDisplayMedia = function getDisplayMedia(constraints) {
    const video = (constraints && typeof constraints.video === 'object' && constraints.video) || {}
    const fps = Math.max(1, Math.min(60, Math.round(Number(rate(video.frameRate)) || 30)))
    const query = new URLSearchParams({ fps: String(fps) })
    const w = Math.round(Number(limit(video.width)) || 0)
    const h = Math.round(Number(limit(video.height)) || 0)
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
        const fit = String(asked.fit() || 'contain').replace(/[^a-z]/g, '').slice(0, 16) || 'contain'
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
        link = (inWorker && startWorker(url, generator, hooks, fallBack)) || frameLink(url, generator.writable.getWriter(), hooks)
        const track = generator
        const stop = track.stop.bind(track)
        // Stopped by the page: the track ends first, so closing its writer fires no "ended".
        track.stop = () => {
          stop()
          link.stop()
        }
        track.qvLetterbox = (width, height, fit) => {
          if (!(width > 0 && height > 0 && width % 2 === 0 && height % 2 === 0 && width <= 4096 && height <= 4096)) return false
          if (typeof fit !== 'function') return false
          asked = { width, height, fit }
          tell()
          return true
        }
        const own = track.getSettings.bind(track)
        track.getSettings = () => ({ ...own(), ...(settings || {}) })
      }
      begin(true)
    })
  }
})();
)JS";

// The worker's script: the same frame way, driven by the page's messages.
constexpr const char* kWorker = R"JS(__QV_FRAME_LINK__
let link = null
onmessage = (event) => {
  const m = event.data
  if (m.type === 'open') {
    link = frameLink(m.url, m.writable.getWriter(), {
      frame: (width, height) => postMessage({ type: 'frame', width, height }),
      closed: (reason) => postMessage({ type: 'closed', reason }),
    })
  } else if (m.type === 'letterbox' && link) link.letterbox(m.letterbox)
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
  return script;
}

std::string display_capture_script(const Endpoint& endpoint) {
  std::string script = kScript;
  put(script, "__QV_FRAME_LINK__", kFrameLink);
  put(script, "__QV_WORKER_PATH__", nlohmann::json(std::string(kWorkerPath)).dump());
  put(script, "__QV_DISPLAY_ENDPOINT__", nlohmann::json(endpoint.url()).dump());
  return script;
}

}  // namespace platform::display_stream
