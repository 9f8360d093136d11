// The start-up checks of what the environment hands the agent: the device credential and the
// gateway addresses. Neither may crash on any bytes, and each verdict must agree with its rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/config.hpp"
#include "app/credential.hpp"
#include "app/trim.hpp"
#include "core/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The credential is read as UTF-8 text before it is checked.
  if (utf8::is_valid(text)) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size()) std::abort();
    if (is_valid_credential(text)) {
      if (trimmed.size() < 32 || trimmed.size() > 256) std::abort();
      for (const char c : trimmed)
        if (static_cast<unsigned char>(c) >= 0x80 || c == ' ' || c == '\t' || c == '\n' || c == '\r') std::abort();
    }
  }

  // A plain ws:// address is accepted only towards the local machine.
  if (satisfies_gateway_rule(text) && !text.starts_with("wss://") && !text.starts_with("ws://127.0.0.1:") &&
      !text.starts_with("ws://localhost:"))
    std::abort();
  return 0;
}
