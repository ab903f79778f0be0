// The JSON form of the capability kind, for command arguments: exactly "pi"
// or "ocr"; any other text is refused naming the two.
#pragma once

#include "foundation/core/json_codec.h"
#include "foundation/credentials/capability_activation.h"

namespace qm::core {

template <>
struct JsonEnum<credentials::CapabilityKind> {
    static constexpr JsonVariant variants[] = {
        {credentials::CapabilityKind::pi, "pi"},
        {credentials::CapabilityKind::ocr, "ocr"},
    };
};

}  // namespace qm::core
