#!/usr/bin/env bash
# Installs the pinned test driver into a folder of the build and runs the browser test in a fresh
# temporary folder:  run_browser_test.sh <ZanthoreCamera> <driver folder> <artifact folder>
set -euo pipefail
program=$1
driver=$2
artifacts=$3
here="$(cd "$(dirname "$0")" && pwd)"

mkdir -p "$driver"
if ! cmp -s "$here/package-lock.json" "$driver/package-lock.json" || [ ! -d "$driver/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$driver/"
  (cd "$driver" && npm ci --no-audit --no-fund --loglevel=error)
fi
cp "$here/browser_test.mjs" "$driver/"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Playwright must never fetch a browser of its own.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
node "$driver/browser_test.mjs" "$program" "$work" "$artifacts"
