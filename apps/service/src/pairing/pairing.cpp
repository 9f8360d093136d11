/*
 * Pairings runs device pairing on top of the store and an injected clock. start stores a pending
 * pairing with a random id, a short user code and only the SHA-256 hash of a fresh credential; the
 * plain credential goes back to the caller alone. The starter polls status with that credential,
 * while by_code, approve and deny act on the user code. Approving asks the store to create a
 * Device. view reports a pending row past its expiry as "expired" without writing that back.
 * verify and authenticate find devices by the hash of the credential they present.
 */
#include "pairing/pairing.hpp"

#include "store/secrets.hpp"

namespace service {

std::optional<StartedPairing> Pairings::start(const std::string& name, const std::string& os) {
  const auto now = clock_.now();
  // Expired pairings that were never decided are of no further use.
  store_.pairings().delete_pairings_expired_before(now - 24 * 3600);
  // Each pending pairing is a row and a user code someone may guess at; keep their number low.
  if (store_.pairings().count_pending_pairings(now) >= max_pending_) return std::nullopt;
  StartedPairing started;
  started.pairing_id = secrets::new_uuid();
  started.credential = secrets::new_device_credential();
  started.expires_in_seconds = kPairingLifetimeSeconds;

  Pairing p;
  p.id = started.pairing_id;
  p.name = name;
  p.os = os;
  // Only the hash is kept; status, verify and authenticate hash the presented credential and
  // compare.
  p.credential_hash = secrets::sha256(started.credential);
  p.created_at = now;
  p.expires_at = now + kPairingLifetimeSeconds;
  p.status = "pending";
  // A user code is short, so a collision with a kept pairing is possible; draw again then.
  for (int attempt = 0;; ++attempt) {
    p.user_code = secrets::new_user_code();
    // Attempts 0 to 20 make 21 draws; after the last one the loop stops whether or not the code is
    // free.
    if (!store_.pairings().pairing_by_code(p.user_code) || attempt == 20) break;
  }
  store_.pairings().add_pairing(p);
  started.user_code = p.user_code;
  return started;
}

PairingView Pairings::view(Pairing pairing) const {
  std::string state = pairing.status;
  // Expiry is derived at read time, so the stored status of such a row stays "pending".
  if (state == "pending" && clock_.now() >= pairing.expires_at) state = "expired";
  return {std::move(pairing), std::move(state)};
}

std::optional<PairingView> Pairings::status(const std::string& pairing_id, const std::string& credential) {
  auto pairing = store_.pairings().pairing_by_id(pairing_id);
  // An unknown id and a wrong credential both give empty, so a caller cannot tell which one
  // failed.
  if (!pairing || !secrets::equal(pairing->credential_hash, secrets::sha256(credential))) {
    return std::nullopt;
  }
  return view(std::move(*pairing));
}

std::optional<PairingView> Pairings::by_code(const std::string& user_code) {
  auto pairing = store_.pairings().pairing_by_code(user_code);
  if (!pairing) return std::nullopt;
  return view(std::move(*pairing));
}

Decision Pairings::approve(const std::string& user_code, std::string* device_id) {
  const auto current = by_code(user_code);
  if (!current) return Decision::unknown;
  // Expired is tested before pending, so a pending row past its expiry can be neither approved nor
  // denied.
  if (current->state == "expired") return Decision::expired;
  if (current->state != "pending") return Decision::already_decided;
  Device device;
  device.id = secrets::new_uuid();
  device.name = current->pairing.name;
  device.os = current->pairing.os;
  device.paired_at = clock_.now();
  store_.pairings().approve_pairing(current->pairing.id, device);
  // device_id is written only on the done path.
  if (device_id) *device_id = device.id;
  return Decision::done;
}

Decision Pairings::deny(const std::string& user_code) {
  const auto current = by_code(user_code);
  if (!current) return Decision::unknown;
  if (current->state == "expired") return Decision::expired;
  if (current->state != "pending") return Decision::already_decided;
  store_.pairings().deny_pairing(current->pairing.id);
  return Decision::done;
}

Verification Pairings::verify(const std::string& credential) {
  const auto device = store_.devices().device_by_credential(secrets::sha256(credential));
  if (!device) return Verification::unknown;
  return device->revoked_at ? Verification::revoked : Verification::active;
}

std::optional<Device> Pairings::authenticate(const std::string& credential) {
  auto device = store_.devices().device_by_credential(secrets::sha256(credential));
  if (!device || device->revoked_at) return std::nullopt;
  return device;
}

}  // namespace service
