/*
 * Stores pairing requests and turns an approved one into a device row. A request starts as
 * 'pending' and leaves that status at most once: deny_pairing and approve_pairing change only
 * pending rows. Approval inserts the device and updates the pairing inside one transaction, so
 * either both writes happen or neither does.
 */
#include "store/pairings.hpp"

#include "store/lookup_key.hpp"

#include <stdexcept>

namespace service {
namespace {

constexpr const char* kPairingColumns =
    "id, user_code, name, os, credential_hash, created_at, expires_at, status, device_id";

// Column positions follow kPairingColumns; device_id may be NULL and then reads as an empty
// optional.
Pairing read_pairing(const Statement& s) {
  Pairing p;
  p.id = s.text(0);
  p.user_code = s.text(1);
  p.name = s.text(2);
  p.os = s.text(3);
  p.credential_hash = s.digest(4);
  p.created_at = s.integer(5);
  p.expires_at = s.integer(6);
  p.status = s.text(7);
  p.device_id = s.optional_text(8);
  return p;
}

}  // namespace

void PairingStore::add_pairing(const Pairing& p) {
  Statement s(db_,
              "INSERT INTO pairings (id, user_code, name, os, credential_hash, created_at, "
              "expires_at, status, device_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  s.bind(1, p.id).bind(2, p.user_code).bind(3, p.name).bind(4, p.os).bind(5, p.credential_hash);
  // An empty device_id is bound as NULL.
  s.bind(6, p.created_at).bind(7, p.expires_at).bind(8, p.status).bind(9, p.device_id);
  s.run();
}

std::optional<Pairing> PairingStore::pairing_by_id(const std::string& id) {
  Statement s(db_, (std::string("SELECT ") + kPairingColumns + " FROM pairings WHERE id = ?1").c_str());
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return read_pairing(s);
}

std::optional<Pairing> PairingStore::pairing_by_code(const std::string& user_code) {
  Statement s(db_, (std::string("SELECT ") + kPairingColumns + " FROM pairings WHERE user_code = ?1").c_str());
  s.bind(1, user_code);
  if (!s.step()) return std::nullopt;
  return read_pairing(s);
}

void PairingStore::deny_pairing(const std::string& pairing_id) {
  Statement s(db_, "UPDATE pairings SET status = 'denied' WHERE id = ?1 AND status = 'pending'");
  s.bind(1, pairing_id).run();
}

void PairingStore::approve_pairing(const std::string& pairing_id, const Device& device) {
  db_.transaction([&] {
    const auto pairing = pairing_by_id(pairing_id);
    // A missing or non-pending pairing throws, and the transaction then rolls back, so no device
    // is inserted.
    if (!pairing || pairing->status != "pending") throw std::runtime_error("pairing is not pending");
    Statement insert(db_,
                     "INSERT INTO devices (id, name, os, credential_lookup, credential_hash, "
                     "paired_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    insert.bind(1, device.id).bind(2, device.name).bind(3, device.os);
    // The device's credential comes from the stored pairing, not from the Device argument; its
    // lookup key is the first eight bytes of the hash in hex, which is what device_by_credential
    // searches on.
    insert.bind(4, lookup_key(pairing->credential_hash)).bind(5, pairing->credential_hash);
    insert.bind(6, device.paired_at).run();
    Statement update(db_, "UPDATE pairings SET status = 'approved', device_id = ?2 WHERE id = ?1");
    update.bind(1, pairing_id).bind(2, device.id).run();
  });
}

void PairingStore::delete_pairings_expired_before(std::int64_t time) {
  // Strict less-than: a pairing that expires exactly at time is kept.
  Statement s(db_, "DELETE FROM pairings WHERE status = 'pending' AND expires_at < ?1");
  s.bind(1, time).run();
}

std::size_t PairingStore::count_pending_pairings(std::int64_t now) {
  // Strict greater-than: with expires_at 100 and now 100, the pairing is no longer counted, and
  // delete_pairings_expired_before(100) still keeps it for a later sweep.
  Statement s(db_, "SELECT COUNT(*) FROM pairings WHERE status = 'pending' AND expires_at > ?1");
  s.bind(1, now);
  return s.step() ? static_cast<std::size_t>(s.integer(0)) : 0;
}

}  // namespace service
