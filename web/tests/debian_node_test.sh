#!/bin/sh
# The interface's toolchain under Debian 12's own Node.js 18 (nodejs, libnode108
# and the node-* packages it needs, unpacked by scripts/install-deps): the lock
# file's packages admit it and Debian's npm, and the contract's generated types,
# the production build, the type check and the unit tests pass with it. The tools
# are run by node itself, as the package's scripts name them (the machine's npm
# may be too new for Node 18).
#   debian_node_test.sh <web/ui> <Debian Node.js folder> <scratch folder>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
ui=$1 node_dir=$2 out=$3
run() { "$here/../../tests/support/with_debian_node" "$node_dir" "$@"; }
cd "$ui"
version=$(run node --version)
case $version in
  v18.*) echo "Debian's Node.js $version" ;;
  *) echo "expected Debian's Node.js 18, got $version" >&2; exit 1 ;;
esac
run node "$here/check_engines.mjs" package-lock.json "$(cat "$node_dir/npm-version")"
rm -rf "$out"
run node ../../core/contract/generate.mjs ts src/shell/generated/contract.ts
run node node_modules/vite/bin/vite.js build --outDir "$out/dist" --emptyOutDir --logLevel warn
[ -f "$out/dist/index.html" ] || { echo "the build wrote no index.html" >&2; exit 1; }
run node node_modules/vue-tsc/bin/vue-tsc.js --noEmit
run node node_modules/vitest/vitest.mjs run
