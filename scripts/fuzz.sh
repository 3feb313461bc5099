#!/usr/bin/env bash
# Builds the fuzz targets in the fuzz preset (clang, ASan + UBSan, -O1, every
# library compiled with coverage instrumentation so the fuzzer sees inside the
# parsers, not only the target's own file) and runs each for the given number
# of seconds, one after the other, at the lowest priority.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#   FUZZ_RUNS=10000000 scripts/fuzz.sh 7200   # 10 million runs or 2 hours, first reached
#
# Seeds are read from fuzz/corpus/<target>/ and never written to; the
# inputs a run finds go to build/fuzz/corpus/<target>/ (out of git, kept
# between runs), crashes, leaks and timeouts to build/fuzz/findings/<target>/.
# Dictionaries come from fuzz/dict/<target>.dict. Exits non-zero when any
# target finds something.
set -euo pipefail

cd "$(dirname "$0")/.."
secs="${1:-60}"
shift || true
if ! [[ "$secs" =~ ^[0-9]+$ ]] || [ "$secs" -lt 1 ]; then
  echo "usage: scripts/fuzz.sh [seconds-per-target] [target...]" >&2
  exit 2
fi

all=(manifest_fuzz config_fuzz versions_fuzz content_range_fuzz url_fuzz http_head_fuzz signin_answers_fuzz
     update_events_fuzz tui_input_fuzz gguf_fuzz where_froms_fuzz zip_extract_fuzz tar_extract_fuzz
     serial_store_fuzz signature_file_fuzz digest_memory_fuzz records_fuzz journal_fuzz description_fuzz)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

# The extraction targets unpack into a scratch directory under TMPDIR on
# every run; in memory they run several times faster than on a disk, whose
# flushes dominate them.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
cmake --preset fuzz >/dev/null
nice -n 19 cmake --build build/fuzzers --target "${targets[@]}" -j2

summary=()
failed=0
for t in "${targets[@]}"; do
  work="build/fuzz/corpus/$t"
  findings="build/fuzz/findings/$t"
  mkdir -p "$work" "$findings" "fuzz/corpus/$t"
  args=(-max_total_time="$secs" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$findings/")
  [ -n "${FUZZ_RUNS:-}" ] && args+=(-runs="$FUZZ_RUNS")
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  log="build/fuzz/$t.log"
  echo "== $t: ${secs}s"
  # The first corpus directory receives new inputs; the seeds only feed.
  if nice -n 19 "build/fuzzers/fuzz/$t" "${args[@]}" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    result=ok
  else
    result="FOUND (see $log and $findings/)"
    failed=1
  fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  summary+=("$(printf '%-22s %12s execs %8s/s  %s' "$t" "${execs:-?}" "${rate:-?}" "$result")")
  echo "${summary[-1]}"
done

echo
echo "== summary (${secs}s per target)"
printf '%s\n' "${summary[@]}"
exit "$failed"
