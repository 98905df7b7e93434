#!/usr/bin/env bash
# Runs the browser test in a fresh temporary folder with the pinned test driver that the CTest
# fixture test_driver installed (web/tests/install_test_driver.sh):
#   run_browser_test.sh <ZanthoreCamera> <driver folder> <artifact folder>
set -euo pipefail
program=$1
driver=$2
artifacts=$3
here="$(cd "$(dirname "$0")" && pwd)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
node "$here/browser_test.mjs" "$program" "$driver" "$work" "$artifacts"
