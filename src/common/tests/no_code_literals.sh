#!/bin/bash
# Every error code is spelled once, in common/error_codes.h; the rest of the program (its tests
# aside) names the constant. Fails on a listed code written out in quotes anywhere else below src/.
set -euo pipefail
src_dir=$1
list=$src_dir/common/error_codes.h
quoted=$(sed -n 's/^inline constexpr char k[A-Za-z0-9]*\[\] = \("[^"]*"\);$/\1/p' "$list")
if [[ -z $quoted ]]; then
  echo "no codes read from $list"
  exit 1
fi
if grep -rnF --include='*.cpp' --include='*.h' --exclude-dir=tests --exclude=error_codes.h -e "$quoted" "$src_dir"; then
  echo "these codes are written out: name their constants from common/error_codes.h"
  exit 1
fi
echo "$(wc -l <<<"$quoted") codes, each written once"
