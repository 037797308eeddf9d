// The records the back end's commands and events carry, as the contract describes
// them (core/contract/commands.json, generated into ./generated before each build).
export type * from './generated/contract'
