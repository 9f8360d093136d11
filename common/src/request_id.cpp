/*
 * Accepts a request id only if it has exactly request_id_bytes characters, each a hexadecimal
 * digit (either case) or '-'.
 */
#include <kavro/request_id.hpp>

#include <algorithm>

namespace kavro {

bool is_valid_request_id(std::string_view id) {
  return id.size() == request_id_bytes && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
         });
}

}  // namespace kavro
