#!/usr/bin/env bash
# Counts the agent's system calls per request: the gateway benchmark sends one kind of request a
# fixed number of times to the real kavro-agent, which runs under `strace -f -ff -y`. Each kind
# runs twice, with LOW and HIGH requests; the difference of the two counts divided by
# HIGH - LOW leaves out the agent's start-up and shutdown.
#
# Every call is put in one of three classes by its name and by what its descriptor is (-y):
#   file work  a descriptor of a file or folder, or a call that takes a path (openat, newfstatat,
#              readlink, ...), and the poll and read of the guard's watch (inotify);
#   transport  a socket, the event loop (epoll, eventfd, timerfd, pipes) or a wake-up (futex):
#              the WebSocket read and write and the thread hand-offs;
#   other      the rest (memory, signals, clocks).
# The agent's worker threads all run the same event loop, so a request's work and its socket
# I/O are not on threads of their own; the classes, not the threads, separate them.
#
# Usage: apps/agent/bench/count_syscalls.sh [BUILD_DIR]   (default: build)
# Needs kavro-agent and agent_gateway_bench built in BUILD_DIR (KAVRO_BUILD_BENCHMARKS=ON) and
# strace. LOW and HIGH (default 100 and 300) and KINDS (default "Empty Stat Read4KiB
# Read64KiB") can be set in the environment. Counts do not depend on the machine's load.
set -euo pipefail

build="${1:-build}"
low="${LOW:-100}"
high="${HIGH:-300}"
kinds="${KINDS:-Empty Stat Read4KiB Read64KiB}"

fail() {
  echo "count_syscalls.sh: $*" >&2
  exit 1
}

strace_path="$(command -v strace || true)"
[ -n "$strace_path" ] || fail "strace is not installed (scripts/setup installs it)"
[ -d "$build" ] || fail "no build folder '$build'; configure with: cmake --preset default -B $build -DKAVRO_BUILD_BENCHMARKS=ON"
agent="$(find "$build" -name kavro-agent -type f -perm -u+x -print -quit)"
bench="$(find "$build" -name agent_gateway_bench -type f -perm -u+x -print -quit)"
[ -n "$agent" ] || fail "no kavro-agent in '$build'; build it: cmake --build $build --target kavro-agent"
[ -n "$bench" ] || fail "no agent_gateway_bench in '$build'; configure with -DKAVRO_BUILD_BENCHMARKS=ON and build: cmake --build $build --target agent_gateway_bench"
[ "$high" -gt "$low" ] || fail "HIGH ($high) must be greater than LOW ($low)"
agent="$(realpath "$agent")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Runs KIND with COUNT requests and writes "class name calls" lines for everything the agent's
# threads called to $work/KIND.COUNT.
count_run() {
  local kind="$1" count="$2"
  local traces="$work/traces.$kind.$count"
  mkdir "$traces"
  # The agent gets only the environment the benchmark gives it, so the wrapper names everything.
  # strace does not pass the benchmark's SIGINT on to the agent: the wrapper does, so that the
  # agent shuts down as it would without strace. Job control keeps SIGINT in the background job.
  cat >"$work/agent.sh" <<EOF
#!/bin/bash
set -m
"$strace_path" -f -ff -y -qq -o "$traces/trace" "$agent" &
tracer=\$!
trap 'kill -INT \$(cat /proc/\$tracer/task/\$tracer/children)' INT TERM
status=0
while kill -0 \$tracer 2>/dev/null; do wait \$tracer; status=\$?; done
exit \$status
EOF
  chmod +x "$work/agent.sh"
  if ! KAVRO_BENCH_AGENT="$work/agent.sh" KAVRO_BENCH_ITERATIONS="$count" \
      "$bench" --benchmark_filter="^BM_Agent$kind/" >"$work/bench.out" 2>&1 ||
      grep -q "ERROR OCCURRED" "$work/bench.out" || ! grep -q "^BM_Agent$kind/" "$work/bench.out"; then
    cat "$work/bench.out" >&2
    fail "the benchmark BM_Agent$kind failed"
  fi
  cat "$traces"/trace.* | awk '
    /^(---|\+\+\+)/ { next }
    {
      name = $0; sub(/\(.*/, "", name)
      if (name !~ /^[a-z_0-9]+$/) next
      target = ""
      if (match($0, /^[a-z_0-9]+\(([0-9]+|AT_FDCWD)<[^>]*>/)) {
        target = substr($0, RSTART, RLENGTH); sub(/^[^<]*</, "", target); sub(/>$/, "", target)
      }
      # The guard polls and reads its watch of the folders on the way to the protected places.
      if (target ~ /^anon_inode:inotify/ || $0 ~ /^poll\(\[\{fd=[0-9]+<anon_inode:inotify>/)
        class = "file"
      else if (target ~ /^(socket|TCP|UDP|anon_inode|pipe):/ ||
          name ~ /^(futex|epoll_.*|eventfd2?|timerfd_.*|poll|ppoll|select|pselect6|sendmsg|recvmsg|sendto|recvfrom|sendmmsg|recvmmsg|shutdown|accept4?|connect)$/)
        class = "transport"
      else if (target ~ /^\// ||
               name ~ /^(open|openat|openat2|stat|lstat|newfstatat|fstatat64|statx|readlink|readlinkat|access|faccessat2?|getdents64|statfs|fstatfs|getcwd|chdir|fchdir|mkdir|mkdirat|unlink|unlinkat|rename|renameat2?|linkat|symlinkat|utimensat|fchmodat|fchownat)$/)
        class = "file"
      else
        class = "other"
      calls[class " " name]++
    }
    END { for (key in calls) print key, calls[key] }
  ' >"$work/$kind.$count"
}

# Per request: (calls with HIGH - calls with LOW) / (HIGH - LOW), per "class name".
per_request() {
  local kind="$1"
  awk -v low="$low" -v high="$high" '
    FNR == NR { calls_low[$1 " " $2] = $3; keys[$1 " " $2] = 1; next }
    { calls_high[$1 " " $2] = $3; keys[$1 " " $2] = 1 }
    END {
      for (key in keys) {
        value = (calls_high[key] - calls_low[key]) / (high - low)
        if (value >= 0.05 || value <= -0.05) printf "%s %.2f\n", key, value
      }
    }
  ' "$work/$kind.$low" "$work/$kind.$high" | sort -k3,3 -g -r
}

summary="$work/summary"
for kind in $kinds; do
  echo "== $kind: $low and $high requests" >&2
  count_run "$kind" "$low"
  count_run "$kind" "$high"
  per_request "$kind" >"$work/$kind.per"
  total() { awk -v c="$1" '$1 == c || c == "all" { s += $3 } END { printf "%.1f", s }' "$work/$kind.per"; }
  top="$(awk 'NR <= 5 { printf "%s%s %.1f", (NR > 1 ? ", " : ""), $2, $3 }' "$work/$kind.per")"
  echo
  echo "$kind: $(total all) system calls per request (file work $(total file), transport and hand-offs $(total transport), other $(total other))"
  awk '{ printf "  %-9s %-20s %7.2f\n", $1, $2, $3 }' "$work/$kind.per"
  echo "| $kind | $(total all) | $(total file) | $(total transport) | $(total other) | $top |" >>"$summary"
done

echo
echo "| Request | Calls per request | File work | Transport and hand-offs | Other | Top calls per request |"
echo "|---|---|---|---|---|---|"
cat "$summary"
