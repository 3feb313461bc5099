#!/usr/bin/env bash
# Large downloads over several connections, side by side in one run: our
# fetch + verify + durable place (several connections, and one) against
# aria2c -x4/-x8 and curl, each followed by what makes its file usable
# (a digest, a sync).
#
# Two settings:
#   capped    a link of LINK_MBPS megabytes per second (tc tbf on a veth
#             pair into a network namespace, where the clients run) to an
#             nginx that holds every connection to CONN_MBPS (limit_rate),
#             as CDNs and object stores do;
#   loopback  the same nginx on 127.0.0.1 without any cap.
# Then a kill -9 halfway through a capped fetch and the fetch again: the
# bytes served twice, in pieces; and peak memory and CPU time per GiB of
# ours with several connections against one.
#
# Environment (defaults are the full measurement):
#   FETCH_MB=2048  LINK_MBPS=100  CONN_MBPS=25  CONNECTIONS=6
#   RUNS=1         rounds of every group
#   ONLY="capped loopback kill"  run only these parts (default: all)
#   SLOW=1         also time one connection and curl under the capped link
#                  (each takes size / CONN_MBPS); 0 skips them
#   WORK=dir       data and results (kept); default: a temporary directory
#   BUILD=dir      the release build (default build/release)
#
# Needs root (namespace, tc), nginx, iproute2, curl, openssl and GNU time
# (scripts/deps.sh); aria2c is optional: `apt-get install aria2`, and its
# rows are left out without it. Run it on a quiet machine.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
FETCH_MB=${FETCH_MB:-2048}
LINK_MBPS=${LINK_MBPS:-100}
CONN_MBPS=${CONN_MBPS:-25}
CONNECTIONS=${CONNECTIONS:-6}
RUNS=${RUNS:-1}
SLOW=${SLOW:-1}
BUILD=${BUILD:-$here/build/release}

[ "$(id -u)" -eq 0 ] || { echo "ranges: needs root for the namespace and tc" >&2; exit 1; }
for tool in nginx ip tc curl openssl sha256sum python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "ranges: $tool is missing; run scripts/deps.sh" >&2; exit 1; }
done
have_aria=1
command -v aria2c >/dev/null || {
  have_aria=0
  echo "ranges: aria2c is missing (apt-get install aria2); its rows are left out" >&2
}

own_work=0
if [ -z "${WORK:-}" ]; then
  WORK=$(mktemp -d "${TMPDIR:-/var/tmp}/velko-ranges.XXXXXX")
  own_work=1
fi
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
ns="velkob$$"
vh="vkh$$"
vs="vks$$"
nginx_pid=""
fetch_pid=""

cleanup() {
  if [ -n "$fetch_pid" ]; then kill -KILL "$fetch_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nginx_pid" 2>/dev/null || true
  fi
  ip link del "$vh" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  if [ "$own_work" = 1 ]; then rm -rf "$WORK/out" "$WORK/data"; fi
}
trap cleanup EXIT INT TERM

say() { printf '== %s\n' "$*" >&2; }

# ---- build ----
say "building velko_speed in $BUILD"
cmake -S "$here" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKO_TESTS=OFF -DVELKO_BENCH=ON >/dev/null
cmake --build "$BUILD" --target velko_speed >/dev/null
speed="$BUILD/bench/velko_speed"

# ---- data ----
data="$WORK/data"
mkdir -p "$data/www"
if [ "$(cat "$data/.stamp" 2>/dev/null)" != "$FETCH_MB" ]; then
  say "making a $FETCH_MB MiB file"
  head -c "$((FETCH_MB << 20))" /dev/urandom >"$data/www/big.bin"
  sha256sum "$data/www/big.bin" | cut -d' ' -f1 >"$data/big.sha256"
  echo "$FETCH_MB" >"$data/.stamp"
fi
size=$(stat -c %s "$data/www/big.bin")
sha=$(cat "$data/big.sha256")
# Served from the page cache, as a CDN edge serves a popular file.
cat "$data/www/big.bin" >/dev/null

# ---- the link: clients in a namespace, nginx outside, tbf on its egress ----
ip netns add "$ns"
ip link add "$vh" type veth peer name "$vs"
ip link set "$vs" netns "$ns"
ip addr add 10.231.77.1/24 dev "$vh"
ip link set "$vh" up
ip netns exec "$ns" ip addr add 10.231.77.2/24 dev "$vs"
ip netns exec "$ns" ip link set "$vs" up
ip netns exec "$ns" ip link set lo up
tc qdisc add dev "$vh" root tbf rate "$((LINK_MBPS * 8))mbit" burst 4mb latency 100ms
inns() { ip netns exec "$ns" "$@"; }

# ---- nginx ----
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
ng="$WORK/nginx"
rm -rf "$ng"
mkdir -p "$ng/logs" "$ng/tmp"
lo_port=$(free_port)
link_port=$(free_port)
cat >"$ng/nginx.conf" <<EOF
user $(id -un) $(id -gn);
daemon off;
worker_processes 2;
pid $ng/nginx.pid;
error_log $ng/logs/error.log;
events { worker_connections 256; }
http {
  log_format bytes '\$server_port \$status \$body_bytes_sent';
  access_log $ng/logs/access.log bytes;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $ng/tmp/body;
  proxy_temp_path $ng/tmp/proxy;
  fastcgi_temp_path $ng/tmp/fastcgi;
  uwsgi_temp_path $ng/tmp/uwsgi;
  scgi_temp_path $ng/tmp/scgi;
  server {
    listen 127.0.0.1:$lo_port;
    root $data/www;
  }
  server {
    listen 10.231.77.1:$link_port;
    root $data/www;
    limit_rate $((CONN_MBPS * 1000000));
  }
}
EOF
nginx -p "$ng" -c "$ng/nginx.conf" -e "$ng/logs/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$lo_port/big.bin" -r 0-0 && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$ng/logs/error.log" >&2; exit 1; }
  sleep 0.1
done
lo_url="http://127.0.0.1:$lo_port/big.bin"
link_url="http://10.231.77.1:$link_port/big.bin"
say "nginx $nginx_pid: $lo_url (uncapped), $link_url ($LINK_MBPS MB/s link, $CONN_MBPS MB/s a connection)"

# ---- timing ----
out="$WORK/out"
rm -rf "$out"
mkdir -p "$out"
res="$WORK/results.tsv"
: >"$res"

# timed GROUP LABEL PREPARE COMMAND [ns]: one run under GNU time; appends
# "group label seconds user sys maxrss_kib" to the results.
timed() {
  local group=$1 label=$2 prep=$3 cmd=$4 where=${5:-}
  bash -c "$prep"
  sync
  local t="$out/time.txt"
  if [ "$where" = ns ]; then
    inns /usr/bin/time -o "$t" -f '%e %U %S %M' bash -c "$cmd"
  else
    /usr/bin/time -o "$t" -f '%e %U %S %M' bash -c "$cmd"
  fi
  printf '%s\t%s\t%s\n' "$group" "$label" "$(tr ' ' '\t' <"$t")" >>"$res"
  say "$group $label: $(cut -d' ' -f1 "$t") s"
}

ours() { echo "VELKO_DOWNLOAD_CONNECTIONS=$2 $speed fetch $1 $sha $size $out/ours.bin $out/partial"; }
clean_ours="rm -rf $out/ours.bin $out/partial"
clean_peer="rm -rf $out/peer.bin $out/peer"
aria() { echo "aria2c -q -x$2 -s$2 --file-allocation=falloc --allow-overwrite=true -d $out/peer -o peer.bin $1 && sync $out/peer/peer.bin && sha256sum $out/peer/peer.bin"; }
curl_dgst() { echo "curl -sSf -o $out/peer.bin $1 && sync $out/peer.bin && openssl dgst -sha256 $out/peer.bin"; }
curl_sha() { echo "curl -sSf -o $out/peer.bin $1 && sync $out/peer.bin && sha256sum $out/peer.bin"; }

wanted() { [ -z "${ONLY:-}" ] || [[ " $ONLY " == *" $1 "* ]]; }

for r in $(seq 1 "$RUNS"); do
  say "round $r"
  if wanted capped; then
    timed capped "ours x$CONNECTIONS" "$clean_ours" "$(ours "$link_url" "$CONNECTIONS")" ns
    if [ "$have_aria" = 1 ]; then
      timed capped "aria2c -x4 + sync + sha256sum" "$clean_peer" "$(aria "$link_url" 4)" ns
      timed capped "aria2c -x8 + sync + sha256sum" "$clean_peer" "$(aria "$link_url" 8)" ns
    fi
    if [ "$SLOW" = 1 ]; then
      timed capped "ours x1 (one stream)" "$clean_ours" "$(ours "$link_url" 1)" ns
      timed capped "curl + sync + sha256sum" "$clean_peer" "$(curl_sha "$link_url")" ns
    fi
  fi
  wanted loopback || continue
  timed loopback "ours x$CONNECTIONS" "$clean_ours" "$(ours "$lo_url" "$CONNECTIONS")"
  timed loopback "ours x1 (one stream)" "$clean_ours" "$(ours "$lo_url" 1)"
  timed loopback "curl + sync + openssl dgst" "$clean_peer" "$(curl_dgst "$lo_url")"
  if [ "$have_aria" = 1 ]; then
    timed loopback "aria2c -x8 + sync + sha256sum" "$clean_peer" "$(aria "$lo_url" 8)"
  fi
done
rm -rf "$out/peer.bin" "$out/peer"

# ---- kill halfway, fetch again ----
if wanted kill; then
say "kill -9 halfway through a capped fetch, then the fetch again"
bash -c "$clean_ours"
served() { awk -v p="$link_port" '$1 == p { n += $3 } END { printf "%.0f\n", n }' "$ng/logs/access.log"; }
start=$(served)
# Started without a shell in between, so that the kill reaches the fetch.
ip netns exec "$ns" env VELKO_DOWNLOAD_CONNECTIONS="$CONNECTIONS" "$speed" fetch "$link_url" "$sha" "$size" \
  "$out/ours.bin" "$out/partial" &
fetch_pid=$!
sleep "$(python3 -c "print($size / 2 / ($LINK_MBPS * 1e6))")"
kill -KILL "$fetch_pid" 2>/dev/null || true
wait "$fetch_pid" 2>/dev/null || true
fetch_pid=""
kept=$(awk '$1 == "done" { n += $3 - $2 } END { printf "%.0f\n", n }' "$out"/partial/*.ranges)
inns env VELKO_DOWNLOAD_CONNECTIONS="$CONNECTIONS" "$speed" fetch "$link_url" "$sha" "$size" "$out/ours.bin" "$out/partial"
cmp -s "$out/ours.bin" "$data/www/big.bin" || { echo "ranges: the resumed file differs" >&2; exit 1; }
sleep 1  # nginx logs each answer once it has ended
# Everything served for both runs beyond one copy of the file was fetched
# twice (bytes still in socket buffers at the kill included).
again=$(( $(served) - start - size ))
printf 'kill\trecorded\t%s\t%s\t%s\n' "$kept" "$(( $(served) - start ))" "$again" >>"$res"
rm -rf "$out/ours.bin" "$out/partial"
fi

# ---- table ----
python3 - "$res" "$size" "$LINK_MBPS" "$CONN_MBPS" "$CONNECTIONS" <<'PY' | tee "$WORK/table.md"
import collections, statistics, sys
path, size, link, conn, n = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
rows = collections.OrderedDict()
kill = None
for line in open(path):
    f = line.rstrip('\n').split('\t')
    if f[0] == 'kill':
        kill = (int(f[2]), int(f[3]), int(f[4]))
        continue
    rows.setdefault((f[0], f[1]), []).append(tuple(float(x) for x in f[2:6]))
gib = size / 2**30
def med(key, i):
    return statistics.median(v[i] for v in rows[key]) if key in rows else None
print(f"{size / 2**20:.0f} MiB; capped: {link:.0f} MB/s link, {conn:.0f} MB/s a connection; loopback: no cap\n")
print("| setting | command | seconds | MB/s | CPU s/GiB | peak RSS MiB |")
print("|---|---|---:|---:|---:|---:|")
for (g, label), v in rows.items():
    s, u, y, m = (statistics.median(x[i] for x in v) for i in range(4))
    print(f"| {g} | {label} | {s:.1f} | {size / s / 1e6:.0f} | {(u + y) / gib:.2f} | {m / 1024:.0f} |")
print()
ours = f"ours x{n}"
def ratio(a, b):
    return None if a is None or b is None else a / b
checks = []
link_s = size / (link * 1e6)
c = med(('capped', ours), 0)
checks.append((f"capped: ours / (size / link = {link_s:.1f} s)", ratio(c, link_s), "<= 1.15"))
a8 = med(('capped', 'aria2c -x8 + sync + sha256sum'), 0)
checks.append(("capped: ours / aria2c -x8 + sha256sum", ratio(c, a8), "< 1"))
lo = med(('loopback', ours), 0)
one = med(('loopback', 'ours x1 (one stream)'), 0)
checks.append(("loopback: ours / one stream", ratio(lo, one), "<= 1.05"))
checks.append(("loopback: ours / curl + sync + dgst", ratio(lo, med(('loopback', 'curl + sync + openssl dgst'), 0)), "<= 0.75"))
cpu = lambda k: None if k not in rows else statistics.median(x[1] + x[2] for x in rows[k])
checks.append(("loopback: CPU ours / one stream", ratio(cpu(('loopback', ours)), cpu(('loopback', 'ours x1 (one stream)'))), "<= 1.10"))
peaks = [x[3] for k, v in rows.items() if k[1] == ours for x in v]
peak = max(peaks) / 1024 if peaks else None
checks.append(("peak memory of ours, MiB", peak, "< 48"))
print("| check | value | target |")
print("|---|---:|---|")
for name, v, target in checks:
    print(f"| {name} | {'-' if v is None else f'{v:.2f}'} | {target} |")
if kill:
    kept, resumed, again = kill
    piece = min(max(size // 64, 8 << 20), 16 << 20)
    print(f"| kill -9 halfway: bytes fetched again, in pieces of {piece >> 20} MiB ({kept / 2**20:.0f} MiB were recorded) | {again / piece:.2f} | <= {n} |")
PY
say "results in $WORK"
