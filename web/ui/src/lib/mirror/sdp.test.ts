import { describe, expect, it } from 'vitest'
import { adjustOffer, answerWithStartBitrate, bitrateHints } from './sdp'

// The shape of a Chromium 102 offer with audio and video, cut to what the changes touch.
const OFFER = [
  'v=0',
  'o=- 4611731400430051336 2 IN IP4 127.0.0.1',
  's=-',
  't=0 0',
  'a=group:BUNDLE 0 1',
  'm=audio 9 UDP/TLS/RTP/SAVPF 111 63',
  'c=IN IP4 0.0.0.0',
  'a=mid:0',
  'a=rtpmap:111 opus/48000/2',
  'a=rtcp-fb:111 transport-cc',
  'a=fmtp:111 minptime=10;useinbandfec=1',
  'a=rtpmap:63 red/48000/2',
  'm=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 127 98',
  'c=IN IP4 0.0.0.0',
  'a=mid:1',
  'a=rtpmap:96 VP8/90000',
  'a=rtcp-fb:96 goog-remb',
  'a=rtcp-fb:96 transport-cc',
  'a=rtcp-fb:96 nack',
  'a=rtpmap:97 rtx/90000',
  'a=fmtp:97 apt=96',
  'a=rtpmap:102 H264/90000',
  'a=rtcp-fb:102 Goog-REMB',
  'a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f',
  'a=rtpmap:103 rtx/90000',
  'a=fmtp:103 apt=102',
  'a=rtpmap:127 H264/90000',
  'a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f',
  'a=rtpmap:98 VP9/90000',
  '',
].join('\r\n')

const opts = { resolution: '1920x1080', fps: 30, bitrateKbps: 15000, mode: 'movie', audio: false }
const lines = (sdp: string) => sdp.split('\r\n')
const line = (sdp: string, prefix: string) => lines(sdp).find((l) => l.startsWith(prefix))

describe('offer changes', () => {
  it('put the constrained-baseline H.264 type first on the video line', () => {
    expect(line(adjustOffer(OFFER, opts), 'm=video')).toBe('m=video 9 UDP/TLS/RTP/SAVPF 127 96 97 102 103 98')
  })

  it('leave the payload order alone without a 42e01f type', () => {
    const sdp = OFFER.replace('profile-level-id=42e01f', 'profile-level-id=4d001f')
    expect(line(adjustOffer(sdp, opts), 'm=video')).toBe('m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 127 98')
  })

  it('add the H.264 limits of the resolution and frame rate, once', () => {
    const out = adjustOffer(OFFER, opts)
    expect(line(out, 'a=fmtp:127')).toBe(
      'a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f;max-fr=3000;max-fs=8160;max-mbps=244800' +
        ';x-google-start-bitrate=12000;x-google-max-bitrate=15000;x-google-min-bitrate=5000',
    )
    expect(adjustOffer(out, opts)).toBe(out)
  })

  it('give an H.264 type without fmtp a baseline fmtp right after its rtpmap', () => {
    const sdp = OFFER.replace('a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n', '')
    const out = lines(adjustOffer(sdp, { ...opts, resolution: '1280x720', fps: 25 }))
    const at = out.indexOf('a=rtpmap:127 H264/90000')
    expect(out[at + 1]).toBe(
      'a=fmtp:127 profile-level-id=42e01f;level-asymmetry-allowed=1;packetization-mode=1;max-fr=2500;max-fs=3600;max-mbps=90000' +
        ';x-google-start-bitrate=12000;x-google-max-bitrate=15000;x-google-min-bitrate=5000',
    )
  })

  it('set the session bandwidth after the video line and its c= line', () => {
    const out = lines(adjustOffer(OFFER, opts))
    const at = out.findIndex((l) => l.startsWith('m=video'))
    expect(out.slice(at, at + 4)).toEqual([out[at], 'c=IN IP4 0.0.0.0', 'b=AS:15000', 'a=mid:1'])
    // a b= line already there is replaced, not doubled
    const again = lines(adjustOffer(out.join('\r\n'), { ...opts, bitrateKbps: 6000 }))
    expect(again.filter((l) => l.startsWith('b=AS'))).toEqual(['b=AS:6000'])
  })

  it('hint the encoder bitrate for VP8, VP9 and H.264 types that have an fmtp line only', () => {
    const out = adjustOffer(OFFER, { ...opts, bitrateKbps: 6000, mode: 'office' })
    expect(line(out, 'a=fmtp:102')).toMatch(/;x-google-start-bitrate=3000;x-google-max-bitrate=6000;x-google-min-bitrate=1000$/)
    expect(line(out, 'a=fmtp:97')).toBe('a=fmtp:97 apt=96')
    expect(line(out, 'a=fmtp:96')).toBeUndefined()
    expect(line(out, 'a=fmtp:98')).toBeUndefined()
    const vp8 = OFFER.replace('a=rtpmap:96 VP8/90000', 'a=rtpmap:96 vp8/90000\r\na=fmtp:96 x=1')
    expect(line(adjustOffer(vp8, opts), 'a=fmtp:96')).toContain(';x-google-start-bitrate=12000')
  })

  it.each([
    [15000, 'movie', { start: 12000, max: 15000, min: 5000 }],
    [6000, 'office', { start: 3000, max: 6000, min: 1000 }],
    [30000, 'movie', { start: 18000, max: 30000, min: 7500 }],
    [30000, 'game', { start: 12000, max: 30000, min: 4500 }],
    // the floors never lift a hint above the maximum
    [6000, 'movie', { start: 6000, max: 6000, min: 5000 }],
    [2000, 'office', { start: 2000, max: 2000, min: 1000 }],
    [800, 'custom', { start: 800, max: 800, min: 800 }],
  ])('%d kbps in mode %s hints %j', (kbps, mode, hints) => {
    expect(bitrateHints(kbps, mode)).toEqual(hints)
  })

  it('drop REMB and transport-cc feedback in game mode only, in any case', () => {
    const game = adjustOffer(OFFER, { ...opts, mode: 'game' })
    expect(lines(game).filter((l) => /goog-remb|transport-cc/i.test(l))).toEqual([])
    expect(game).toContain('a=rtcp-fb:96 nack')
    expect(lines(adjustOffer(OFFER, opts)).filter((l) => /goog-remb|transport-cc/i.test(l))).toHaveLength(4)
  })

  it('set the Opus parameters only when audio is wanted', () => {
    expect(line(adjustOffer(OFFER, { ...opts, audio: true }), 'a=fmtp:111')).toBe(
      'a=fmtp:111 maxaveragebitrate=32000;stereo=1;useinbandfec=1;usedtx=0;minptime=10',
    )
    expect(line(adjustOffer(OFFER, opts), 'a=fmtp:111')).toBe('a=fmtp:111 minptime=10;useinbandfec=1')
    const noFmtp = lines(adjustOffer(OFFER.replace('a=fmtp:111 minptime=10;useinbandfec=1\r\n', ''), { ...opts, audio: true }))
    expect(noFmtp[noFmtp.indexOf('a=rtpmap:111 opus/48000/2') + 1]).toMatch(/^a=fmtp:111 maxaveragebitrate=32000/)
  })

  it('touch an audio-only offer only for its bandwidth-free parts', () => {
    const audioOnly = lines(OFFER).slice(0, lines(OFFER).findIndex((l) => l.startsWith('m=video'))).join('\r\n') + '\r\n'
    expect(adjustOffer(audioOnly, opts)).toBe(audioOnly)
    expect(adjustOffer(audioOnly, opts).endsWith('\r\n')).toBe(true)
  })
})

describe('the start bitrate in the TV\'s answer', () => {
  // An aiortc answer: VP8 without fmtp, H264 with one, rtx and audio left alone.
  const ANSWER = [
    'v=0',
    'm=audio 9 UDP/TLS/RTP/SAVPF 111',
    'a=rtpmap:111 opus/48000/2',
    'm=video 9 UDP/TLS/RTP/SAVPF 96 97 102',
    'a=rtpmap:96 VP8/90000',
    'a=rtcp-fb:96 goog-remb',
    'a=rtpmap:97 rtx/90000',
    'a=fmtp:97 apt=96',
    'a=rtpmap:102 H264/90000',
    'a=fmtp:102 packetization-mode=1;profile-level-id=42e01f',
    '',
  ].join('\r\n')

  it.each([
    ['movie', 15000, 12000],
    ['office', 6000, 3000],
    ['custom', 8000, 3200],
    ['movie', 2000, 2000], // never above the maximum
  ])('mode %s at %d kbps starts at %d', (mode, kbps, start) => {
    const out = answerWithStartBitrate(ANSWER, kbps, mode).split('\r\n')
    expect(out[out.indexOf('a=rtpmap:96 VP8/90000') + 1]).toBe(`a=fmtp:96 x-google-start-bitrate=${start}`)
    expect(out).toContain(`a=fmtp:102 packetization-mode=1;profile-level-id=42e01f;x-google-start-bitrate=${start}`)
    expect(out).toContain('a=fmtp:97 apt=96')
    expect(out.filter((l) => l.includes('x-google'))).toHaveLength(2)
    expect(out.at(-1)).toBe('')
  })

  it('leaves an answer with its own start, or without video codecs, as it is', () => {
    const own = ANSWER.replace('profile-level-id=42e01f', 'profile-level-id=42e01f;x-google-start-bitrate=900')
    expect(answerWithStartBitrate(own, 8000, 'game')).toContain('profile-level-id=42e01f;x-google-start-bitrate=900\r\n')
    expect(answerWithStartBitrate('v=0 answer', 8000, 'game')).toBe('v=0 answer')
  })
})
