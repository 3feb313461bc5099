#!/usr/bin/env bash
# The update check with a signed manifest against the program's own start:
# hyperfine times `velko-installer --check-update mirevant` (manifest and
# signature fetched from a local release server, the signature verified)
# beside `velko-installer --version`, and prints the ratio against the
# target of 1.5.
#
# Uses the demo build (build/demo: the release build that trusts the
# demonstration key); BUILD=dir picks another build with that key.
# RUNS=30 sets hyperfine's runs.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$here/build/demo}
RUNS=${RUNS:-30}
for tool in hyperfine python3 minisign; do
  command -v "$tool" >/dev/null || { echo "signed_check: $tool is missing; run scripts/deps.sh" >&2; exit 1; }
done
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
if [ "$BUILD" = "$here/build/demo" ]; then
  (cd "$here" && cmake --preset demo >/dev/null &&
    cmake --build --preset demo --target velko-installer release-server sample-release >/dev/null)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velko-signed-check.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/release" "$work/root"
"$BUILD/tools/release-server" --dir "$work/release" >"$work/address" 2>/dev/null &
server_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/address" ] && break
  sleep 0.05
done
url=$(head -n 1 "$work/address")
install -m 0600 "$here/tools/demo-keys/demo.sec" "$work/demo.sec"
"$BUILD/tools/sample-release" --out "$work/release" --base-url "$url" --secret-key "$work/demo.sec" >/dev/null

bin="$BUILD/src/cli/velko-installer"
check=("$bin" --root "$work/root" --server "$url" --check-update mirevant)
"${check[@]}" >/dev/null || { echo "signed_check: the signed check failed:" >&2; "${check[@]}" >&2; exit 1; }

hyperfine -N --warmup 3 --runs "$RUNS" --export-json "$work/times.json" \
  -n version "$bin --version" -n signed-check "${check[*]}" >&2
python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
ratio = r["signed-check"] / r["version"]
print(f"--version          {r['version']*1000:8.2f} ms (median)")
print(f"--check-update     {r['signed-check']*1000:8.2f} ms (median, signed manifest)")
print(f"ratio              {ratio:8.2f} x   (target <= 1.5) {'ok' if ratio <= 1.5 else 'OVER'}")
PY
