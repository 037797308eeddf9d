import { describe, expect, it } from 'vitest'
import { chooseAdapter, qrPath, sortAdapters, type Adapter } from './mediaLibrary'

const a = (id: string, type: string, ip: string): Adapter => ({ id, name: id, type, ip })

describe('adapters', () => {
  const list = sortAdapters([a('v', 'virtual', '10.8.0.2'), a('w', 'wifi', '192.168.1.8'), a('e1', 'ethernet', '192.168.2.3'), a('e2', 'ethernet', '10.0.0.4')])
  it('orders wired, Wi-Fi, then the rest, stable within a type', () => {
    expect(list.map((x) => x.id)).toEqual(['e1', 'e2', 'w', 'v'])
  })
  it.each([
    ['w', null, '10.0.0.4', 'w', '10.0.0.4'],
    ['gone', null, '192.168.1.8', 'w', '192.168.1.8'],
    ['gone', null, '172.16.0.1', 'e1', '192.168.2.3'],
    [null, 'v', '1.1.1.1', 'v', '1.1.1.1'],
  ])('stored %s, current %s, local %s -> %s', (stored, current, ip, selected, local) => {
    expect(chooseAdapter(list, stored, current, ip)).toEqual({ selected, localIp: local })
  })
})

describe('QR path', () => {
  it('draws one unit square per dark module inside a four-module quiet zone', () => {
    const { size, path } = qrPath('http://10.0.0.4:8296')
    expect(size).toBeGreaterThanOrEqual(21 + 8)
    const squares = path.match(/M(\d+) (\d+)h1v1h-1z/g) ?? []
    expect(squares.length).toBeGreaterThan(100)
    for (const sq of squares) {
      const [, x, y] = /M(\d+) (\d+)/.exec(sq)!.map(Number)
      expect(x).toBeGreaterThanOrEqual(4)
      expect(y).toBeLessThan(size - 4)
    }
  })
})
