/*
 * Generates random credentials, codes and identifiers from OpenSSL's RAND_bytes, and hashes and
 * compares secrets. Random bytes are turned into text as base64url, hex digits or user-code
 * symbols; sha256 and equal give the stores a constant-time hash comparison.
 */
#include "store/secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <kavro/device_token.hpp>
#include <kavro/pairing_api.hpp>

#include <stdexcept>
#include <vector>

namespace secrets {
namespace {

std::vector<unsigned char> random_bytes(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  // A failure to fill the buffer throws instead of returning unfilled bytes.
  if (RAND_bytes(bytes.data(), static_cast<int>(size)) != 1) {
    throw std::runtime_error("the system's random number generator failed");
  }
  return bytes;
}

}  // namespace

std::string base64url(const unsigned char* data, std::size_t size) {
  // EVP_EncodeBlock writes padded base64 plus a terminating NUL, hence the extra byte: 32 input
  // bytes need 44 characters in a 45-byte buffer, and dropping the one '=' pad leaves 43.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string new_device_credential() {
  const auto bytes = random_bytes(32);
  std::string credential(kavro::device_token_prefix);
  credential += base64url(bytes.data(), bytes.size());
  // Throws only when the prefix and encoded length disagree with the token length the shared
  // format expects.
  if (credential.size() != kavro::device_token_length) {
    throw std::logic_error("device credential has the wrong length");
  }
  return credential;
}

std::string new_user_code() {
  // 32 symbols, so the low five bits of a random byte pick one without bias.
  static_assert(kavro::user_code_alphabet.size() == 32);
  const auto bytes = random_bytes(2 * kavro::user_code_group_length);
  std::string code;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == kavro::user_code_group_length) code += '-';
    code += kavro::user_code_alphabet[bytes[i] & 31u];
  }
  return code;
}

std::string new_uuid() {
  auto bytes = random_bytes(16);
  // Sets the version nibble to 4 and the top variant bits to 10, as a random UUID requires;
  // hyphens then split the 32 hex digits 8-4-4-4-12.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string new_token() {
  const auto bytes = random_bytes(32);
  return base64url(bytes.data(), bytes.size());
}

Digest sha256(std::string_view text) {
  Digest digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != digest.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return digest;
}

std::string hex(const Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Digests have a fixed size, so no length check is needed before the constant-time comparison.
bool equal(const Digest& a, const Digest& b) { return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace secrets
