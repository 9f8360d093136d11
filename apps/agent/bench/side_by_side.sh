#!/usr/bin/env bash
# One run of the figures that are compared with each other: each request through the running
# agent next to its floor (raw file work plus one WebSocket round trip), the same requests to a
# peer MCP file server on local stdio, and a 4 KiB read through the service by both of its
# routes. Run it on an otherwise idle machine; the figures of one run belong together.
#
# Usage: apps/agent/bench/side_by_side.sh [BUILD_DIR] [ROUNDS]   (default: build-rel, 2000)
# Needs kavro-agent, agent_gateway_bench and kavro-service built in BUILD_DIR
# (KAVRO_BUILD_BENCHMARKS=ON, a release build) and the npm packages of
# apps/service/tests/browser installed (npm ci there).
set -euo pipefail

build="${1:-build-rel}"
rounds="${2:-2000}"
root="$(cd "$(dirname "$0")/../../.." && pwd)"
peer="$root/apps/service/tests/browser/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js"
for needed in "$build/apps/agent/kavro-agent" "$build/apps/agent/bench/agent_gateway_bench" \
              "$build/apps/service/kavro-service" "$peer"; do
  [[ -e "$needed" ]] || { echo "side_by_side.sh: $needed is missing" >&2; exit 1; }
done

echo "== through the agent, and the floor (median of 3 repetitions)"
"$build/apps/agent/bench/agent_gateway_bench" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '_median|^Benchmark'
echo "== the peer file server on local stdio"
node "$root/apps/agent/bench/peer_stdio_bench.mjs" "$peer" 500
echo "== through the service"
node "$root/apps/service/tools/mcp_bench.mjs" "$build/apps/service/kavro-service" \
  "$build/apps/agent/kavro-agent" "$rounds"
