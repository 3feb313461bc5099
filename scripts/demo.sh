#!/usr/bin/env bash
# Shows velko-installer doing its job against a local release: installs the
# packages, builds the optimised program and the release tools, builds the
# sample release, serves it on a free loopback port and runs the installer
# on it. Extra arguments go to velko-installer:
#
#   scripts/demo.sh                            the wizard
#   scripts/demo.sh --check                    the plan summary
#   scripts/demo.sh --uninstall --dry-run      what an uninstall would remove
#   VELKO_DEMO_VERSION=2.0.0 scripts/demo.sh --check-update mirevant
#   VELKO_DEMO_TAMPER=1 scripts/demo.sh --check  a manifest changed after signing
#   VELKO_DEMO_MODEL_MB=2048 scripts/demo.sh     a 2 GiB chat model to download
#   VELKO_DEMO_VERSION=2.0.0 VELKO_DEMO_UPDATER=1 scripts/demo.sh --update velko
#                                              the launcher, and the updater after it
#
# The sample release is a few KiB, over before a progress bar shows.
# VELKO_DEMO_MODEL_MB=N makes its required chat model a large one of N MiB
# (filler behind a real model header), so the wizard's download, its
# verification and its progress can be watched. The release is rebuilt on
# every run, so a different size (or none) takes effect at once; the model
# needs N MiB in the release and N MiB more in the install root.
#
# The demo runs signed: its build trusts the demonstration release key in
# tools/demo-keys (public on purpose; never sign a release with it) and the
# sample release is signed with it. VELKO_DEMO_TAMPER=1 changes one byte of
# the served manifest after it was signed, which the installer refuses.
#
# Everything the demo writes lives under one directory that persists between
# runs (the install root, the Applications folder, the keyring, the release),
# so a later run can check, update or uninstall what an earlier one
# installed. VELKO_DEMO_DIR chooses another directory; VELKO_DEMO_VERSION the
# version of the sample release to publish (default 1.0.0). VELKO_DEMO_UPDATER=1
# makes the release name the demo's own program as the updater build, which
# the wizard's install and `--update velko` then place as velko/updater.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

model_args=()
if [ -n "${VELKO_DEMO_MODEL_MB:-}" ]; then
  if ! [[ "$VELKO_DEMO_MODEL_MB" =~ ^[1-9][0-9]{0,6}$ ]]; then
    echo "demo: VELKO_DEMO_MODEL_MB must be a size in MiB, such as 2048" >&2
    exit 2
  fi
  model_args=(--large-model-bytes "$((VELKO_DEMO_MODEL_MB << 20))" --large-model-required)
fi

bash scripts/deps.sh
export CCACHE_BASEDIR="$src" CCACHE_NOHASHDIR=true CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
{
  cmake --preset demo >/dev/null
  cmake --build --preset demo --target velko-installer release-server sample-release
} >"${TMPDIR:-/tmp}/velko-demo-build.log" 2>&1 || {
  cat "${TMPDIR:-/tmp}/velko-demo-build.log" >&2
  echo "demo: the build failed" >&2
  exit 1
}
bin="$src/build/demo"

demo="${VELKO_DEMO_DIR:-$src/.demo}"
mkdir -p "$demo"
demo=$(cd "$demo" && pwd -P)
# The release is made afresh: a published version's files never change, so
# another model size under the same version needs an empty tree. Its
# signature's serial is the signing time, above what the install root kept.
rm -rf "$demo/release"
mkdir -p "$demo/release" "$demo/Applications"
mkdir -m 0700 -p "$demo/keyring"
echo "demo: working in $demo (install root $demo/root, Applications $demo/Applications)" >&2

# The release server, on a free port; its first line is its address.
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap stop_server EXIT
trap 'stop_server; exit 130' INT
trap 'stop_server; exit 143' TERM

# The same port as last time when it is free: the keyring keeps a server's
# token under its host and port, so a later run finds the sign-in again.
start_server() {
  : >"$addr_file"
  "$bin/tools/release-server" --dir "$demo/release" --approve-after-polls 3 --port "$1" \
    >"$addr_file" 2>"$demo/server.log" &
  server_pid=$!
  address=""
  for _ in $(seq 1 100); do
    address=$(head -n 1 "$addr_file" 2>/dev/null || true)
    [ -n "$address" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  stop_server
  return 1
}
addr_file="$demo/server.address"
last_port=$(cat "$demo/server.port" 2>/dev/null || echo 0)
if ! start_server "$last_port" && ! start_server 0; then
  echo "demo: the release server did not start; its log:" >&2
  cat "$demo/server.log" >&2
  exit 1
fi
echo "${address##*:}" >"$demo/server.port"
echo "demo: release server at $address (log: $demo/server.log)" >&2

if [ ${#model_args[@]} -gt 0 ]; then
  echo "demo: building a chat model of $VELKO_DEMO_MODEL_MB MiB for the release" >&2
fi
# minisign refuses a secret key that others may read.
key="$demo/demo.sec"
install -m 0600 "$src/tools/demo-keys/demo.sec" "$key"
updater_args=()
if [ "${VELKO_DEMO_UPDATER:-}" = 1 ]; then
  own_version=$("$bin/src/cli/velko-installer" --version | cut -d' ' -f2)
  updater_args=(--updater "$bin/src/cli/velko-installer" --updater-version "$own_version")
fi
"$bin/tools/sample-release" --out "$demo/release" --base-url "$address" \
  --version "${VELKO_DEMO_VERSION:-1.0.0}" --secret-key "$key" "${model_args[@]}" "${updater_args[@]}" >/dev/null
if [ "${VELKO_DEMO_TAMPER:-}" = 1 ]; then
  # One byte of the signed manifest, changed as a hostile server would.
  sed -i '0,/"mirevant"/s//"mirevanT"/' "$demo/release/manifests/latest.json"
  echo "demo: the served manifest was changed after it was signed" >&2
fi

# The macOS tools' stand-ins come first; a browser sign-in opens the address
# with curl, which approves the code; tokens go to a private keyring kept in
# the demo directory.
status=0
PATH="$src/tools/macos:$PATH" \
  VELKO_APPLICATIONS_DIR="$demo/Applications" \
  VELKO_OPEN_LOG="$demo/open.log" \
  VELKO_SECRET_STATE="$demo/keyring" \
  BROWSER="${BROWSER:-$src/scripts/demo-browser.sh}" \
  scripts/with-secret-service.sh "$bin/src/cli/velko-installer" \
  --root "$demo/root" --server "$address" "$@" || status=$?
exit "$status"
