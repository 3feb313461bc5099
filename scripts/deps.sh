#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and runs with.
# Idempotent; prints nothing when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git clang-14 libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev libexpected-dev
  libarchive-dev libzip-dev zlib1g-dev libutf8proc-dev libsecret-1-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  gnome-keyring dbus dbus-bin libglib2.0-bin
  libisal-dev
  tmux lsof procps zip unzip xxd curl strace
  nginx hyperfine libarchive-tools time minisign
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
