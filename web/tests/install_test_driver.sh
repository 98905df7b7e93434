#!/usr/bin/env bash
# Installs the pinned browser driver of the tests (playwright-core, from its lock file) into a
# folder of the build, once: a folder that already holds this lock's install is left alone.
#   install_test_driver.sh <driver folder>
set -euo pipefail
driver=$1
here="$(cd "$(dirname "$0")" && pwd)"

mkdir -p "$driver"
if cmp -s "$here/package-lock.json" "$driver/package-lock.json" && [ -f "$driver/node_modules/playwright-core/package.json" ]; then
  echo "test driver: already installed in $driver"
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$driver/"
# Playwright must never fetch a browser of its own: the tests drive Debian's
# /usr/bin/chromium-headless-shell.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
(cd "$driver" && npm ci --no-audit --no-fund --loglevel=error)
echo "test driver: installed in $driver"
