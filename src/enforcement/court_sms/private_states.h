// The raw SMS of a pending court delivery, kept only in this process's
// memory under the delivery's managed ingress id: the database never holds
// the SMS or the signed link fields in it. Nothing expires on its own; an
// entry leaves by take, discard or the end of the process.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qm::court_sms {

class CourtDeliveryPrivateStates {
public:
    // The map of the process, created empty on first use.
    static CourtDeliveryPrivateStates& shared();

    // Replaces (and wipes) an earlier value of the id.
    void put(std::string managed_ingress_id, std::string raw_sms);
    std::optional<std::string> take(std::string_view managed_ingress_id);
    void discard(std::string_view managed_ingress_id);

private:
    std::mutex mu_;
    std::map<std::string, std::string, std::less<>> entries_;
};

}  // namespace qm::court_sms
