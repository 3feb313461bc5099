#!/usr/bin/env bash
# Whole-process timing of the update command against the local release
# server, side by side with start-up alone (--version):
#
#   bench/update_command.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR holds the built velko-installer, release-server and
# sample-release (default build/release; build them first, for example with
# cmake --preset release && cmake --build --preset release --target
# velko-installer release-server sample-release). Version 1.0.0 is installed
# into a scratch root by the program's own update, then three commands run
# RUNS times each (default 30), interleaved so that load on the machine
# falls on all of them alike:
#
#   --version                      start-up alone
#   --check-update mirevant        one manifest fetch and the check
#   --update mirevant              finds the app up to date
#
# Prints the mean wall time of each and the ratio to --version.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/release}" && pwd)
runs=${2:-30}
installer="$build/src/cli/velko-installer"
for tool in "$installer" "$build/tools/release-server" "$build/tools/sample-release"; do
  [ -x "$tool" ] || { echo "bench: $tool is not built" >&2; exit 1; }
done

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/release" "$work/Applications" "$work/root"
export PATH="$PWD/tools/macos:$PATH" VELKO_TEST=1 VELKO_APPLICATIONS_DIR="$work/Applications"

"$build/tools/release-server" --dir "$work/release" >"$work/address" 2>"$work/server.log" &
server_pid=$!
url=""
for _ in $(seq 1 200); do
  url=$(head -n 1 "$work/address" 2>/dev/null || true)
  [ -n "$url" ] && break
  sleep 0.05
done
[ -n "$url" ] || { echo "bench: the release server did not start" >&2; exit 1; }
"$build/tools/sample-release" --out "$work/release" --base-url "$url" --version 1.0.0 >/dev/null

# velko.json names Mirevant where it will be; the update finds it missing
# and installs the release's build with its runtimes.
root="$work/root"
cat >"$root/velko.json" <<JSON
{
  "schema": 1,
  "root": "$root",
  "mirevant": {"app": "mirevant/Mirevant.app", "version": "1.0.0"},
  "engines": {"llama": {"binary": "engines/llama/run", "port": 8080}},
  "models": {"chat": "models/chat/base.gguf"},
  "slots": "slots",
  "logs": "logs",
  "account": {"offline": true}
}
JSON
chmod 600 "$root/velko.json"
run() { "$installer" --root "$root" --server "$url" "$@" >/dev/null 2>&1; }
run --update mirevant || { echo "bench: installing version 1.0.0 failed" >&2; exit 1; }
out=$("$installer" --root "$root" --server "$url" --update mirevant)
case "$out" in
  "mirevant: up_to_date"*) ;;
  *) echo "bench: expected an up-to-date app, got: $out" >&2; exit 1 ;;
esac

now() { date +%s%N; }
declare -A total=([version]=0 [check]=0 [update]=0)
for _ in $(seq 1 "$runs"); do
  t=$(now); run --version; total[version]=$((total[version] + $(now) - t))
  t=$(now); run --check-update mirevant; total[check]=$((total[check] + $(now) - t))
  t=$(now); run --update mirevant; total[update]=$((total[update] + $(now) - t))
done
base=$((total[version] / runs))
for name in version check update; do
  mean=$((total[$name] / runs))
  awk -v n="$name" -v m="$mean" -v b="$base" \
    'BEGIN { printf "%-8s %8.2f ms   %.2fx --version\n", n, m / 1e6, m / b }'
done
