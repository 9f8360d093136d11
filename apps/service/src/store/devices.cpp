/*
 * Reads and updates rows of the devices table, each method preparing its own Statement on the
 * shared Database. Every SELECT lists kDeviceColumns in one fixed order, so read_device can take
 * columns 0 to 6 by position, and device_by_credential appends credential_hash as column 7.
 */
#include "store/devices.hpp"

#include "store/lookup_key.hpp"

namespace service {
namespace {

constexpr const char* kDeviceColumns = "id, name, os, paired_at, revoked_at, last_seen_account, last_seen_mcp";

// Column indexes follow kDeviceColumns; columns 4 to 6 may be NULL and then read as empty
// optionals.
Device read_device(const Statement& s) {
  Device d;
  d.id = s.text(0);
  d.name = s.text(1);
  d.os = s.text(2);
  d.paired_at = s.integer(3);
  d.revoked_at = s.optional_integer(4);
  d.last_seen_account = s.optional_integer(5);
  d.last_seen_mcp = s.optional_integer(6);
  return d;
}

}  // namespace

std::optional<Device> DeviceStore::device_by_credential(const secrets::Digest& credential_hash) {
  Statement s(db_,
              (std::string("SELECT ") + kDeviceColumns + ", credential_hash FROM devices WHERE credential_lookup = ?1")
                  .c_str());
  s.bind(1, lookup_key(credential_hash));
  // Several devices may share the 16-hex-digit lookup key, so each matching row's full hash is
  // compared in constant time and the first equal one is returned.
  while (s.step()) {
    if (secrets::equal(s.digest(7), credential_hash)) return read_device(s);
  }
  return std::nullopt;
}

std::optional<Device> DeviceStore::device(const std::string& id) {
  Statement s(db_, (std::string("SELECT ") + kDeviceColumns + " FROM devices WHERE id = ?1").c_str());
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return read_device(s);
}

std::vector<Device> DeviceStore::all() {
  Statement s(db_, (std::string("SELECT ") + kDeviceColumns + " FROM devices ORDER BY paired_at DESC, id").c_str());
  std::vector<Device> out;
  while (s.step()) out.push_back(read_device(s));
  return out;
}

void DeviceStore::revoke_device(const std::string& id, std::int64_t time) {
  // The revoked_at IS NULL condition keeps the first revocation time; revoking again changes no
  // row.
  Statement s(db_, "UPDATE devices SET revoked_at = ?2 WHERE id = ?1 AND revoked_at IS NULL");
  s.bind(1, id).bind(2, time).run();
}

void DeviceStore::touch_device(const std::string& id, SeenChannel channel, std::int64_t time) {
  Statement s(db_, channel == SeenChannel::account ? "UPDATE devices SET last_seen_account = ?2 WHERE id = ?1"
                                                   : "UPDATE devices SET last_seen_mcp = ?2 WHERE id = ?1");
  s.bind(1, id).bind(2, time).run();
}

}  // namespace service
