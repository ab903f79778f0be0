// The last check of a tool call whose arguments the run loop had to repair:
// the repaired arguments run only when they still fit the tool frozen for
// the run, and the two texts with which a repair is refused.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/coded_error.h"
#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"

namespace qm::connectors {

// The connector tools' input validator: none when the arguments satisfy the
// schema, else its code and message (an argument text over 65,536 bytes is
// refused there too).
using ToolInputValidator =
    std::function<std::optional<base::CodedError>(const core::Json& schema, const core::Json& arguments)>;

// The connector tools' own validator: the input limits, the declared schema
// through the manifests' subset check in input mode, then the schema walk.
ToolInputValidator connector_tool_input_validator();

// None when the arguments may run; else the refusal text: the tool missing
// from the run's frozen set, or "{code}: {message}" of the validator.
std::optional<std::string> check_repaired_arguments(const host_tools::ToolSet& tools, std::string_view tool_name,
                                                    const core::Json& arguments, const ToolInputValidator& validate);

struct RepairRefusal {
    enum class Kind { not_repairable, too_long };
    Kind kind = Kind::not_repairable;
    size_t limit_chars = 0;  // too_long
    std::string text() const;
};

}  // namespace qm::connectors
