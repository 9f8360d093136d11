// The repair of answer text: whatever the bytes, the result is valid UTF-8, valid input comes
// back unchanged, repairing twice changes nothing, and each ill-formed maximal subpart becomes
// exactly one U+FFFD, as ICU's converter does it.
#include <unicode/ustring.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace {

// ICU's reading of the same bytes, with U+FFFD for each maximal subpart, back in UTF-8.
std::string icu_repair(std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> utf16(bytes.size() + 1);
  int32_t length = 0;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &length, bytes.data(),
                       static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) std::abort();
  std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, utf16.data(), length, &status);
  if (U_FAILURE(status)) std::abort();
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string repaired = utf8::lossy(bytes);
  if (!utf8::is_valid(repaired)) std::abort();
  if (utf8::is_valid(bytes) != (repaired == bytes)) std::abort();
  if (utf8::lossy(repaired) != repaired) std::abort();
  if (repaired != icu_repair(bytes)) std::abort();
  return 0;
}
