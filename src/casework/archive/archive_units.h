// Archive units: one line of the archive plan each, covering a whole file,
// one page span of a PDF, or an ordered group of images, with an identity
// that is a short digest of what it covers.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "foundation/core/json.h"

namespace qm::archive {

// A unit (17 members, or an array of the 17 values in order) and a unit
// source (5 members) with every member in place and in table order, or the
// decoder's error text.
std::expected<core::Json, std::string> decode_archive_unit(const core::Json& value);
std::expected<core::Json, std::string> decode_unit_source(const core::Json& value);

// Readers of a checked unit and its sources: a member that is absent or of
// another type reads as empty or 0 (a coverage page).
const core::Json& unit_sources(const core::Json& unit);
std::string unit_coverage_kind(const core::Json& source);
std::uint32_t unit_coverage_number(const core::Json& source, const char* key);

// The source's digest when it is 64 lower-case hex digits, else "unverified".
std::string source_digest_label(const core::Json& source);
// Lines joined by "\n": "file"/path/label, "pages"/path/label/"s-e", or
// "images" and the sorted blocks path/label/index; or the shape's refusal.
std::expected<std::string, std::string> unit_identity_text(const core::Json& sources);
std::expected<std::string, std::string> compute_unit_id(const core::Json& sources);

// A record given as the array of its member values in member order, as the
// object of those members (any other value is handed back as it is): the
// first `required` values must be there, later ones may be left off, and
// more values than members fail.
std::expected<core::Json, std::string> record_as_object(const core::Json& value,
                                                        std::initializer_list<const char*> members,
                                                        std::size_t required, std::string_view record);

// A sort assignment (nine members, extra ones dropped; or the array form) and the summary
// draft (maps in key order, `aiNote` only with a value), or the decoder's error.
std::expected<core::Json, std::string> decode_sort_assignment(const core::Json& value);
std::expected<core::Json, std::string> decode_summary_draft(const core::Json& value);

std::expected<void, std::string> validate_unit_source(const core::Json& source);
// The plan check of a draft save or a pack: decoded units, the order of
// their ids, and the ids a unit may keep although its sources changed.
std::expected<void, std::string> validate_archive_units(const core::Json& units, const core::Json& order,
                                                        const std::set<std::string>& known_ids);

}  // namespace qm::archive
