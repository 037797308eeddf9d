#!/usr/bin/env node
// Generates both sides of the interface contract from commands.json:
//   generate.mjs ts <out.ts>    the page's types (commands, their arguments and results, events)
//   generate.mjs cpp <out.hpp>  the command table's declared arguments, routes and result shapes
// Plain Node (18 and later), no packages: it runs before anything else is built.
import { readFileSync, writeFileSync, mkdirSync, existsSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const source = join(here, 'commands.json')

function fail(message) {
  console.error(`${source}: ${message}`)
  process.exit(1)
}

const doc = JSON.parse(readFileSync(source, 'utf8'))
const text = (t) => (Array.isArray(t) ? t.join('\n') : t)
const records = Object.fromEntries(Object.entries(doc.records).map(([k, v]) => [k, text(v)]))
const readers = doc.readers ?? {}
const commands = Object.entries(doc.commands)
const events = Object.entries(doc.events).map(([k, v]) => [k, text(v)])

const ARG_TYPES = {
  text: ['Text', 'string'],
  bool: ['Bool', 'boolean'],
  u16: ['U16', 'number'],
  u32: ['U32', 'number'],
  u64: ['U64', 'number'],
  i32: ['I32', 'number'],
  number: ['Number', 'number'],
  text_list: ['TextList', 'string[]'],
  text_map: ['TextMap', 'Record<string, string>'],
  cutout_list: ['CutoutList', 'Cutout[]'],
}

// One declared argument: its key, optional or not, its reader type and its TypeScript type.
function argOf(command, key, type) {
  const optional = key.endsWith('?')
  const name = optional ? key.slice(0, -1) : key
  if (!/^[A-Za-z][A-Za-z0-9]*$/.test(name)) fail(`${command}: bad argument key "${key}"`)
  const record = /^record ([A-Za-z][A-Za-z0-9]*)$/.exec(type)
  if (record) {
    if (!(record[1] in records)) fail(`${command}: argument "${name}" names an undeclared record ${record[1]}`)
    return { name, optional, cpp: 'Record', record: record[1], ts: record[1] }
  }
  const known = ARG_TYPES[type]
  if (!known) fail(`${command}: argument "${name}" has an unknown type "${type}"`)
  return { name, optional, cpp: known[0], ts: known[1] }
}

const parsed = commands.map(([name, c]) => {
  if (!/^[a-z][a-z0-9_]*$/.test(name)) fail(`bad command name "${name}"`)
  if (c.route !== 'sync' && c.route !== 'async') fail(`${name}: route must be "sync" or "async"`)
  if (typeof c.result !== 'string' || !c.result) fail(`${name}: no result type`)
  return { name, route: c.route, result: c.result, args: Object.entries(c.args ?? {}).map(([k, t]) => argOf(name, k, t)) }
})
for (const r of Object.keys(readers)) if (!(r in records)) fail(`reader for an undeclared record ${r}`)

// The JSON kinds a TypeScript type admits at its top level, for the back end's reply check.
const KIND = { null: 1, boolean: 2, number: 4, string: 8, array: 16, object: 32 }
const ANY = 63
function splitTop(type, sep) {
  const parts = []
  let depth = 0
  let start = 0
  for (let i = 0; i < type.length; i++) {
    const ch = type[i]
    if ('{[<('.includes(ch)) depth++
    else if ('}]>)'.includes(ch)) depth--
    else if (ch === sep && depth === 0) {
      parts.push(type.slice(start, i))
      start = i + 1
    }
  }
  parts.push(type.slice(start))
  return parts.map((p) => p.trim()).filter((p) => p)
}
function kindsOf(type, seen = new Set()) {
  let kinds = 0
  for (const alt of splitTop(type, '|')) {
    if (alt in KIND) kinds |= KIND[alt]
    else if (alt === 'unknown') kinds |= ANY
    else if (alt === 'never') continue  // always an error reply: no kind of success is allowed
    else if (alt.endsWith('[]') || alt.startsWith('Array<') || alt.startsWith('[')) kinds |= KIND.array
    else if (alt.startsWith('{') || alt.startsWith('Record<') || alt.startsWith('Partial<')) kinds |= KIND.object
    else if (alt in records) {
      if (seen.has(alt)) fail(`record ${alt} refers to itself at its top level`)
      kinds |= kindsOf(records[alt], new Set([...seen, alt]))
    } else fail(`cannot tell the JSON kind of "${alt}"`)
  }
  return kinds
}

// What a reply of a TypeScript type holds, for the command test to compare with what
// the encoders write: its kinds, an object's described fields (and whether others may
// come: an index signature or a Record), an array's element.
function objectFields(literal, seen) {
  const body = literal.trim().slice(1, -1)
  const fields = {}
  let open = false
  for (const part of splitTop(body.replace(/\n/g, ';'), ';')) {
    if (/^\[[^\]]*\]\s*:/.test(part)) {
      open = true
      continue
    }
    const m = /^([A-Za-z_][A-Za-z0-9_]*)(\?)?\s*:\s*([\s\S]+)$/.exec(part)
    if (!m) fail(`cannot read the field "${part}"`)
    fields[m[1]] = { optional: !!m[2], shape: shapeOf(m[3], seen) }
  }
  return { fields, open }
}
function shapeOf(type, seen = new Set()) {
  const shape = { kinds: 0 }
  const objects = []
  const items = []
  for (const alt of splitTop(type, '|')) {
    if (alt in KIND) shape.kinds |= KIND[alt]
    else if (alt === 'unknown') return { kinds: ANY }
    else if (alt === 'never') continue
    else if (alt.endsWith('[]')) {
      shape.kinds |= KIND.array
      items.push(shapeOf(alt.slice(0, -2), seen))
    } else if (alt.startsWith('Array<') && alt.endsWith('>')) {
      shape.kinds |= KIND.array
      items.push(shapeOf(alt.slice(6, -1), seen))
    } else if (alt.startsWith('[')) {
      shape.kinds |= KIND.array
      items.push(null)
    } else if (alt.startsWith('{')) {
      shape.kinds |= KIND.object
      objects.push(objectFields(alt, seen))
    } else if (alt.startsWith('Record<')) {
      shape.kinds |= KIND.object
      objects.push({ fields: {}, open: true })
    } else if (alt.startsWith('Partial<') && alt.endsWith('>')) {
      const inner = shapeOf(alt.slice(8, -1), seen)
      shape.kinds |= inner.kinds
      if (inner.fields) {
        const fields = Object.fromEntries(Object.entries(inner.fields).map(([k, f]) => [k, { ...f, optional: true }]))
        objects.push({ fields, open: !!inner.open })
      } else objects.push({ fields: {}, open: true })
    } else if (alt in records) {
      if (seen.has(alt)) fail(`record ${alt} refers to itself`)
      const inner = shapeOf(records[alt], new Set([...seen, alt]))
      if (inner.kinds === ANY) return inner
      shape.kinds |= inner.kinds
      if (inner.kinds & KIND.object) objects.push(inner.fields ? { fields: inner.fields, open: !!inner.open } : { fields: {}, open: true })
      if (inner.kinds & KIND.array) items.push(inner.items ?? null)
    } else fail(`cannot tell the JSON kind of "${alt}"`)
  }
  // One object form gives its fields; several (or none known) leave the object unchecked.
  if (objects.length === 1) {
    shape.fields = objects[0].fields
    if (objects[0].open) shape.open = true
  } else if (objects.length) shape.open = true
  if (items.length === 1 && items[0]) shape.items = items[0]
  return shape
}

function writeIfChanged(path, content) {
  mkdirSync(dirname(path), { recursive: true })
  // Unchanged output keeps its time stamp, so nothing downstream rebuilds for nothing.
  if (existsSync(path) && readFileSync(path, 'utf8') === content) return
  writeFileSync(path, content)
}

function typescript() {
  const out = []
  out.push('// Generated from core/contract/commands.json by core/contract/generate.mjs: do not edit.')
  out.push('/* eslint-disable */')
  out.push('')
  for (const [name, type] of Object.entries(records)) out.push(`export type ${name} = ${type}`, '')
  out.push('/** Every command: its declared arguments and the value it resolves to. */')
  out.push('export interface Commands {')
  for (const c of parsed) {
    const args = c.args.map((a) => `${a.name}${a.optional ? '?' : ''}: ${a.ts}${a.optional ? ' | null' : ''}`)
    out.push(`  ${c.name}: { args: { ${args.join('; ')} }; result: ${c.result} }`)
  }
  out.push('}', '')
  out.push('/** Every event the page listens to, and its payload. */')
  out.push('export interface Events {')
  for (const [name, type] of events) out.push(`  ${JSON.stringify(name)}: ${type}`)
  out.push('}', '')
  return out.join('\n')
}

function cpp() {
  const q = (s) => JSON.stringify(s)
  const out = []
  out.push('// Generated from core/contract/commands.json by core/contract/generate.mjs: do not edit.')
  out.push('// Included by the command table inside its namespace, after the headers that')
  out.push("// declare the records' readers.")
  out.push('namespace contract {', '')
  for (const c of parsed) {
    if (!c.args.length) {
      out.push(`constexpr std::span<const args::Param> ${c.name}{};`)
      continue
    }
    const params = c.args.map((a) => {
      const fields = [q(a.name), `args::Type::${a.cpp}`, a.optional ? 'true' : 'false']
      if (a.record) fields.push(q(a.record), readers[a.record] ?? 'nullptr')
      return `{${fields.join(', ')}}`
    })
    out.push(`constexpr args::Param ${c.name}_params[] = {${params.join(', ')}};`)
    out.push(`constexpr std::span<const args::Param> ${c.name}{${c.name}_params};`)
  }
  out.push('', 'namespace route {')
  for (const c of parsed) out.push(`constexpr Route ${c.name} = Route::${c.route === 'sync' ? 'Sync' : 'Async'};`)
  out.push('}  // namespace route', '')
  out.push(`constexpr std::size_t kCommandCount = ${parsed.length};`, '')
  out.push('}  // namespace contract', '')
  return out.join('\n')
}

// The result shapes go to a header of their own: the table's tests read them, the table does not.
function cppResults() {
  const q = (s) => JSON.stringify(s)
  const out = []
  out.push('// Generated from core/contract/commands.json by core/contract/generate.mjs: do not edit.')
  out.push('#pragma once')
  out.push('#include <array>')
  out.push('#include <string_view>', '')
  out.push('namespace core::commands::contract {', '')
  out.push('// The JSON kinds a reply may have at its top level, one bit each.')
  out.push('enum Kind : unsigned { kNull = 1, kBool = 2, kNumber = 4, kString = 8, kArray = 16, kObject = 32 };', '')
  out.push('// `shape`: JSON of { kinds, fields: { name: { optional, shape } }, open, items }, read by the test.')
  out.push('struct ResultShape {', '  std::string_view command;', '  unsigned kinds;', '  std::string_view shape;', '};', '')
  const raw = (v) => `R"shape(${JSON.stringify(v)})shape"`
  out.push(`constexpr std::array<ResultShape, ${parsed.length}> kResults = {{`)
  for (const c of parsed) out.push(`    {${q(c.name)}, ${kindsOf(c.result)}, ${raw(shapeOf(c.result))}},`)
  out.push('}};', '')
  out.push('struct EventShape {', '  std::string_view event;', '  std::string_view shape;', '};', '')
  out.push(`constexpr std::array<EventShape, ${events.length}> kEvents = {{`)
  for (const [name, type] of events) out.push(`    {${q(name)}, ${raw(shapeOf(type))}},`)
  out.push('}};', '')
  out.push('}  // namespace core::commands::contract', '')
  return out.join('\n')
}
for (const [, type] of events) kindsOf(type)
// Every result and payload must be readable as a shape too, before anything is written.
for (const c of parsed) shapeOf(c.result)
for (const [, type] of events) shapeOf(type)

const [mode, target, second] = process.argv.slice(2)
if (mode === 'ts' && target) writeIfChanged(target, typescript())
else if (mode === 'cpp' && target && second) {
  writeIfChanged(target, cpp())
  writeIfChanged(second, cppResults())
} else fail('usage: generate.mjs ts <out.ts> | cpp <params.inc> <results.hpp>')
