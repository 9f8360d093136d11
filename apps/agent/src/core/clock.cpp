/*
 * Keeps one process-wide length of an agent second, set once from an optional test variable and
 * read atomically by each conversion to a steady-clock duration.
 */
#include "core/clock.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace agent_clock {
namespace {

// Milliseconds in one agent second; only the test suite changes it.
std::atomic<long> millis_per_second{1000};

}  // namespace

void configure_from_environment() {
  const char* value = std::getenv("KAVRO_TEST_TIME_SCALE_MS");
  if (value == nullptr) return;
  const std::string_view text(value);
  long millis = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), millis);
  // Rejects partial numbers such as "5x", zero, negatives and anything above 60000, which keeps
  // the default of 1000.
  if (error == std::errc() && end == text.data() + text.size() && millis > 0 && millis <= 60000)
    millis_per_second = millis;
}

std::chrono::steady_clock::duration seconds(long count) {
  return std::chrono::milliseconds(count * millis_per_second.load());
}

}  // namespace agent_clock
