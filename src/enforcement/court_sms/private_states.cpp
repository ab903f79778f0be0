/*
 * Keeps raw SMS texts by ingress id in one process-wide map behind one mutex. take moves a text
 * out to its caller, while discard is take followed by a wipe, and put wipes the text it replaces.
 */
#include "enforcement/court_sms/private_states.h"

#include <openssl/crypto.h>

namespace qm::court_sms {

namespace {

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace

CourtDeliveryPrivateStates& CourtDeliveryPrivateStates::shared() {
    // Never deleted, so no destructor runs at exit while another thread may still use the map.
    static CourtDeliveryPrivateStates* states = new CourtDeliveryPrivateStates();
    return *states;
}

void CourtDeliveryPrivateStates::put(std::string managed_ingress_id, std::string raw_sms) {
    std::string dropped;
    {
        std::lock_guard lock(mu_);
        auto [it, inserted] = entries_.try_emplace(std::move(managed_ingress_id));
        dropped = std::move(it->second);
        it->second = std::move(raw_sms);
    }
    wipe(dropped);
}

std::optional<std::string> CourtDeliveryPrivateStates::take(std::string_view managed_ingress_id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(managed_ingress_id);
    if (it == entries_.end()) return std::nullopt;
    std::string value = std::move(it->second);
    entries_.erase(it);
    return value;
}

void CourtDeliveryPrivateStates::discard(std::string_view managed_ingress_id) {
    // Must not hold mu_ here: take locks it, and std::mutex is not recursive.
    std::optional<std::string> dropped = take(managed_ingress_id);
    if (dropped) wipe(*dropped);
}

}  // namespace qm::court_sms
