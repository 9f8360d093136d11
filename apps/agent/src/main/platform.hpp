#pragma once

// The few calls that differ between the systems the agent builds on.
namespace platform {

// Keeps the allocator from giving every worker thread an arena of its own.
void limit_memory_arenas();

}  // namespace platform
