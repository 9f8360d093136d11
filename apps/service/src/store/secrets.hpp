#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// Random identifiers and secrets, all drawn from OpenSSL's RAND_bytes, and the hashing and
// comparison used wherever a secret is checked.
namespace secrets {

using Digest = std::array<unsigned char, 32>;

// "kvr_dev_" followed by 43 URL-safe base64 characters of 32 random bytes.
std::string new_device_credential();
// A pairing's user code as kavro/pairing_api.hpp describes it, e.g. "K7QM-2XHD".
std::string new_user_code();
// A random (version 4) UUID in lower case.
std::string new_uuid();
// 32 random bytes as URL-safe base64 without padding: sign-in links, sessions, CSRF, admin.
std::string new_token();

std::string base64url(const unsigned char* data, std::size_t size);
Digest sha256(std::string_view text);
std::string hex(const Digest& digest);
// Constant-time comparison (CRYPTO_memcmp); texts of different length are unequal.
bool equal(std::string_view a, std::string_view b);
bool equal(const Digest& a, const Digest& b);

}  // namespace secrets
