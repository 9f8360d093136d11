#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace service {

// What the service lets one peer, one device or everyone together use at a time. docs/service.md's
// "Limits" table lists each with the answer a caller gets when it is reached.
struct Limits {
  // Open sockets of every kind; at the cap the listener stops accepting until one closes.
  std::size_t max_connections = 16384;
  // Connections from one peer address (an IPv6 /64) that have not yet authenticated (no
  // request with a valid credential or token, no accepted device channel); more are closed at
  // once. Authenticated connections count only toward max_connections.
  std::size_t max_unauthenticated_per_peer = 64;
  // From the connection's start (TLS handshake included), or from the last answer, to a
  // request's complete header; then the connection is closed.
  std::int64_t header_timeout_seconds = 10;
  // For a request's body once its header is in; then the connection is closed.
  std::int64_t body_timeout_seconds = 60;
  // Pairings waiting for approval (and not yet expired); more are refused with 429.
  std::size_t max_pending_pairings = 1000;
  // Pairings one peer address (an IPv6 /64) may start in a burst; then one more per
  // pair_start_interval_seconds, refused with 429 and Retry-After in between.
  double pair_start_burst = 10;
  double pair_start_interval_seconds = 6;
  // Frames and bytes written to one WebSocket but not yet taken by the peer; a device that
  // lets more pile up does not read, and is dropped.
  std::size_t ws_queue_frames = 256;
  std::size_t ws_queue_bytes = 4 * 1024 * 1024;
  // A device's "last seen" time is written to the database at most this often per channel;
  // in memory the device is online as long as the channel is open.
  std::int64_t seen_write_interval_seconds = 30;
  // OAuth authorizations waiting for the user's answer: per peer address (at the cap its own
  // oldest gives way) and in all (at the cap the oldest of the peer holding the most gives way).
  std::size_t pending_authorizations_per_peer = 10;
  std::size_t max_pending_authorizations = 1000;
  // Client registrations (/oauth/register) one peer address may make in a burst; then one more
  // per registration_interval_seconds, refused with 429 and Retry-After in between.
  double registration_burst = 10;
  double registration_interval_seconds = 120;
  // Registered clients kept; more are refused with 403. Clients that never got a grant go after
  // a day, all others after 90 days without use.
  std::size_t max_registered_clients = 1000;
  // Client metadata documents fetched at once (a name lookup that outlasts its fetch counts until
  // it ends), and the deadline of one fetch, name resolution included.
  std::size_t max_metadata_fetches = 8;
  std::chrono::milliseconds metadata_fetch_deadline{5000};
  // On PostgreSQL: calls waiting for the database thread (one per request at most); more are
  // answered 503 "the service's database is busy" until it catches up.
  std::size_t max_waiting_database_calls = 1024;
};

}  // namespace service
