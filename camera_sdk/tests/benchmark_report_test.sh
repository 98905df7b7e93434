#!/usr/bin/env bash
# One short run of a benchmark of the SDK, so that none stops working unseen: it ends with 0 and
# writes its report alone on standard output, as the tools write their results, so another program
# can read it; the SDK's log, which its logger writes to the process's standard output, goes to
# standard error. The report's figures are never judged.
#   benchmark_report_test.sh <report's first words> <report's lines> <benchmark> <argument>...
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# check <report's first words> <report's lines> <benchmark> <argument>...: a short run.
check() {
  local head=$1 lines=$2
  shift 2
  local name=${1##*/} status=0 before=$failures
  "$@" > "$work/out" 2> "$work/err" || status=$?
  # fail <problem>: says it, one failure more.
  fail() {
    echo "FAIL: $name: $1"
    failures=$((failures + 1))
  }
  [ "$status" -eq 0 ] || fail "it ended with status $status"
  [[ $(head -n 1 "$work/out") == "$head"* ]] || fail "its standard output does not begin with \"$head\""
  [ "$(wc -l < "$work/out")" -eq "$lines" ] || fail "its standard output holds other than the report's $lines lines"
  ! grep -qE '^\[[0-9]{4}-[0-9]{2}-[0-9]{2} ' "$work/out" || fail "its standard output holds log lines"
  grep -qF "Logger initialized." "$work/err" || fail "its standard error lacks the log's first line"
  if [ "$failures" -eq "$before" ]; then
    echo "ok: $name"
  else
    sed 's/^/  out | /' "$work/out"
    head -n 20 "$work/err" | sed 's/^/  err | /'
  fi
}

check "$@"

[ "$failures" -eq 0 ]
