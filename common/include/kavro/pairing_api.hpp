#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The pairing API: how the desktop app links a computer to the account. The service answers
// it, the desktop app calls it; the development pairing tool (apps/service/tools/dev_pair.mjs)
// keeps a copy of the paths, which a service test compares with these.
//
// All three requests are POSTs with Content-Type application/json:
//   start   {"name", "os"}              -> {"pairingId", "userCode", "credential", "expiresInSeconds"}
//   status  {"pairingId", "credential"} -> {"approved"; "deviceId" and "email" once approved}
//   verify  "{}" with "Authorization: Bearer " + credential -> 200 while the device is active,
//           401 for a credential the service does not know, 403 for a revoked device
namespace kavro {

inline constexpr std::string_view pairing_start_path = "/api/desktop/pair/start";
inline constexpr std::string_view pairing_status_path = "/api/desktop/pair/status";
inline constexpr std::string_view pairing_verify_path = "/api/desktop/pair/verify";

// The members of the bodies above.
namespace pairing_member {
inline constexpr std::string_view name = "name";
inline constexpr std::string_view os = "os";
inline constexpr std::string_view pairing_id = "pairingId";
inline constexpr std::string_view user_code = "userCode";
inline constexpr std::string_view credential = "credential";
inline constexpr std::string_view expires_in_seconds = "expiresInSeconds";
inline constexpr std::string_view approved = "approved";
inline constexpr std::string_view device_id = "deviceId";
inline constexpr std::string_view email = "email";
}  // namespace pairing_member

// The account page on which the signed-in user approves a pairing: the desktop app opens the
// service's origin with this path and the fragment "pair=" + user code.
inline constexpr std::string_view pairing_page_path = "/account/";
inline constexpr std::string_view pairing_page_fragment = "pair=";

// How long a started pairing waits for approval (its "expiresInSeconds"); the desktop app
// refuses a start answer outside 1 to pairing_max_lifetime_seconds.
inline constexpr std::int64_t pairing_lifetime_seconds = 600;
inline constexpr std::int64_t pairing_max_lifetime_seconds = 600;
static_assert(pairing_lifetime_seconds >= 1 && pairing_lifetime_seconds <= pairing_max_lifetime_seconds);

// The user code shown by the desktop app and the account page: two groups of four symbols
// joined by '-', e.g. "K7QM-2XHD". The symbols are A-Z and 2-9 without I and O, which read as
// 1 and 0; 32 of them, so five random bits pick one without bias.
inline constexpr std::string_view user_code_alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t user_code_group_length = 4;
inline constexpr std::size_t user_code_length = 2 * user_code_group_length + 1;
static_assert(user_code_alphabet.size() == 32);

// Exactly the codes the service makes: upper case only (the account page upper-cases what a
// person types before it asks), nothing before or after.
constexpr bool is_user_code(std::string_view code) {
  if (code.size() != user_code_length) return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const bool symbol = user_code_alphabet.find(code[i]) != std::string_view::npos;
    if (i == user_code_group_length ? code[i] != '-' : !symbol) return false;
  }
  return true;
}

}  // namespace kavro
