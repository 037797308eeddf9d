// The changes the desktop makes to its own offer before it leaves, and the one
// start-bitrate hint it adds to the TV's answer.
import { sizeOf } from './params'

export interface SdpOptions {
  resolution: string
  fps: number
  bitrateKbps: number
  mode: string
  audio: boolean
}

const rtpmapPt = (line: string) => /^a=rtpmap:(\d+)\s/.exec(line)?.[1]
const fmtpIndex = (lines: string[], pt: string) => lines.findIndex((l) => l.startsWith(`a=fmtp:${pt} `))

/** Payload types whose rtpmap line satisfies the test, in their order of appearance. */
function payloadTypes(lines: string[], test: (line: string) => boolean): string[] {
  const out: string[] = []
  for (const l of lines) {
    const pt = rtpmapPt(l)
    if (pt && test(l) && !out.includes(pt)) out.push(pt)
  }
  return out
}

function preferBaseline(lines: string[]): void {
  const vi = lines.findIndex((l) => l.startsWith('m=video'))
  if (vi < 0) return
  const parts = lines[vi].split(' ')
  if (parts.length <= 3) return
  const pts = parts.slice(3)
  const wanted = pts.filter((pt) => {
    const fi = fmtpIndex(lines, pt)
    return lines.some((l) => l.startsWith(`a=rtpmap:${pt} H264`)) && fi >= 0 && lines[fi].includes('profile-level-id=42e01f')
  })
  if (!wanted.length) return
  lines[vi] = [...parts.slice(0, 3), ...wanted, ...pts.filter((pt) => !wanted.includes(pt))].join(' ')
}

function h264Limits(lines: string[], o: SdpOptions): void {
  const [w, h] = sizeOf(o.resolution, [1280, 720])
  const fs = Math.ceil(w / 16) * Math.ceil(h / 16)
  const suffix = `;max-fr=${o.fps * 100};max-fs=${fs};max-mbps=${fs * o.fps}`
  for (const pt of payloadTypes(lines, (l) => l.includes('H264'))) {
    const fi = fmtpIndex(lines, pt)
    if (fi >= 0) {
      if (!lines[fi].includes('max-fr')) lines[fi] += suffix
      continue
    }
    const ri = lines.findIndex((l) => l.startsWith(`a=rtpmap:${pt} `))
    lines.splice(ri + 1, 0, `a=fmtp:${pt} profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1${suffix}`)
  }
}

function sessionBandwidth(lines: string[], kbps: number): void {
  const vi = lines.findIndex((l) => l.startsWith('m=video'))
  if (vi < 0) return
  let at = vi + 1
  while (at < lines.length && (lines[at].startsWith('i=') || lines[at].startsWith('c='))) at++
  if (at < lines.length && lines[at].startsWith('b')) lines[at] = `b=AS:${kbps}`
  else lines.splice(at, 0, `b=AS:${kbps}`)
}

/**
 * Start and floor of the encoder's bitrate, never above the maximum: a low
 * maximum with the fixed floors (12000 for movies) would tell the encoder to
 * start above what the session may send.
 */
export function bitrateHints(kbps: number, mode: string): { start: number; max: number; min: number } {
  const movie = mode === 'movie'
  const start = movie ? Math.max(12000, Math.floor(kbps * 0.6)) : Math.max(3000, Math.floor(kbps * 0.4))
  const min = movie ? Math.max(5000, Math.floor(kbps * 0.25)) : Math.max(1000, Math.floor(kbps * 0.15))
  return { start: Math.min(start, kbps), max: kbps, min: Math.min(min, kbps) }
}

function encoderHints(lines: string[], o: SdpOptions): void {
  const { start, max, min } = bitrateHints(o.bitrateKbps, o.mode)
  for (const pt of payloadTypes(lines, (l) => /\s(h264|vp8|vp9)\//i.test(l))) {
    const fi = fmtpIndex(lines, pt)
    if (fi < 0 || lines[fi].includes('x-google-start-bitrate')) continue
    lines[fi] += `;x-google-start-bitrate=${start};x-google-max-bitrate=${max};x-google-min-bitrate=${min}`
  }
}

function opus(lines: string[]): void {
  if (!lines.some((l) => l.startsWith('m=audio'))) return
  const ri = lines.findIndex((l) => l.startsWith('a=rtpmap:') && l.toLowerCase().includes('opus/48000'))
  if (ri < 0) return
  const pt = rtpmapPt(lines[ri]) ?? /^a=rtpmap:(\S+)/.exec(lines[ri])![1]
  const line = `a=fmtp:${pt} maxaveragebitrate=32000;stereo=1;useinbandfec=1;usedtx=0;minptime=10`
  const fi = fmtpIndex(lines, pt)
  if (fi >= 0) lines[fi] = line
  else lines.splice(ri + 1, 0, line)
}

export function adjustOffer(sdp: string, o: SdpOptions): string {
  const trailing = sdp.endsWith('\r\n')
  const lines = (trailing ? sdp.slice(0, -2) : sdp).split('\r\n')
  preferBaseline(lines)
  if (lines.some((l) => l.startsWith('m=video'))) h264Limits(lines, o)
  sessionBandwidth(lines, o.bitrateKbps)
  encoderHints(lines, o)
  if (o.mode === 'game') {
    for (let i = lines.length - 1; i >= 0; i--) {
      const l = lines[i].toLowerCase()
      if (l.startsWith('a=rtcp-fb:') && (l.includes('goog-remb') || l.includes('transport-cc'))) lines.splice(i, 1)
    }
  }
  if (o.audio) opus(lines)
  return lines.join('\r\n') + (trailing ? '\r\n' : '')
}

/**
 * The TV's answer with the encoder's start bitrate on each video codec. The
 * sender reads these hints from the codecs it sends, the answer's; in the offer
 * they reach only the TV's own sending. Without one the encoder starts at the
 * engine's 300 kbps and its first seconds go out at reduced sizes. Only the
 * start: the bandwidth feedback still moves the rate from there.
 */
export function answerWithStartBitrate(sdp: string, kbps: number, mode: string): string {
  const trailing = sdp.endsWith('\r\n')
  const lines = (trailing ? sdp.slice(0, -2) : sdp).split('\r\n')
  const { start } = bitrateHints(kbps, mode)
  for (const pt of payloadTypes(lines, (l) => /\s(h264|vp8|vp9)\//i.test(l))) {
    const fi = fmtpIndex(lines, pt)
    if (fi >= 0) {
      if (!lines[fi].includes('x-google-start-bitrate')) lines[fi] += `;x-google-start-bitrate=${start}`
      continue
    }
    const ri = lines.findIndex((l) => l.startsWith(`a=rtpmap:${pt} `))
    lines.splice(ri + 1, 0, `a=fmtp:${pt} x-google-start-bitrate=${start}`)
  }
  return lines.join('\r\n') + (trailing ? '\r\n' : '')
}
