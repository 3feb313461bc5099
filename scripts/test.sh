#!/usr/bin/env bash
# Installs what is missing, checks that the platform seam holds, then builds
# and runs every test in the debug build (g++) and the sanitizer build
# (clang++).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
# Calls that differ on macOS stay behind the platform seam.
bash scripts/check-seam.sh
# Compile results are shared between checkouts in different folders: paths
# under the checkout are hashed relative to it, and the build directory is
# not part of the hash.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"

presets=("${@:-dev asan}")
for preset in ${presets[@]}; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  scripts/with-secret-service.sh ctest --preset "$preset"
done
