#include "platform/display_stream.hpp"

#include <nlohmann/json.hpp>

namespace platform::display_stream {
namespace {

// Runs before the page's own scripts. getDisplayMedia resolves once the first
// frame has arrived (so the track's settings are known) and fails the way the
// engine's own capture fails when the screen cannot be had. The page asks for
// the next frame once the last one is written (two at a time), so frames
// never pile up. The track's qvLetterbox(width, height, fitOf) has the frames
// made letterboxed at the cast's size natively, as the page's canvas would.
constexpr const char* kScript = R"JS((() => {
  const md = navigator.mediaDevices
  if (!md || typeof MediaStreamTrackGenerator === 'undefined' || typeof VideoFrame === 'undefined') return
  const endpoint = __QV_DISPLAY_ENDPOINT__
  const failure = (message) => new DOMException(message, 'NotReadableError')
  const pick = (c, keys) => (typeof c === 'number' ? c : c && typeof c === 'object' ? keys.map((k) => c[k]).find((v) => v !== undefined) : undefined)
  const limit = (c) => pick(c, ['max', 'exact', 'ideal'])
  const rate = (c) => pick(c, ['exact', 'ideal', 'max'])
  md.getDisplayMedia = function getDisplayMedia(constraints) {
    const video = (constraints && typeof constraints.video === 'object' && constraints.video) || {}
    const fps = Math.max(1, Math.min(60, Math.round(Number(rate(video.frameRate)) || 30)))
    const query = new URLSearchParams({ fps: String(fps) })
    const w = Math.round(Number(limit(video.width)) || 0)
    const h = Math.round(Number(limit(video.height)) || 0)
    if (w > 0) query.set('w', String(w))
    if (h > 0) query.set('h', String(h))
    return new Promise((resolve, reject) => {
      const generator = new MediaStreamTrackGenerator({ kind: 'video' })
      const writer = generator.writable.getWriter()
      const ws = new WebSocket(`${endpoint}?${query}`)
      ws.binaryType = 'arraybuffer'
      // Set by the page's letterbox step: from then on each request asks for the
      // picture its canvas would draw (size, and the fit mode of that moment).
      let letterbox = null
      const more = () => {
        if (ws.readyState !== WebSocket.OPEN) return
        ws.send(letterbox ? `letterbox ${letterbox.width} ${letterbox.height} ${letterbox.fit()}` : '1')
      }
      // Two requests in flight: one frame travels while the next is grabbed.
      ws.onopen = () => {
        more()
        more()
      }
      let settings = null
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
      const stop = generator.stop.bind(generator)
      // Stopped by the page: the track ends first, so closing its writer fires no "ended".
      generator.stop = () => {
        stop()
        ws.close()
        end()
      }
      generator.qvLetterbox = (width, height, fit) => {
        if (!(width > 0 && height > 0 && width % 2 === 0 && height % 2 === 0 && width <= 4096 && height <= 4096)) return false
        if (typeof fit !== 'function') return false
        letterbox = { width, height, fit: () => String(fit() || 'contain').replace(/[^a-z]/g, '').slice(0, 16) || 'contain' }
        return true
      }
      const own = generator.getSettings.bind(generator)
      generator.getSettings = () => ({ ...own(), ...(settings || {}) })
      ws.onmessage = (event) => {
        const data = event.data
        if (!(data instanceof ArrayBuffer) || data.byteLength < 24 || ended) return
        const view = new DataView(data)
        if (view.getUint32(0, true) !== 0x31465651) return
        const width = view.getUint32(4, true)
        const height = view.getUint32(8, true)
        const timestamp = Number(view.getBigUint64(16, true))
        let frame
        try {
          frame = new VideoFrame(new Uint8Array(data, 24), { format: 'I420', codedWidth: width, codedHeight: height, timestamp })
        } catch (error) {
          console.error('display capture: bad frame', error)
          more()
          return
        }
        if (!settings) {
          settings = { width, height, frameRate: fps, displaySurface: 'monitor', deviceId: 'screen:0' }
          resolve(new MediaStream([generator]))
        } else if (settings.width !== width || settings.height !== height) {
          settings = { ...settings, width, height }
        }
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
      ws.onclose = (event) => {
        if (!settings) reject(failure(`Could not start video source${event.reason ? ` (${event.reason})` : ''}`))
        end()
      }
    })
  }
})();
)JS";

}  // namespace

std::string display_capture_script(const Endpoint& endpoint) {
  std::string script = kScript;
  const std::string marker = "__QV_DISPLAY_ENDPOINT__";
  script.replace(script.find(marker), marker.size(), nlohmann::json(endpoint.url()).dump());
  return script;
}

}  // namespace platform::display_stream
