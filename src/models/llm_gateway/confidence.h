// The confidence of an extracted field as models write it: a number, or a
// number written as text. Reading it never rejects the field; what cannot be
// read counts as 0.
#pragma once

#include "foundation/core/json.h"

namespace qm::llm_gateway {

// A JSON number narrowed to single precision; a text trimmed of Unicode white
// space and read as a decimal number; 0 for anything else (null, booleans,
// arrays, objects, text that is not a number). No range is imposed.
float read_lenient_confidence(const core::Json& value);

}  // namespace qm::llm_gateway
