// Small pure rules the hearing commands, records and jobs share: what a
// title, a turn, instructions, a note and an edited pack must meet, short
// derived texts, code parsers, a tolerant JSON member reader, the order of
// two timestamps and the lawyer's message for a failed background job.
// Lengths count characters (Unicode scalar values) after trimming Unicode
// white space at both ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "desks/hearing/errors.h"
#include "models/live_assist/text_rules.h"

namespace qm::hearing {

inline constexpr std::size_t kPrepInstructionsMaxChars = 1000;
inline constexpr std::size_t kPrepNoteMaxChars = 5000;
inline constexpr std::size_t kPrepPackMaxChars = 20000;

// Not empty, no surrounding white space, a UUID.
using live_assist::is_uuid_text;

// The text trimmed of surrounding white space; none when nothing is left
// or it holds a control character (U+0000 to U+001F, U+007F to U+009F: line
// breaks and tabs too). A session's title and mediation note are such texts.
std::optional<std::string> clean_single_line_text(std::string_view text);
// The text unchanged; refused when blank or holding U+0000.
HearingResult<std::string> check_turn_text(std::string_view text);
// None when absent or blank; else the trimmed text of at most 1,000 characters.
HearingResult<std::optional<std::string>> normalize_prep_instructions(const std::optional<std::string>& instructions);
// The content unchanged (may be empty), at most 5,000 characters.
HearingResult<std::string> check_prep_note(std::string_view content);
// The trimmed content: not empty, at most 20,000 characters.
HearingResult<std::string> normalize_prep_pack_edit(std::string_view content);

// The Chinese name of a stage code (诉辩, 争议焦点 …); none for an unknown code.
std::optional<std::string_view> stage_label_of(std::string_view code);

// The first 30 characters of the trimmed instructions; none when blank.
std::optional<std::string> instructions_preview(const std::optional<std::string>& instructions);
// The stored JSON array of ids; empty when absent, blank or not an array of texts.
std::vector<std::string> parse_referenced_session_ids(const std::optional<std::string>& stored);

// The trimmed string member `key` of an object; none in every other case.
std::optional<std::string> optional_json_trimmed_str(const core::Json* value, std::string_view key);
// The parsed text; none when absent or not JSON.
std::optional<core::Json> optional_json_value(const std::optional<std::string>& text);

// a strictly later than b: as instants when both parse, else byte-wise
// (after a diagnostic line).
bool is_later(std::string_view a, std::string_view b);

// The lawyer's message for the stored code of a failed background job.
std::string_view slow_job_error_message(const std::optional<std::string>& error_code);

// 1 to 64 characters of a-z, 0-9 and _.
bool is_job_error_code(std::string_view code);

// Characters after trimming.
std::size_t trimmed_char_count(std::string_view text);

}  // namespace qm::hearing

namespace qm::hearing {

// The value with the members of every object, at every depth, in ascending
// byte order of their names; arrays keep their order.
core::Json canonical_json_value(const core::Json& value);

}  // namespace qm::hearing
