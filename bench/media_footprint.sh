#!/usr/bin/env bash
# Speed and footprint of one live call: velmara-media-probe runs a G.722 call for 60 s against a
# GStreamer RTP peer on loopback (tone source, no sound server needed) and this prints the probe's
# CPU use as a percentage of one core, its peak resident memory, and the receiver-side RFC 3550
# interarrival jitter of its stream as tshark measures it on the loopback interface.
#
#   bench/media_footprint.sh [PATH-TO-velmara-media-probe]
#     VELMARA_FOOTPRINT_SECONDS  length of the call (default 60)
#
# Goals: at most 0.9 % of one core, peak RSS under 15 MB, jitter under 1 ms. Needs root (or capture
# rights) for tshark, and the packages of scripts/setup.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
probe=${1:-$root/build/release/core/media/session/velmara-media-probe}
seconds=${VELMARA_FOOTPRINT_SECONDS:-60}
peer_script=$root/core/media/session/tests/gst_rtp_peer.py

if [ ! -x "$probe" ]; then
  echo "media_footprint: no probe at $probe (build the velmara-media-probe target, or pass its path)" >&2
  exit 2
fi

work=$(mktemp -d)
capture_pid=
cleanup() {
  if [ -n "$capture_pid" ]; then kill -INT "$capture_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The peer binds its port first and prints it; it learns the probe's port on its standard input.
coproc PEER { /usr/bin/python3 "$peer_script" --codec g722 --seconds $((seconds + 2)) --out "$work/peer.raw"; }
read -r peer_port <&"${PEER[0]}"

tshark -i lo -f "udp port $peer_port" -w "$work/call.pcap" -q 2>"$work/tshark.err" &
capture_pid=$!
for _ in $(seq 1 100); do
  grep -q "Capturing on" "$work/tshark.err" 2>/dev/null && break
  sleep 0.1
done
sleep 1  # the capture filter is attached a moment after the announcement

VELMARA_AUDIO_TONE=1 /usr/bin/time -f "%e %U %S %M %w" -o "$work/time.txt" \
  "$probe" --remote "127.0.0.1:$peer_port" --pt 9 --seconds "$seconds" >"$work/probe.out" 2>"$work/probe.err" &
probe_pid=$!
until [ -s "$work/probe.out" ]; do sleep 0.05; done
read -r probe_port <"$work/probe.out"
echo "$probe_port" >&"${PEER[1]}"

wait "$probe_pid"
wait "$PEER_PID" 2>/dev/null || true
sleep 0.5
kill -INT "$capture_pid"
wait "$capture_pid" 2>/dev/null || true
capture_pid=

read -r elapsed user_s system_s max_rss_kb waits <"$work/time.txt"
counters=$(tail -n 1 "$work/probe.out")

# Our stream's row of tshark's RTP analysis: ... Pkts Lost (%) MinDelta MeanDelta MaxDelta MinJitter MeanJitter MaxJitter
row=$(tshark -r "$work/call.pcap" -d "udp.port==$peer_port,rtp" -q -z rtp,streams 2>/dev/null |
  awk -v src="$probe_port" -v dst="$peer_port" '$4 == src && $6 == dst')
if [ -z "$row" ]; then
  echo "media_footprint: tshark found no RTP stream from the probe" >&2
  exit 1
fi
read -r -a col <<<"$row"

# What 50 timer wake-ups a second, each sending one 172-byte datagram, cost on this machine with no
# media work at all: the floor under the probe's send direction.
floor=unmeasured
if command -v cc >/dev/null 2>&1; then
  cat >"$work/floor.c" <<'C'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
int main(void) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char packet[172] = {0};
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  for (int i = 0; i < 50 * 20; ++i) {
    t.tv_nsec += 20000000;
    if (t.tv_nsec >= 1000000000) { t.tv_nsec -= 1000000000; t.tv_sec++; }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, 0);
    sendto(fd, packet, sizeof packet, 0, (struct sockaddr*)&to, sizeof to);
  }
  return 0;
}
C
  if cc -O2 -o "$work/floor" "$work/floor.c" 2>/dev/null; then
    /usr/bin/time -f "%e %U %S" -o "$work/floor.txt" "$work/floor"
    floor=$(awk '{printf "%.3f", ($2 + $3) / $1 * 100}' "$work/floor.txt")
  fi
fi
load=$(cut -d' ' -f1-3 /proc/loadavg)

awk -v e="$elapsed" -v u="$user_s" -v s="$system_s" -v rss="$max_rss_kb" \
    -v pkts="${col[8]}" -v lost="${col[9]}" -v mean_delta="${col[12]}" \
    -v mean_jitter="${col[15]}" -v max_jitter="${col[16]}" -v counters="$counters" -v secs="$seconds" \
    -v floor="$floor" -v load="$load" -v waits="$waits" '
BEGIN {
  cpu = (u + s) / e * 100
  rss_mb = rss / 1024
  printf "media footprint: G.722 call of %d s against a GStreamer peer on loopback\n", secs
  printf "probe counters        %s\n", counters
  printf "cpu_percent_one_core  %.3f   (user %.2f s + system %.2f s over %.2f s; goal <= 0.9)\n", cpu, u, s, e
  printf "peak_rss_mb           %.2f   (goal < 15)\n", rss_mb
  printf "jitter_ms             mean %.3f max %.3f   (RFC 3550, receiver side; goal < 1)\n", mean_jitter, max_jitter
  printf "stream                %d packets, %d lost, mean interval %.3f ms\n", pkts, lost, mean_delta
  # Every time a thread of the probe waited and was woken again (the whole process, start-up included).
  printf "wakeups_per_packet    %.2f   (%d voluntary context switches over %d packets sent)\n", waits / pkts, waits, pkts
  ok = (cpu <= 0.9) && (rss_mb < 15) && (mean_jitter < 1)
  printf "machine               load average %s; a bare 50/s wake-and-send loop costs %s %% of one core\n", load, floor
  if (floor + 0 > 0) printf "cpu_over_bare_loop    %.2f   (the probe against the bare loop on this machine now)\n", cpu / floor
  printf "goals                 %s\n", ok ? "met" : "NOT met"
}'
