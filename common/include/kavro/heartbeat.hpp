#pragma once

#include <chrono>

// How the desktop app tells a live channel from a dead one: the agent sends a heartbeat on
// each channel every period, the gateway answers it, and every answer rewrites the channel's
// status file with the time. The app counts the channel online while that time is fresh.
namespace kavro {

inline constexpr std::chrono::seconds heartbeat_period{10};

// Long enough that a few lost heartbeats do not show the device offline, short enough that an
// agent that died (and left its file behind) is noticed within a minute.
inline constexpr std::chrono::seconds status_fresh_for{48};

static_assert(status_fresh_for > 4 * heartbeat_period);

}  // namespace kavro
