import { describe, expect, it } from 'vitest'
import {
  adbArgs,
  apkDisplayName,
  appDisplayName,
  buildAppList,
  clock,
  filterApps,
  manualPort,
  needsPlainPs,
  parsePackages,
  parseRunning,
  parseSize,
  scannedDevice,
  storageFill,
  visibleScan,
} from './tvConsole'

describe('storage bar', () => {
  it.each([
    ['8.5G', '32G', '26.6%'],
    ['512M', '1G', '50.0%'],
    ['3T', '2T', '100.0%'],
    ['100', '1K', '9.8%'],
    ['', '32G', '0%'],
    ['1G', '', '0%'],
    ['1G', 'abc', '0%'],
    ['1g', '4g', '25.0%'],
  ])('%s of %s fills %s', (used, total, fill) => {
    expect(storageFill(used, total)).toBe(fill)
  })
  it('reads sizes in powers of 1024 and unreadable texts as 0', () => {
    expect(parseSize('2K')).toBe(2048)
    expect(parseSize('1.5M')).toBe(1.5 * 1024 * 1024)
    expect(parseSize('-')).toBe(0)
  })
})

describe('manual connect port', () => {
  it.each([
    ['5555', 5555],
    ['5037x', 5037],
    ['0', 5555],
    ['abc', 5555],
    ['', 5555],
  ])('%s -> %d', (text, port) => expect(manualPort(text)).toBe(port))
})

describe('scan list', () => {
  const list = [
    scannedDevice({ ip: '10.0.0.5', port: 5555, name: null, model: null }),
    scannedDevice({ ip: '10.0.0.9', port: 5555, name: 'Living Room', model: 'MiBox S' }),
  ]
  it('fills missing names and models, puts the last device first and searches case-insensitively', () => {
    expect(list[0]).toMatchObject({ name: 'Android Device (10.0.0.5)', model: 'Unknown Model' })
    expect(visibleScan(list, '10.0.0.9', '').map((d) => d.ip)).toEqual(['10.0.0.9', '10.0.0.5'])
    expect(visibleScan(list, '', 'mibox').map((d) => d.ip)).toEqual(['10.0.0.9'])
    expect(visibleScan(list, '', '.5').map((d) => d.ip)).toEqual(['10.0.0.5'])
    expect(visibleScan(list, '', 'unknown')).toEqual([])
  })
})

describe('app list', () => {
  const ps = [
    'USER PID PPID VSZ RSS WCHAN ADDR S NAME',
    'u0_a1 100 1 1000 200 0 0 S com.bilibili.tv',
    'u0_a2 101 1 1000 200 0 0 S com.example.player',
    'root 1 0 1000 200 0 0 S init',
    'short line com.x.y',
  ].join('\n')

  it('takes running packages from wide ps lines only', () => {
    expect([...parseRunning(ps)].sort()).toEqual(['com.bilibili.tv', 'com.example.player'])
    expect(needsPlainPs('')).toBe(true)
    expect(needsPlainPs('a\nb\nc')).toBe(true)
    expect(needsPlainPs(ps)).toBe(false)
  })

  it('drops package names that are not Android package names before they reach adb', () => {
    const out = ['package:com.ok.app', '  package:org.xbmc.kodi  ', 'package:--user', 'package:a;reboot', 'package:a b.c', 'package:nodot', 'junk'].join('\n')
    expect(parsePackages(out)).toEqual(['com.ok.app', 'org.xbmc.kodi'])
  })

  it('names apps by custom name, then the table, then the capitalised last part', () => {
    expect(appDisplayName('com.example.player', {})).toBe('Player')
    expect(appDisplayName('com.bilibili.tv', {})).toBe('哔哩哔哩TV版')
    expect(appDisplayName('com.bilibili.tv', { 'com.bilibili.tv': 'B站' })).toBe('B站')
    expect(appDisplayName('tv.brellin.tessaly.cast.pc', {})).toBe('青禾投屏(PC)')
  })

  it('lists user apps, then at most 50 system apps, running ones first', () => {
    const user = 'package:com.example.player\npackage:com.user.two\n'
    const system = Array.from({ length: 80 }, (_, i) => `package:com.sys.app${i}`).join('\n') + '\npackage:com.bilibili.tv'
    const list = buildAppList(user, system, parseRunning(ps), {})
    expect(list.filter((a) => a.isSystemApp)).toHaveLength(50)
    expect(list[0]).toEqual({
      id: 'user-0-com.example.player',
      packageName: 'com.example.player',
      appName: 'Player',
      version: '-',
      size: '-',
      isSystemApp: false,
      isRunning: true,
    })
    expect(list[1].id).toBe('user-1-com.user.two')
    expect(list[2].id).toBe('sys-0-com.sys.app0')
    // com.bilibili.tv is the 81st system package: cut off although it runs.
    expect(list.some((a) => a.packageName === 'com.bilibili.tv')).toBe(false)
    expect(filterApps(list, 'user', '').map((a) => a.packageName)).toEqual(['com.example.player', 'com.user.two'])
    expect(filterApps(list, 'running', '')).toHaveLength(1)
    expect(filterApps(list, 'all', 'APP49')).toHaveLength(1)
    expect(filterApps(list, 'system', 'player')).toHaveLength(0)
  })
})

describe('adb argument lists', () => {
  it('are exactly the console operations', () => {
    const id = '10.0.0.9:5555'
    expect(adbArgs.launch(id, 'com.a.b')).toEqual(['-s', id, 'shell', 'monkey', '-p', 'com.a.b', '-c', 'android.intent.category.LAUNCHER', '1'])
    expect(adbArgs.stop(id, 'com.a.b')).toEqual(['-s', id, 'shell', 'am', 'force-stop', 'com.a.b'])
    expect(adbArgs.uninstall(id, 'com.a.b')).toEqual(['-s', id, 'uninstall', 'com.a.b'])
    expect(adbArgs.psAll(id)).toEqual(['-s', id, 'shell', 'ps', '-A'])
    expect(adbArgs.userPackages(id)).toEqual(['-s', id, 'shell', 'pm', 'list', 'packages', '-3'])
    expect(adbArgs.systemPackages(id)).toEqual(['-s', id, 'shell', 'pm', 'list', 'packages', '-s'])
    expect(adbArgs.disconnect(id)).toEqual(['disconnect', id])
  })
})

describe('small texts', () => {
  it('names APKs by the last path part and formats the recording clock', () => {
    expect(apkDisplayName('/Users/u/Downloads/SETUP.APK', true)).toBe('SETUP.APK')
    expect(apkDisplayName('C:\\apps\\tv.apk', false)).toBe('tv.apk')
    expect(apkDisplayName('/dir/', true)).toBe('Unknown App')
    expect(clock(0)).toBe('00:00')
    expect(clock(75)).toBe('01:15')
  })
})
