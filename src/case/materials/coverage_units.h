// The vocabulary of analysis coverage: kinds, states, reason codes with a
// meaning of their own, exclusion sources, the unit references and the
// validated coverage unit built from one stored coverage row.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "case/materials/source_view_errors.h"

namespace qm::materials {

enum class CoverageKind { source_view, classification, logical_split, text, visual };
enum class CoverageState {
    pending, completed, partial, failed, skipped, cancelled, excluded, not_applicable, awaiting_confirmation
};
enum class CoverageStaleReason { none, modified, missing };
enum class CoverageExclusionSource { user, import_rule };

std::string_view coverage_kind_text(CoverageKind k);
std::string_view coverage_state_text(CoverageState s);
std::expected<CoverageKind, PipelineError> parse_coverage_kind(std::string_view text);
std::expected<CoverageState, PipelineError> parse_coverage_state(std::string_view text);
// "user" and "ai_suggest" give user, "import_rule" import rule.
std::expected<CoverageExclusionSource, PipelineError> parse_active_exclusion_source(std::string_view text);

struct CoverageKey {
    std::string document_id;
    std::string content_version;
    int64_t source_view_revision = 0;
    CoverageKind analysis_dimension = CoverageKind::source_view;
    bool operator==(const CoverageKey&) const = default;
};

// "unit:" + base64url (no padding) of the key's compact JSON.
std::string coverage_unit_ref(const CoverageKey& key);
std::expected<CoverageKey, PipelineError> decode_coverage_unit_ref(std::string_view unit_ref);
// "unit:prelink:" + base64url of the relative path's bytes.
std::string prelink_unit_ref(std::string_view relative_path);
// None when the reference is not of the pre-link form.
std::expected<std::optional<std::string>, PipelineError> parse_prelink_unit_ref(std::string_view unit_ref);
bool is_valid_inventory_unit_ref(std::string_view unit_ref);
std::optional<std::string> exclusion_reason_from_code(const std::optional<std::string>& code);

struct CoverageRow {
    std::string id;
    std::string unit_ref;
    std::optional<std::string> source_view_id;
    std::string coverage_kind;
    std::string state;
    int64_t required = 0;
    std::optional<std::string> reason_code;
    std::optional<std::string> document_id;
    std::optional<std::string> content_version;
    std::optional<int64_t> current_source_view_revision;
    std::optional<std::string> source_view_state;
    std::optional<std::string> workspace_relative_path;
    std::optional<std::string> active_exclusion_source;
    std::optional<std::string> active_exclusion_reason;
};

struct CoverageUnit {
    std::string id;
    std::string unit_ref;
    std::optional<std::string> source_view_id;
    std::optional<CoverageKey> key;
    std::optional<std::string> reason;
    std::optional<std::string> workspace_relative_path;
    bool required = false;
    CoverageStaleReason stale = CoverageStaleReason::none;
    std::optional<CoverageExclusionSource> exclusion_source;
    CoverageKind kind = CoverageKind::source_view;
    CoverageState state = CoverageState::pending;
};

std::expected<CoverageUnit, PipelineError> coverage_unit_from_row(CoverageRow row);

struct PrelinkExclusionRow {
    std::string id;
    std::string source_ref;
    std::string source;
    std::string reason_code;
    std::string workspace_relative_path;
};
using PrelinkExclusionMap = std::map<std::string, PrelinkExclusionRow>;  // by path

// Takes the pre-link exclusion stored under the path of a qualifying row
// (no source view, kind source_view, state excluded or failed) out of the map.
std::optional<PrelinkExclusionRow> match_prelink_exclusion(const CoverageRow& row, PrelinkExclusionMap& map);

}  // namespace qm::materials
