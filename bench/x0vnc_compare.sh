#!/usr/bin/env bash
# Server CPU per delivered screen in full motion, VimbrixServer against TigerVNC's
# x0vncserver, on the same workload in the same run (not part of CI).
#
#   bash bench/x0vnc_compare.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR (default build-rel) must hold bench/kvm_bench, bench/kvm_painter and
# app/vimbrix-server, built in Release:
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-rel -j4 --target kvm_bench kvm_painter vimbrix-server
# Installs Debian's tigervnc-scraping-server when x0vncserver is missing (needs root and
# apt); scripts/setup does not. Needs Xvfb and python3.
#
# 1. VimbrixServer: BM_E2EMotion (bench_e2e_cost.cpp): its own Xvfb at 1920x1080x24, the
#    painter copying a desktop-like picture over the whole screen 144 times a second,
#    --fps 60 --quality 65 --no-adaptive --native-resolution, one viewer acknowledging every
#    batch at once; cpu_ms_per_frame is the program's processor time per screen delivered.
# 2. x0vncserver: a fresh Xvfb of the same size, the same painter (kvm_painter), X0tigervnc
#    polling every 16 ms with a 60 updates/s cap and no processor-usage cap, and
#    bench/rfb_count.py asking for Tight JPEG quality 65 4:4:4 and requesting the next update
#    as soon as one arrived; processor time from /proc per screen delivered (area received /
#    screen area).
# Both servers run on processors 0-3; the figure to read is vimbrix_vs_x0vnc (goal: at most
# 1.0).
set -euo pipefail

build=${1:-build-rel}
seconds=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
cpus=0-3

for f in "$build/bench/kvm_bench" "$build/bench/kvm_painter" "$build/app/vimbrix-server"; do
  [ -x "$f" ] || { echo "missing $f (see the header of this script)" >&2; exit 1; }
done
if ! command -v X0tigervnc >/dev/null 2>&1; then
  echo "installing tigervnc-scraping-server" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y tigervnc-scraping-server >/dev/null
fi

# Processor seconds (user + system) of a process so far.
cpu_seconds() {
  awk -v tick="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / tick }' "/proc/$1/stat"
}

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# ---- 1. VimbrixServer
vimbrix=$(taskset -c "$cpus" "$build/bench/kvm_bench" --benchmark_filter='^BM_E2EMotion' \
  --benchmark_format=json 2>/dev/null |
  python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b.get("error_message") or "%f %f" % (b["cpu_ms_per_frame"], b["fps"]))')
read -r v_ms v_fps <<<"$vimbrix" || true
if ! [[ "$v_ms" =~ ^[0-9.]+$ ]]; then echo "VimbrixServer run failed: $vimbrix" >&2; exit 1; fi

# ---- 2. x0vncserver
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done 2>/dev/null || sleep 2
port=$((15900 + RANDOM % 1000))
"$build/bench/kvm_painter" "$display" 144 $((seconds + 8)) >/dev/null &
pids+=($!)
taskset -c "$cpus" X0tigervnc -display "$display" -rfbport "$port" -SecurityTypes None \
  -localhost=1 -PollingCycle 16 -FrameRate 60 -MaxProcessorUsage 100 -AlwaysShared=1 \
  >/dev/null 2>&1 &
x0=$!
pids+=($x0)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
python3 "$here/rfb_count.py" "$port" "$seconds" 65 >/tmp/x0vnc_compare.$$ &
client=$!
sleep 1  # the client's warm-up
a=$(cpu_seconds "$x0")
wait "$client"
b=$(cpu_seconds "$x0")
counts=$(cat /tmp/x0vnc_compare.$$)
rm -f /tmp/x0vnc_compare.$$
x_fps=$(sed -n 's/.*screens_per_s=\([0-9.]*\).*/\1/p' <<<"$counts")

python3 - "$v_ms" "$v_fps" "$a" "$b" "$seconds" "$x_fps" <<'EOF'
import sys
v_ms, v_fps, a, b, seconds, x_fps = map(float, sys.argv[1:])
x_ms = (b - a) * 1000 / (x_fps * seconds) if x_fps > 0 else float("inf")
print("vimbrix_cpu_ms_per_frame=%.2f vimbrix_fps=%.1f" % (v_ms, v_fps))
print("x0vnc_cpu_ms_per_frame=%.2f x0vnc_fps=%.1f" % (x_ms, x_fps))
print("vimbrix_vs_x0vnc=%.2f" % (v_ms / x_ms))
EOF
