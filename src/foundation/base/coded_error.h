// The error value with a stable code that the front end can branch on.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qm::base {

struct CodedError {
    std::string code;     // snake_case, e.g. "corpus_changed"
    std::string message;  // the sentence shown to the user

    const std::string& text() const { return message; }
    // {"code": …, "message": …}, exactly these two members.
    nlohmann::ordered_json to_json() const;
    std::string to_json_text() const;
};

CodedError new_coded_error(std::string_view code, std::string_view message);
// Takes over a message that was just formatted.
CodedError new_coded_error_owned(std::string_view code, std::string message);

}  // namespace qm::base
