// Identifiers: random UUIDs (version 4) and the secure random source.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/error.h"

namespace qm::core {

// Fills `out` from the operating system's secure random source. Never fails
// (the process stops if the source is unusable, as nothing safe could go on).
void fill_random(void* out, size_t size);
std::string random_bytes(size_t size);

// A new random UUID, version 4, written lower-case and hyphenated
// (36 characters, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string new_uuid_v4();

// Reads a UUID in any of its usual forms: 32 hex digits, the hyphenated
// 8-4-4-4-12 form, that form in braces, or after "urn:uuid:"; hex digits of
// either case. Gives the lower-case hyphenated form. Nothing is trimmed.
std::optional<std::string> parse_uuid(std::string_view text);
// The same, with the reason of a refusal ("invalid length: ...",
// "invalid character: ...", "invalid group length ...").
std::expected<std::string, TextError> parse_uuid_detailed(std::string_view text);
// Only the hyphenated form (either case), as lower-case hyphenated text.
std::optional<std::string> parse_uuid_canonical(std::string_view text);

// True when parse_uuid reads the text.
bool is_uuid(std::string_view text);
// True only for the lower-case hyphenated form of 36 characters.
bool is_canonical_uuid(std::string_view text);
// True when the text reads as a UUID of version 4 with the RFC variant.
bool is_uuid_v4(std::string_view text);

}  // namespace qm::core
