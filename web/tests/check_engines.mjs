// Every package of the lock file admits this Node.js (and the given npm):
// otherwise `npm ci` warns "EBADENGINE", and the package may not work.
//   node check_engines.mjs <package-lock.json> <npm version>
// Run in the interface's folder (semver comes from its node_modules).
import { createRequire } from 'node:module'
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'

const semver = createRequire(resolve('package.json'))('semver')
const [lockFile, npmVersion] = process.argv.slice(2)
const lock = JSON.parse(readFileSync(lockFile, 'utf8'))
const bad = []
let checked = 0
for (const [path, pkg] of Object.entries(lock.packages)) {
  if (!path || !pkg.engines) continue
  // Packages for other systems are not installed here.
  if (pkg.os && !pkg.os.includes(process.platform)) continue
  if (pkg.cpu && !pkg.cpu.includes(process.arch)) continue
  checked++
  for (const [engine, have] of [['node', process.version], ['npm', npmVersion]]) {
    const want = pkg.engines[engine]
    if (want && !semver.satisfies(have, want, { includePrerelease: true }))
      bad.push(`${path} ${pkg.version}: ${engine} ${want} (have ${have})`)
  }
}
if (bad.length) {
  console.error(`packages that do not admit node ${process.version} / npm ${npmVersion}:\n  ${bad.join('\n  ')}`)
  process.exit(1)
}
console.log(`${checked} packages with engines admit node ${process.version} and npm ${npmVersion}`)
