#!/usr/bin/env bash
# Runs a command on a private D-Bus session bus that has a Secret Service
# (gnome-keyring, unlocked with an empty password, its files in a temporary
# directory), so keychain tests meet a real store without touching the
# user's own. When no Secret Service can be started the command still runs;
# the tests that need one skip themselves. VELKO_SECRET_STATE names a
# directory to keep the keyring in between runs instead.
#
#   scripts/with-secret-service.sh <command...>
set -uo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 <command...>" >&2
  exit 2
fi

if [ -z "${VELKO_SECRET_SESSION:-}" ]; then
  if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
    echo "with-secret-service: dbus-run-session or gnome-keyring-daemon missing; running without a Secret Service" >&2
    exec "$@"
  fi
  # The session bus, started as root, tries to raise its descriptor limit
  # past what this machine allows and says so on every run ("Failed to set
  # fd limit"); the bus works all the same. Only the bus's standard error
  # goes through the filter: the command gets the original one back on
  # descriptor 9, so a terminal stays a terminal.
  exec 9>&2
  VELKO_SECRET_SESSION=1 exec dbus-run-session -- "$0" "$@" \
    2> >(grep -v --line-buffered 'Failed to set fd limit' >&2)
fi
unset VELKO_SECRET_SESSION
if { true >&9; } 2>/dev/null; then exec 2>&9 9>&-; fi

keep="${VELKO_SECRET_STATE:-}"
unset VELKO_SECRET_STATE
if [ -n "$keep" ]; then
  state="$keep"
  rm -rf "$state/run"
else
  state=$(mktemp -d "${TMPDIR:-/tmp}/velko-secrets-XXXXXX")
fi
mkdir -m 0700 -p "$state/data" "$state/run"
daemon=""
cleanup() {
  if [ -n "$daemon" ]; then
    kill "$daemon" 2>/dev/null
    wait "$daemon" 2>/dev/null
  fi
  if [ -n "$keep" ]; then
    rm -rf "$state/run"
  else
    rm -rf "$state"
  fi
}
trap cleanup EXIT

# --unlock reads the login keyring's password from standard input: an empty
# line creates the login keyring and unlocks it without a prompt.
XDG_DATA_HOME="$state/data" XDG_RUNTIME_DIR="$state/run" \
  gnome-keyring-daemon --foreground --unlock --components=secrets \
  < <(printf '\n') >"$state/daemon.log" 2>&1 &
daemon=$!

has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'
}
ready=""
for _ in $(seq 1 100); do
  if has_owner; then
    ready=1
    break
  fi
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "with-secret-service: the Secret Service did not come up; keychain tests will skip" >&2
  sed 's/^/  gnome-keyring: /' "$state/daemon.log" >&2
fi

"$@"
