#!/usr/bin/env bash
# Counts the instructions of the agent's own process per request: the gateway benchmark sends one
# kind of request a fixed number of times to the real kavro-agent, which runs under
# `valgrind --tool=callgrind`. Each kind runs twice, with LOW and HIGH requests; the difference of
# the two totals divided by HIGH - LOW leaves out the agent's start-up and shutdown. The time the
# system calls take in the kernel is not counted (count_syscalls.sh counts the calls). Counts do
# not depend on the machine's load, which makes them the measure to compare two builds with on a
# busy machine.
#
# Usage: apps/agent/bench/count_instructions.sh [BUILD_DIR] [AGENT]   (default: build, its agent)
# AGENT may name another kavro-agent (an earlier build) to count with the same benchmark.
# Needs agent_gateway_bench built in BUILD_DIR (KAVRO_BUILD_BENCHMARKS=ON) and valgrind. LOW and
# HIGH (default 50 and 250) and KINDS (default "Empty Stat Read4KiB List200 Write4KiB") can be set
# in the environment.
set -euo pipefail

build="${1:-build}"
low="${LOW:-50}"
high="${HIGH:-250}"
kinds="${KINDS:-Empty Stat Read4KiB List200 Write4KiB}"

fail() {
  echo "count_instructions.sh: $*" >&2
  exit 1
}

valgrind_path="$(command -v valgrind || true)"
[ -n "$valgrind_path" ] || fail "valgrind is not installed"
bench="$(find "$build" -name agent_gateway_bench -type f -perm -u+x -print -quit 2>/dev/null || true)"
[ -n "$bench" ] || fail "no agent_gateway_bench in '$build'; configure with -DKAVRO_BUILD_BENCHMARKS=ON and build it"
agent="${2:-$(find "$build" -name kavro-agent -type f -perm -u+x -print -quit)}"
[ -n "$agent" ] && [ -x "$agent" ] || fail "no kavro-agent to count"
[ "$high" -gt "$low" ] || fail "HIGH ($high) must be greater than LOW ($low)"
agent="$(realpath "$agent")"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The agent gets only the environment the benchmark gives it, so the wrapper names everything;
# it passes the benchmark's SIGINT on to the agent, as count_syscalls.sh does.
cat >"$work/agent.sh" <<WRAPPER
#!/bin/bash
set -m
"$valgrind_path" --tool=callgrind --callgrind-out-file="$work/out" "$agent" 2>/dev/null &
tool=\$!
trap 'kill -INT \$tool 2>/dev/null' INT TERM
status=0
while kill -0 \$tool 2>/dev/null; do wait \$tool; status=\$?; done
exit \$status
WRAPPER
chmod +x "$work/agent.sh"

# The instructions of one run of KIND with COUNT requests.
instructions() {
  local kind="$1" count="$2"
  rm -f "$work/out"
  KAVRO_BENCH_AGENT="$work/agent.sh" KAVRO_BENCH_ITERATIONS="$count" \
    "$bench" --benchmark_filter="^BM_Agent$kind/" >"$work/bench.out" 2>&1 || true
  grep -q "^BM_Agent$kind/" "$work/bench.out" && ! grep -q "ERROR OCCURRED" "$work/bench.out" ||
    { cat "$work/bench.out" >&2; fail "the benchmark BM_Agent$kind failed"; }
  awk '/^(summary|totals):/ { print $2; exit }' "$work/out"
}

echo "| Request | Instructions per request |"
echo "|---|---|"
for kind in $kinds; do
  few="$(instructions "$kind" "$low")"
  many="$(instructions "$kind" "$high")"
  echo "| $kind | $(( (many - few) / (high - low) )) |"
done
