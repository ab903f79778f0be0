// Courier failures as the user sees them: every failure text of the courier
// code becomes one reason code and one Chinese sentence, and a few failures
// (credentials, quota, an unentitled or suspended interface) stop a refresh
// batch because no other parcel of the batch could escape them.
#pragma once

#include <string>
#include <string_view>

#include "foundation/core/json.h"

namespace qm::express {

struct CourierCommandError {
    std::string reason_code;
    std::string message;
    // {"reasonCode","message"}
    core::Json to_json() const;
};

CourierCommandError map_courier_error(std::string_view failure);
bool is_batch_fatal_courier_error(std::string_view failure);

}  // namespace qm::express
