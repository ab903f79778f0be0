/*
 * Builds coded errors from text and serialises them as JSON, the text form going through the
 * object form so that both carry the same members.
 */
#include "foundation/base/coded_error.h"

#include <nlohmann/json.hpp>

namespace qm::base {

nlohmann::ordered_json CodedError::to_json() const {
    // The ordered type keeps insertion order, so code comes out before message.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["code"] = code;
    out["message"] = message;
    return out;
}

std::string CodedError::to_json_text() const {
    // Invalid UTF-8 is replaced, never thrown.
    return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

CodedError new_coded_error(std::string_view code, std::string_view message) {
    return CodedError{std::string(code), std::string(message)};
}

CodedError new_coded_error_owned(std::string_view code, std::string message) {
    return CodedError{std::string(code), std::move(message)};
}

}  // namespace qm::base
