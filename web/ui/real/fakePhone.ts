// The fake phone of the receiver tests (receiver/tests/fake_phone.py), run on
// the lab's peer host and driven over its standard input.
import type { ChildProcess } from 'node:child_process'
import { join, resolve } from 'node:path'
import { type Helpers, sleep, until } from './support'

const SOURCE = resolve(__dirname, '../../..')

/** The fake phone of the receiver tests, run on the peer host; its lines kept in order. */
export class FakePhone {
  lines: string[] = []
  private read = 0
  private child: ChildProcess
  private pending = ''
  constructor(helpers: Helpers) {
    const args = ['netns', 'exec', process.env.NETLAB_PEER_NS!, '/usr/bin/python3', join(SOURCE, 'receiver/tests/fake_phone.py')]
    this.child = helpers.start('ip', args, process.env, ['pipe', 'pipe', 'pipe'])
    this.child.stdout!.on('data', (d) => {
      this.pending += d
      let nl
      while ((nl = this.pending.indexOf('\n')) >= 0) {
        this.lines.push(this.pending.slice(0, nl))
        this.pending = this.pending.slice(nl + 1)
      }
    })
    this.child.stderr!.on('data', (d) => this.lines.push(`STDERR ${d}`))
  }
  async run(command: string): Promise<string[]> {
    const name = command.split(' ')[0]
    const from = this.lines.length
    this.child.stdin!.write(`${command}\n`)
    await until(`the phone's "${command}"`, 20_000, () =>
      this.lines.slice(from).some((l) => l === `OK ${name}` || l.startsWith(`ERR ${name}`)) ? true : undefined,
    )
    return this.lines.slice(from)
  }
  /** The next unread control frame the phone received. */
  async frame(what: string, timeoutMs = 10_000): Promise<string> {
    return until(`the phone's frame: ${what}`, timeoutMs, () => {
      for (let i = this.read; i < this.lines.length; i++)
        if (this.lines[i].startsWith('FRAME ')) {
          this.read = i + 1
          return this.lines[i].slice(6)
        }
      return undefined
    }, 50)
  }
  /** Every frame from now until `ms` have passed. */
  async framesFor(ms: number): Promise<string[]> {
    await sleep(ms)
    const out: string[] = []
    for (; this.read < this.lines.length; this.read++)
      if (this.lines[this.read].startsWith('FRAME ')) out.push(this.lines[this.read].slice(6))
    return out
  }
}
