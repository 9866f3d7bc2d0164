#!/usr/bin/env bash
# Server processor time per delivered screen in full motion: VimbrixServer against TigerVNC's
# x0vncserver, with its framebuffer comparison off and on, and x11vnc, side by side in one
# run (not part of CI).
#
#   bash bench/x0vnc_compare.sh [BUILD_DIR] [SECONDS] [ROUNDS]    (build-rel 5 8)
#
# BUILD_DIR (default build-rel) must hold app/vimbrix-server, bench/kvm_painter and
# bench/kvm_viewer, built in Release:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-rel -j4 --target vimbrix-server kvm_painter kvm_viewer
# Needs Xvfb (scripts/setup installs it), python3 and taskset, and the servers compared:
# Debian's tigervnc-scraping-server (X0tigervnc) and x11vnc, which this script installs
# with apt-get when it runs as root and they are missing.
#
# The workload and the rules, the same for every server:
# - one Xvfb at 1920x1080x24 and one painter (kvm_painter, the end-to-end benchmarks'
#   painter: a desktop-like picture copied over the whole screen 144 times a second) serve
#   every run;
# - each round runs every server in turn, alone on that display, in an order rotated from
#   round to round: the server starts, one viewer connects, waits for the first update and
#   a warm-up of 1.5 s, counts for SECONDS, and the server is stopped;
# - the X server, the painter and the server under test run on the processors CPUS (default
#   0-3), the viewer on VIEWER_CPUS (default 4-5), so a viewer's own work never competes
#   with the server it measures;
# - every server is asked for 60 updates a second at most, and every viewer asks for the
#   next update (or acknowledges the batch) as soon as one has arrived whole;
# - processor time is the server's, thread by thread from /proc (schedstat, nanoseconds),
#   over the viewer's counted window; a screen is 1920x1080 pixels' worth of updated area.
# The servers:
#   vimbrix        --fps 60 --quality 65 --no-adaptive --native-resolution; the viewer
#                  kvm_viewer (JPEG 4:4:4 tiles, each batch acknowledged at once)
#   x0vnc-cmp0/1   X0tigervnc -FrameRate 60 -PollingCycle 16 -MaxProcessorUsage 100, with
#                  -CompareFB=0 (no comparison) or -CompareFB=1 (always compares);
#   x0vnc-auto     the same with its default, -CompareFB=2 (auto; not in the default set);
#   x11vnc         -wait 16 -defer 16 -nonap (polls every 16 ms, sends 16 ms later).
# The RFB servers' viewer, rfb_count.py, asks for Tight, JPEG fine quality 65, 4:4:4 and the
# compression level LEVEL (default 1), each stated in its SetEncodings (ENCODING=zrle asks for
# ZRLE and the compression level instead). At level 1 x0vncserver's Tight sends about 96% of
# this painter's area as JPEG, as VimbrixServer sends all of it; at level 6 about a third.
# SERVERS (default "vimbrix x0vnc-cmp0 x0vnc-cmp1 x11vnc") chooses the servers.
#
# Prints one line per run, then per server the median and the range over the rounds of the
# screens' worth of area a second and the processor time per screen (the frame to compare:
# with its comparison on, x0vncserver's updates may carry part of the screen), the updates a
# second and the processor time per update, and the per-round ratios of VimbrixServer's
# processor time to each other server's (goal against x0vncserver: at most 1.0). The
# machine's load average is printed before and after: on a shared machine, repeat with more
# rounds and read the spread.
set -euo pipefail

build=${1:-build-rel}
seconds=${2:-5}
rounds=${3:-8}
cpus=${CPUS:-0-3}
viewer_cpus=${VIEWER_CPUS:-4-5}
level=${LEVEL:-1}
encoding=${ENCODING:-tight}
read -r -a servers <<<"${SERVERS:-vimbrix x0vnc-cmp0 x0vnc-cmp1 x11vnc}"
here=$(cd "$(dirname "$0")" && pwd)
width=1920
height=1080

for f in "$build/app/vimbrix-server" "$build/bench/kvm_painter" "$build/bench/kvm_viewer"; do
  [ -x "$f" ] || { echo "missing $f (see the header of this script)" >&2; exit 1; }
done
for tool in Xvfb python3 taskset; do
  command -v "$tool" >/dev/null ||
    { echo "missing $tool (Debian: xvfb, python3, util-linux)" >&2; exit 1; }
done
# The Debian packages of the servers asked for.
need=()
for s in "${servers[@]}"; do
  case $s in
    vimbrix) ;;
    x0vnc-*) command -v X0tigervnc >/dev/null || need+=(tigervnc-scraping-server) ;;
    x11vnc) command -v x11vnc >/dev/null || need+=(x11vnc) ;;
    *) echo "unknown server $s (vimbrix, x0vnc-cmp0, x0vnc-cmp1, x0vnc-auto, x11vnc)" >&2; exit 2 ;;
  esac
done
if [ ${#need[@]} -gt 0 ]; then
  mapfile -t need < <(printf '%s\n' "${need[@]}" | sort -u)
  if [ "$(id -u)" -ne 0 ]; then
    echo "needs Debian's ${need[*]}: run as root, or apt-get install ${need[*]} first" >&2
    exit 1
  fi
  echo "installing ${need[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A TCP port on 127.0.0.1 that was free a moment ago.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# Stops process $1 and reaps it: SIGTERM, then SIGKILL after 5 s (x11vnc can hang on its
# way out). The watchdog writes nowhere, so a caller's $(...) does not wait for it.
stop() {
  kill "$1" 2>/dev/null || true
  (sleep 5; kill -KILL "$1" 2>/dev/null) >/dev/null 2>&1 &
  local watchdog=$!
  wait "$1" 2>/dev/null || true
  kill "$watchdog" 2>/dev/null || true
  wait "$watchdog" 2>/dev/null || true
}

# Waits until something accepts connections on 127.0.0.1:$1 while process $2 lives.
wait_listening() {
  for _ in $(seq 200); do
    kill -0 "$2" 2>/dev/null || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# ---- The display and the painter, for every run.
taskset -c "$cpus" Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -nolisten tcp -noreset \
  3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
pids+=("$xvfb")
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
display=:$(head -n1 "$work/display")
# Painting for a day at most: stopped with the display once the rounds are done.
taskset -c "$cpus" "$build/bench/kvm_painter" "$display" 144 86400 >/dev/null &
painter=$!
pids+=("$painter")

token=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
rfb_client=(python3 "$here/rfb_count.py" --encoding "$encoding" --quality 65 --level "$level")

# One run of server $1: prints its viewer's line.
run_one() {
  local name=$1 port server status=0
  port=$(free_port)
  case $name in
    vimbrix)
      DISPLAY=$display VIMBRIX_TOKEN=$token taskset -c "$cpus" "$build/app/vimbrix-server" \
        --listen 127.0.0.1 --port "$port" --fps 60 --quality 65 --no-adaptive \
        --native-resolution >/dev/null 2>&1 &
      ;;
    x0vnc-*)
      local compare
      case $name in x0vnc-cmp0) compare=0 ;; x0vnc-cmp1) compare=1 ;; *) compare=2 ;; esac
      taskset -c "$cpus" X0tigervnc -display "$display" -rfbport "$port" -SecurityTypes None \
        -localhost=1 -FrameRate 60 -PollingCycle 16 -MaxProcessorUsage 100 -AlwaysShared=1 \
        -CompareFB="$compare" >/dev/null 2>&1 &
      ;;
    x11vnc)
      taskset -c "$cpus" x11vnc -display "$display" -rfbport "$port" -localhost -nopw -shared \
        -forever -quiet -wait 16 -defer 16 -nonap >/dev/null 2>&1 &
      ;;
  esac
  server=$!
  if ! wait_listening "$port" "$server"; then
    echo "$name did not start" >&2
    stop "$server"
    return 1
  fi
  if [ "$name" = vimbrix ]; then
    VIMBRIX_TOKEN=$token taskset -c "$viewer_cpus" "$build/bench/kvm_viewer" "$port" "$seconds" \
      "$server" "${width}x${height}" "$xvfb" || status=$?
  else
    taskset -c "$viewer_cpus" "${rfb_client[@]}" "$port" "$seconds" "$server" --x-pid "$xvfb" ||
      status=$?
  fi
  stop "$server"
  return $status
}

echo "load_before=$(cut -d' ' -f1-3 /proc/loadavg) cpus=$cpus viewer_cpus=$viewer_cpus" \
  "display=$display seconds=$seconds rounds=$rounds"
for round in $(seq "$rounds"); do
  n=${#servers[@]}
  for i in $(seq 0 $((n - 1))); do
    name=${servers[$(((i + round - 1) % n))]}
    kill -0 "$painter" 2>/dev/null || { echo "the painter stopped" >&2; exit 1; }
    line=$(run_one "$name") || { echo "round $round: $name failed" >&2; exit 1; }
    echo "round=$round server=$name $line" | tee -a "$work/runs"
  done
done
echo "load_after=$(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work/runs" <<'EOF'
import collections
import statistics
import sys

runs = collections.defaultdict(dict)  # server -> round -> fields
for line in open(sys.argv[1]):
    f = dict(kv.split("=", 1) for kv in line.split())
    runs[f["server"]][int(f["round"])] = f


def spread(values):
    return "%.2f (%.2f-%.2f)" % (statistics.median(values), min(values), max(values))


keys = ("screens_per_s", "cpu_ms_per_screen", "updates_per_s", "cpu_ms_per_update", "cpu_pct",
        "x_cpu_pct")
print("medians over the rounds (range):")
for server, by_round in runs.items():
    print(server + " " + " ".join(
        "%s=%s" % (k, spread([float(f[k]) for f in by_round.values()])) for k in keys))
ours = runs.get("vimbrix", {})
for server, by_round in runs.items():
    if server == "vimbrix":
        continue
    for k in ("cpu_ms_per_screen", "cpu_ms_per_update"):
        ratios = [float(ours[r][k]) / float(f[k]) for r, f in by_round.items()
                  if r in ours and float(f[k]) > 0]
        if ratios:
            print("vimbrix_vs_%s %s=%s" % (server, k, spread(ratios)))
EOF
