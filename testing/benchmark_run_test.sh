#!/usr/bin/env bash
# One short run of a benchmark, so that none stops working unseen: it must end with status 0 and
# print every line of its report that is named. Each line is named by an extended regular
# expression over the line's words, its figures left open: a figure depends on the machine and on
# what else runs on it, and is never judged here. The report is printed whatever the outcome.
#   benchmark_run_test.sh <line>... -- <benchmark> <argument>...
set -uo pipefail
lines=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  lines+=("$1")
  shift
done
if [ $# -lt 2 ]; then
  echo "usage: benchmark_run_test.sh <line>... -- <benchmark> <argument>..." >&2
  exit 2
fi
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Named after the benchmark itself, not the interpreter that runs a script of one.
case ${1##*/} in
  bash | node | python3) name=${2##*/} ;;
  *) name=${1##*/} ;;
esac
started=$(date +%s.%N)
"$@" > "$work/report" 2> "$work/errors" < /dev/null
status=$?
took=$(awk -v from="$started" -v to="$(date +%s.%N)" 'BEGIN { printf "%.1f", to - from }')

problems=()
[ "$status" -eq 0 ] || problems+=("it ended with status $status")
for line in "${lines[@]}"; do
  grep -qE -- "$line" "$work/report" || problems+=("its report has no line like: $line")
done

sed 's/^/  | /' "$work/report"
if [ ${#problems[@]} -eq 0 ]; then
  echo "ok: $name printed its report in $took s"
  exit 0
fi
echo "FAIL: $name (after $took s):"
printf '  %s\n' "${problems[@]}"
echo "the end of its standard error:"
tail -n 30 "$work/errors" | sed 's/^/  ! /'
exit 1
