#pragma once

// The few calls that differ between the systems the agent builds on.
namespace platform {

// Keeps the allocator from giving every worker thread an arena of its own.
void limit_memory_arenas();

// Hands memory the allocator holds free back to the system (after a large message, say).
void return_freed_memory();

}  // namespace platform
