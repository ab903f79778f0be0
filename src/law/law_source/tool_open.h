// How the law-database tools of an agent run open their copy of the law
// source before each call, and the error such a call answers when the law
// source cannot serve it: an argument error for bad input, otherwise the
// advice the model reads (try another wording, or the other sources).
#pragma once

#include <expected>
#include <string>

#include "law/law_source/config.h"
#include "law/law_source/source.h"

namespace qm::law_source {

struct LawDbToolError {
    enum class Kind { InvalidArguments, Unavailable };
    Kind kind = Kind::Unavailable;
    std::string text;
};

// Writes "[law-db] nas error: {code}" or "[law-db] unavailable: {message}".
LawDbToolError law_db_tool_error_from_source(const LawDbError& error);
// The choice opened as every request opens it, without the outcome of its
// own for not configured or off (those come back as failures).
std::expected<LawSource, LawDbToolError> open_law_source_for_tool(const LawSourceChoice& choice);

}  // namespace qm::law_source
