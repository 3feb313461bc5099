#!/usr/bin/env bash
# Side by side, in one run: our fetch + verify + durable place, resume,
# durable unpacking and status check against what people would reach for
# (curl, sync, openssl, bsdtar). It builds velko_speed and the program (release),
# makes the data,
# starts its own nginx on free loopback ports (HTTP, and HTTPS with a
# self-signed certificate), runs ours and the peers alternately with
# hyperfine, and prints medians and ratios against the targets.
#
# Sizes (environment; the defaults are the full measurement):
#   FETCH_MB=2048      the downloaded file
#   TREE_MB=1024       the unpacked tree: LARGE_FILES large files plus
#   LARGE_FILES=3      SMALL_FILES small ones of SMALL_KB each
#   SMALL_FILES=5000
#   SMALL_KB=8
#   CHECK_MODELS=8     models of FETCH_MB each, placed by the fetcher as an
#                      install places them, for `velko-installer --check`
#                      against a release that lists them (8 x 2 GiB =
#                      16 GiB); 0 skips it
#   CHECK_FULL=1       also time one check that hashes every model in full
#   RUNS=5             rounds; each runs every command of a group once
#   WORK=dir           where data and results go (kept; reused when the
#                      sizes match); default: a temporary directory,
#                      removed at the end unless KEEP=1
#   BUILD=dir          the release build (default build/release)
#   ONLY="fetch-http resume ..."  run only these groups (fetch-http,
#                      fetch-https, resume, unpack-tar.gz, unpack-zip,
#                      memory, check); default: all
#
# Needs the packages of scripts/deps.sh (nginx, hyperfine, bsdtar, curl,
# openssl, zip, GNU time). Run it on a quiet machine: everything here is
# timed on the same cores the work runs on.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
FETCH_MB=${FETCH_MB:-2048}
TREE_MB=${TREE_MB:-1024}
LARGE_FILES=${LARGE_FILES:-3}
SMALL_FILES=${SMALL_FILES:-5000}
SMALL_KB=${SMALL_KB:-8}
CHECK_MODELS=${CHECK_MODELS:-8}
RUNS=${RUNS:-5}
BUILD=${BUILD:-$here/build/release}

for tool in nginx hyperfine bsdtar curl openssl zip python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "compare: $tool is missing; run scripts/deps.sh" >&2; exit 1; }
done

own_work=0
if [ -z "${WORK:-}" ]; then
  WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/velko-compare.XXXXXX")
  own_work=1
fi
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
nginx_pid=""
rs_pid=""

cleanup() {
  if [ -n "$rs_pid" ]; then kill "$rs_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nginx_pid" 2>/dev/null || true
  fi
  if [ "$own_work" = 1 ] && [ "${KEEP:-0}" != 1 ]; then rm -rf "$WORK"; fi
}
trap cleanup EXIT INT TERM

say() { printf '== %s\n' "$*" >&2; }

# ---- build ----
say "building velko_speed and velko-installer in $BUILD"
cmake -S "$here" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKO_TESTS=OFF -DVELKO_BENCH=ON >/dev/null
cmake --build "$BUILD" --target velko_speed velko-installer sample-release release-server >/dev/null
speed="$BUILD/bench/velko_speed"

# ---- data ----
data="$WORK/data"
stamp="fetch=$FETCH_MB tree=$TREE_MB large=$LARGE_FILES small=$SMALL_FILES x $SMALL_KB"
if [ "$(cat "$data/.stamp" 2>/dev/null)" != "$stamp" ]; then
  say "making data ($stamp)"
  rm -rf "$data"
  mkdir -p "$data/www" "$data/tree"
  # The download: incompressible, like a model.
  head -c "$((FETCH_MB << 20))" /dev/urandom >"$data/www/big.bin"
  # The tree: text that compresses about as well as code and resources do.
  small_total=$((SMALL_FILES * SMALL_KB))
  large_kb=$(( (TREE_MB * 1024 - small_total) / (LARGE_FILES > 0 ? LARGE_FILES : 1) ))
  text() { (set +o pipefail; base64 -w 76 /dev/urandom | head -c "$1"); }
  for i in $(seq 1 "$LARGE_FILES"); do
    text "$((large_kb << 10))" >"$data/tree/large$i.dat"
  done
  text "$((small_total << 10))" >"$data/small.pool"
  python3 - "$data/small.pool" "$data/tree" "$SMALL_FILES" "$((SMALL_KB << 10))" <<'PY'
import os, sys
pool, tree, n, size = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
with open(pool, 'rb') as f:
    for i in range(n):
        d = os.path.join(tree, 'dir%03d' % (i % 100))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, 'file%05d.txt' % i), 'wb') as out:
            out.write(f.read(size))
PY
  rm -f "$data/small.pool"
  (cd "$data" && tar -czf www/tree.tar.gz tree && zip -qr www/tree.zip tree)
  sha256sum "$data/www/big.bin" | cut -d' ' -f1 >"$data/big.sha256"
  echo "$stamp" >"$data/.stamp"
fi
big="$data/www/big.bin"
size=$(stat -c %s "$big")
sha=$(cat "$data/big.sha256")

# ---- nginx ----
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
ng="$WORK/nginx"
rm -rf "$ng"
mkdir -p "$ng/logs" "$ng/tmp"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout "$ng/key.pem" -out "$ng/cert.pem" 2>/dev/null
http_port=$(free_port)
https_port=$(free_port)
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user $(id -un) $(id -gn);"
cat >"$ng/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes 1;
pid $ng/nginx.pid;
error_log $ng/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $ng/tmp/body;
  proxy_temp_path $ng/tmp/proxy;
  fastcgi_temp_path $ng/tmp/fastcgi;
  uwsgi_temp_path $ng/tmp/uwsgi;
  scgi_temp_path $ng/tmp/scgi;
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $ng/cert.pem;
    ssl_certificate_key $ng/key.pem;
    root $data/www;
  }
}
EOF
nginx -p "$ng" -c "$ng/nginx.conf" -e "$ng/logs/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$http_port/big.bin" -r 0-0 && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$ng/logs/error.log" >&2; exit 1; }
  sleep 0.1
done
say "nginx $nginx_pid on 127.0.0.1:$http_port (HTTP) and :$https_port (HTTPS)"
http_url="http://127.0.0.1:$http_port"
https_url="https://127.0.0.1:$https_port"

# ---- timing ----
out="$WORK/out"
res="$WORK/results"
rm -rf "$out" "$res"
mkdir -p "$out" "$res"

# group NAME then triples of label, prepare, command: RUNS rounds, each one
# hyperfine run of every command in turn, so ours and the peers alternate.
wanted() { [ -z "${ONLY:-}" ] || [[ " $ONLY " == *" $1 "* ]]; }

group() {
  local name=$1
  shift
  wanted "$name" || return 0
  local args=()
  while [ $# -gt 0 ]; do
    args+=(--command-name "$1" --prepare "$2" "$3")
    shift 3
  done
  say "$name"
  for r in $(seq 1 "$RUNS"); do
    hyperfine --style none --runs 1 --export-json "$res/$name.$r.json" "${args[@]}" >/dev/null
  done
}

part="$out/partial"
ours_fetch() { echo "$speed fetch $1/big.bin $sha $size $out/ours.bin $part $2"; }
clean_ours="rm -rf $out/ours.bin $part"
clean_peer="rm -f $out/peer.bin"

group fetch-http \
  ours "$clean_ours" "$(ours_fetch "$http_url" "")" \
  curl-sync-dgst "$clean_peer" "curl -sSf -o $out/peer.bin $http_url/big.bin && sync $out/peer.bin && openssl dgst -sha256 $out/peer.bin" \
  curl-sync "$clean_peer" "curl -sSf -o $out/peer.bin $http_url/big.bin && sync $out/peer.bin"

group fetch-https \
  ours "$clean_ours" "$(ours_fetch "$https_url" "--ca $ng/cert.pem")" \
  curl-sync-dgst "$clean_peer" "curl -sSf --cacert $ng/cert.pem -o $out/peer.bin $https_url/big.bin && sync $out/peer.bin && openssl dgst -sha256 $out/peer.bin" \
  curl-sync "$clean_peer" "curl -sSf --cacert $ng/cert.pem -o $out/peer.bin $https_url/big.bin && sync $out/peer.bin"

half=$((size / 2))
group resume \
  fresh "$clean_ours" "$(ours_fetch "$http_url" "")" \
  resume "$clean_ours && mkdir -p $part && head -c $half $big >$part/ours.bin.part && sync $part/ours.bin.part" "$(ours_fetch "$http_url" "")"

for fmt in tar.gz zip; do
  # Ours leaves the tree on disk before it returns, as every unpacking
  # does before its tree is put in place; the peer syncs to match.
  group "unpack-$fmt" \
    ours "rm -rf $out/u && mkdir $out/u && sync" "$speed unpack $data/www/tree.$fmt $out/u" \
    bsdtar-sync "rm -rf $out/u && mkdir $out/u && sync" "bsdtar -xf $data/www/tree.$fmt -C $out/u && sync"
done
rm -rf "$out/u" "$out/ours.bin" "$out/peer.bin" "$part"

# Peak memory of one fetch and of each unpacking, in KiB.
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
mem_fetch=0 mem_tgz=0 mem_zip=0
if wanted memory; then
mem_fetch=$(peak $(ours_fetch "$http_url" ""))
rm -rf "$out/ours.bin" "$part"
mkdir "$out/u"
mem_tgz=$(peak "$speed" unpack "$data/www/tree.tar.gz" "$out/u")
rm -rf "$out/u" && mkdir "$out/u"
mem_zip=$(peak "$speed" unpack "$data/www/tree.zip" "$out/u")
rm -rf "$out/u"
fi

# The status check of a root whose models an install placed: the program's
# own --check against a release (the sample release, served by the release
# server) whose chat models are these files.
if [ "$CHECK_MODELS" -gt 0 ] && wanted check; then
  root="$out/root"
  rel="$out/release"
  rm -rf "$root" "$rel"
  mkdir -p "$root"
  rs_port=$(free_port)
  rs_url="http://127.0.0.1:$rs_port"
  "$BUILD/tools/sample-release" --out "$rel" --base-url "$rs_url" >/dev/null
  python3 - "$rel/manifests/latest.json" "$CHECK_MODELS" "$http_url/big.bin" "$sha" "$size" <<'PY'
import json, sys
path, n, url, sha, size = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
with open(path) as f:
    m = json.load(f)
like = next(c for c in m['chat_models'] if c['id'] == 'chat-fast')
for i in range(1, n + 1):
    m['chat_models'].append(dict(like, id=f'bench-{i}', label=f'Bench model {i}', url=url, sha256=sha,
                                 bytes=size, path=f'models/chat/bench-{i}.gguf'))
with open(path, 'w') as f:
    json.dump(m, f, indent=2)
PY
  "$BUILD/tools/release-server" --dir "$rel" --port "$rs_port" >"$out/release-server.log" 2>&1 &
  rs_pid=$!
  for _ in $(seq 100); do
    curl -sf -o /dev/null "$rs_url/api/manifest/mirevant/latest" && break
    kill -0 "$rs_pid" 2>/dev/null || { cat "$out/release-server.log" >&2; exit 1; }
    sleep 0.1
  done
  say "placing $CHECK_MODELS models of $FETCH_MB MiB through the fetcher"
  : >"$out/models.list"
  for i in $(seq 1 "$CHECK_MODELS"); do
    "$speed" fetch "$http_url/big.bin" "$sha" "$size" "$root/models/chat/bench-$i.gguf" "$root/.partial" \
      --digests "$root/velko/.digests/sha256.json"
    echo "$sha models/chat/bench-$i.gguf" >>"$out/models.list"
  done
  check_cmd="env PATH=$here/tools/macos:\$PATH $BUILD/src/cli/velko-installer --check --root $root --server $rs_url"
  say "velko-installer --check says:"
  sh -c "$check_cmd" >&2
  group check \
    velko-installer "true" "$check_cmd"
  if [ "${CHECK_FULL:-0}" = 1 ]; then
    RUNS=1 group check-full \
      full-hash "true" "$speed check $root $out/models.list --no-memory"
  fi
fi

# ---- report ----
python3 - "$res" "$RUNS" "$mem_fetch" "$mem_tgz" "$mem_zip" "$FETCH_MB" "$CHECK_MODELS" <<'PY'
import glob, json, os, statistics, sys
res, runs, mf, mt, mz, fetch_mb, models = sys.argv[1], int(sys.argv[2]), *map(int, sys.argv[3:8])
def median(group, name):
    times = []
    for p in glob.glob(os.path.join(res, group + '.*.json')):
        for r in json.load(open(p))['results']:
            if r['command'] == name:
                times += r['times']
    return statistics.median(times) if times else None
rows = []
def ratio(label, group, a, b, target):
    ta, tb = median(group, a), median(group, b)
    if ta is None or tb is None:
        return
    r = ta / tb
    rows.append((label, f'{ta:.2f} s', f'{b} {tb:.2f} s', f'{r:.2f}', f'<= {target}', 'met' if r <= target else 'MISSED'))
ratio('fetch + verify + place, HTTP', 'fetch-http', 'ours', 'curl-sync-dgst', 0.75)
ratio('fetch + verify + place, HTTP', 'fetch-http', 'ours', 'curl-sync', 0.95)
ratio('fetch + verify + place, HTTPS', 'fetch-https', 'ours', 'curl-sync-dgst', 0.75)
ratio('fetch + verify + place, HTTPS', 'fetch-https', 'ours', 'curl-sync', 0.95)
ratio('resume of the second half', 'resume', 'resume', 'fresh', 0.6)
ratio('unpack tar.gz, on disk', 'unpack-tar.gz', 'ours', 'bsdtar-sync', 0.6)
ratio('unpack zip, on disk', 'unpack-zip', 'ours', 'bsdtar-sync', 0.6)
print(f'medians of {runs} rounds, {fetch_mb} MiB download')
print()
print('| work | ours | peer | ratio | target | |')
print('|---|---|---|---|---|---|')
for r in rows:
    print('| ' + ' | '.join(r) + ' |')
c = median('check', 'velko-installer')
if c is not None:
    total = f'{models * fetch_mb / 1024:.0f} GiB' if models * fetch_mb >= 1024 else f'{models * fetch_mb} MiB'
    line = f'| velko-installer --check, {models} models placed ({total}) | {c:.3f} s | | | < 0.5 s | {"met" if c < 0.5 else "MISSED"} |'
    full = median('check-full', 'full-hash')
    if full is not None:
        line = line.replace('| | |', f'| full hash {full:.2f} s | |', 1)
    print(line)
for label, kib in (('fetch', mf), ('unpack tar.gz', mt), ('unpack zip', mz)):
    if kib == 0:
        continue
    mib = kib / 1024
    print(f'| peak memory, {label} | {mib:.1f} MiB | | | < 32 MiB | {"met" if mib < 32 else "MISSED"} |')
PY
