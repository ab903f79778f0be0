/*
 * Turns stored coverage rows into validated units and converts between coverage keys, paths and
 * their text references. coverage_unit_from_row is the centre: it parses the kind and state,
 * checks the reason code against the state, applies an active exclusion, checks the reference
 * against the source view and only then fills the unit. Malformed data comes back as a
 * PipelineError instead of being repaired. match_prelink_exclusion works on the raw row and
 * consumes entries of a map its caller owns.
 */
#include "case/materials/coverage_units.h"

#include "foundation/core/encoding.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"

template <>
struct qm::core::JsonEnum<qm::materials::CoverageKind> {
    using K = qm::materials::CoverageKind;
    // These names are part of the JSON inside stored unit references, so renaming one makes
    // existing references undecodable.
    static constexpr JsonVariant variants[] = {{K::source_view, "source_view"},
                                               {K::classification, "classification"},
                                               {K::logical_split, "logical_split"},
                                               {K::text, "text"},
                                               {K::visual, "visual"}};
};

template <>
struct qm::core::JsonRecord<qm::materials::CoverageKey> {
    using R = qm::materials::CoverageKey;
    static constexpr std::string_view name = "CoverageKey";
    // The order here sets the order of the encoded JSON, and so the text of a reference, as well
    // as the positions in the array form ["d","v",3,"text"].
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::document_id>("document_id"),
        json_field<&R::content_version>("content_version"),
        json_field<&R::source_view_revision>("source_view_revision"),
        json_field<&R::analysis_dimension>("analysis_dimension"),
    };
};

namespace qm::materials {

namespace {

constexpr std::string_view kProvenanceMismatch = "excluded coverage state/reason provenance 不一致";

bool blank(const std::optional<std::string>& s) { return !s || core::trim_unicode_whitespace(*s).empty(); }

// Excluded is left out because its reason is checked separately, against the exclusion source.
bool needs_reason(CoverageState s) {
    return s == CoverageState::partial || s == CoverageState::failed || s == CoverageState::skipped ||
           s == CoverageState::awaiting_confirmation;
}

}  // namespace

std::string_view coverage_kind_text(CoverageKind k) {
    switch (k) {
        case CoverageKind::source_view: return "source_view";
        case CoverageKind::classification: return "classification";
        case CoverageKind::logical_split: return "logical_split";
        case CoverageKind::text: return "text";
        case CoverageKind::visual: return "visual";
    }
    return "source_view";
}

// Indexed by the enum value, so the names must stay in the order of CoverageState: failed is 3 and
// names[3] is "failed".
std::string_view coverage_state_text(CoverageState s) {
    static constexpr std::string_view names[] = {"pending", "completed", "partial", "failed", "skipped",
                                                 "cancelled", "excluded", "not_applicable", "awaiting_confirmation"};
    return names[static_cast<int>(s)];
}

std::expected<CoverageKind, PipelineError> parse_coverage_kind(std::string_view text) {
    // Walks the enum by number, which relies on contiguous values with visual last; a kind added
    // after it would be rejected as unknown.
    for (int i = 0; i <= static_cast<int>(CoverageKind::visual); ++i) {
        if (coverage_kind_text(static_cast<CoverageKind>(i)) == text) return static_cast<CoverageKind>(i);
    }
    return std::unexpected(PipelineError::corrupt("未知 coverage dimension：" + std::string(text)));
}

std::expected<CoverageState, PipelineError> parse_coverage_state(std::string_view text) {
    // The same walk, with awaiting_confirmation as the last value.
    for (int i = 0; i <= static_cast<int>(CoverageState::awaiting_confirmation); ++i) {
        if (coverage_state_text(static_cast<CoverageState>(i)) == text) return static_cast<CoverageState>(i);
    }
    return std::unexpected(PipelineError::corrupt("未知 coverage state：" + std::string(text)));
}

// Reads the source column of an active exclusion. "ai_suggest" is accepted here, but not inside an
// "excluded:" reason code.
std::expected<CoverageExclusionSource, PipelineError> parse_active_exclusion_source(std::string_view text) {
    if (text == "user" || text == "ai_suggest") return CoverageExclusionSource::user;
    if (text == "import_rule") return CoverageExclusionSource::import_rule;
    return std::unexpected(PipelineError::corrupt("未知 active exclusion source：" + std::string(text)));
}

std::string coverage_unit_ref(const CoverageKey& key) {
    return "unit:" + core::base64url_encode(core::encode_json_text(key));
}

std::expected<CoverageKey, PipelineError> decode_coverage_unit_ref(std::string_view unit_ref) {
    // A bare "unit:" passes this check; its empty body fails later, as JSON.
    if (unit_ref.size() <= 4 || !unit_ref.starts_with("unit:")) {
        return std::unexpected(PipelineError::corrupt("coverage unit_ref 缺少 unit: 前缀"));
    }
    // Padding is refused, so a reference with "==" appended does not decode to the same key.
    auto bytes = core::base64url_decode(unit_ref.substr(5), core::Base64Padding::Forbidden);
    if (!bytes) return std::unexpected(PipelineError::corrupt("coverage unit_ref 不是合法 base64url：" + bytes.error().text()));
    // Object or array of the four values; unknown keys are skipped.
    auto key = core::decode_json_text<CoverageKey>(*bytes);
    if (!key) return std::unexpected(PipelineError::serialization(key.error().text()));
    return std::move(*key);
}

std::string prelink_unit_ref(std::string_view relative_path) {
    return "unit:prelink:" + core::base64url_encode(relative_path);
}

// Three outcomes: no value for another kind of reference, an error for a pre-link reference with a
// bad body, otherwise the decoded path.
std::expected<std::optional<std::string>, PipelineError> parse_prelink_unit_ref(std::string_view unit_ref) {
    constexpr std::string_view prefix = "unit:prelink:";
    // The prefix has 13 characters, so anything of 12 or fewer is another form. The prefix alone
    // gets through and then fails as an empty path.
    if (core::count_scalars(unit_ref) <= 12 || !unit_ref.starts_with(prefix)) return std::optional<std::string>();
    auto bytes = core::base64url_decode(unit_ref.substr(prefix.size()), core::Base64Padding::Forbidden);
    if (!bytes) {
        return std::unexpected(PipelineError::corrupt("prelink coverage unit_ref 不是合法 base64url：" + bytes.error().text()));
    }
    // A Linux name need not be UTF-8, and any character but "/" may make
    // it, spaces of other scripts too: the path is the file's exact bytes.
    if (bytes->find_first_not_of(' ') == std::string::npos) {
        return std::unexpected(PipelineError::corrupt("prelink coverage 路径为空"));
    }
    return std::optional<std::string>(std::move(*bytes));
}

// Needs exactly 78 bytes: the 14 of the prefix and 64 hex digits in either case.
bool is_valid_inventory_unit_ref(std::string_view unit_ref) {
    constexpr std::string_view prefix = "inventory-ref:";
    if (unit_ref.size() != prefix.size() + 64 || !unit_ref.starts_with(prefix)) return false;
    for (char c : unit_ref.substr(prefix.size())) {
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // may hold.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

std::optional<std::string> exclusion_reason_from_code(const std::optional<std::string>& code) {
    constexpr std::string_view prefix = "excluded:";
    if (!code || code->size() < prefix.size() || !code->starts_with(prefix)) return std::nullopt;
    // The search starts behind the first colon, so the source name is skipped and later colons
    // stay in the reason: "excluded:import_rule:a:b" gives "a:b". "excluded:" has no second colon
    // and gives none.
    const size_t colon = code->find(':', prefix.size());
    if (colon == std::string::npos) return std::nullopt;
    return code->substr(colon + 1);
}

std::expected<CoverageUnit, PipelineError> coverage_unit_from_row(CoverageRow row) {
    const CoverageKind kind = QM_TRY(parse_coverage_kind(row.coverage_kind));
    const CoverageState recorded = QM_TRY(parse_coverage_state(row.state));
    CoverageStaleReason stale = CoverageStaleReason::none;
    if (row.reason_code == "stale:modified") stale = CoverageStaleReason::modified;
    if (row.reason_code == "stale:missing") stale = CoverageStaleReason::missing;

    const bool is_excluded = recorded == CoverageState::excluded;
    std::optional<CoverageExclusionSource> derived;
    const std::optional<std::string>& reason = row.reason_code;
    // "excluded:" has 9 characters, so a shorter or absent code cannot name a source, which an
    // excluded row must do.
    if (!reason || core::count_scalars(*reason) < 9) {
        if (is_excluded) return std::unexpected(PipelineError::corrupt(std::string(kProvenanceMismatch)));
    } else if (reason->starts_with("excluded:user:")) {
        derived = CoverageExclusionSource::user;
        if (!is_excluded) return std::unexpected(PipelineError::corrupt(std::string(kProvenanceMismatch)));
    } else if (reason->starts_with("excluded:import_rule:")) {
        derived = CoverageExclusionSource::import_rule;
    } else if (reason->starts_with("excluded:")) {
        // An "excluded:" code with any other source is corrupt whatever the state.
        return std::unexpected(PipelineError::corrupt(std::string(kProvenanceMismatch)));
    }
    // Catches both remaining mismatches: an import_rule code on a row that is not excluded, and an
    // excluded row with an ordinary code such as "ocr_failed".
    if (derived.has_value() != is_excluded) return std::unexpected(PipelineError::corrupt(std::string(kProvenanceMismatch)));

    // Tests the recorded state, so an active exclusion does not excuse a missing reason.
    if (needs_reason(recorded) && blank(reason)) {
        return std::unexpected(PipelineError::corrupt("failed/skipped/partial/awaiting_confirmation coverage 缺少 reason"));
    }
    std::optional<CoverageExclusionSource> source = derived;
    // The active exclusion replaces the source derived from the code, and an unknown name fails
    // the row even when it is stale.
    if (row.active_exclusion_source) source = QM_TRY(parse_active_exclusion_source(*row.active_exclusion_source));
    CoverageState state = recorded;
    // A stale:modified row keeps its recorded state, although its exclusion source is still
    // reported on the unit.
    if (source && stale != CoverageStaleReason::modified) state = CoverageState::excluded;

    std::optional<CoverageKey> key;
    // Without a source view there is no key to check. Only a malformed inventory reference is an
    // error; other forms pass and leave the key empty.
    if (!row.source_view_id) {
        if (core::count_scalars(row.unit_ref) >= 14 && row.unit_ref.starts_with("inventory-ref:") &&
            !is_valid_inventory_unit_ref(row.unit_ref)) {
            return std::unexpected(PipelineError::corrupt("inventory deferred coverage unit_ref 无效"));
        }
    } else {
        CoverageKey k = QM_TRY(decode_coverage_unit_ref(row.unit_ref));
        // The reference repeats data that the row also holds, and kind, document and version must
        // agree.
        if (k.analysis_dimension != kind || !row.document_id || k.document_id != *row.document_id ||
            !row.content_version || k.content_version != *row.content_version) {
            return std::unexpected(PipelineError::corrupt("coverage 四段式 key 与 SourceView provenance 不一致"));
        }
        // With key revision 3 and view revision 4, an active view is corrupt, while a retired view
        // or a stale:modified row passes. An active view with no revision fails too.
        if (row.source_view_state == "active" && stale != CoverageStaleReason::modified &&
            row.current_source_view_revision != k.source_view_revision) {
            return std::unexpected(PipelineError::corrupt("active SourceView revision 与 coverage key 不一致"));
        }
        key = std::move(k);
    }

    CoverageUnit unit;
    // Uses the effective state, so an exclusion lifts the requirement.
    unit.required = row.required != 0 && state != CoverageState::excluded;
    // The active reason comes first, then the text taken out of an exclusion code, then the code
    // as stored.
    if (row.active_exclusion_reason) {
        unit.reason = row.active_exclusion_reason;
    } else if (derived) {
        unit.reason = exclusion_reason_from_code(reason);
    } else {
        unit.reason = reason;
    }
    // The stored path wins over the one in the reference. A pre-link reference that fails to
    // decode is not an error here; the path just stays empty.
    if (row.workspace_relative_path) {
        unit.workspace_relative_path = row.workspace_relative_path;
    } else if (auto path = parse_prelink_unit_ref(row.unit_ref); path && *path) {
        unit.workspace_relative_path = **path;
    }
    // The moves come last because the path lookup above still reads unit_ref.
    unit.id = std::move(row.id);
    unit.unit_ref = std::move(row.unit_ref);
    unit.source_view_id = std::move(row.source_view_id);
    unit.key = std::move(key);
    unit.stale = stale;
    unit.exclusion_source = source;
    unit.kind = kind;
    unit.state = state;
    return unit;
}

std::optional<PrelinkExclusionRow> match_prelink_exclusion(const CoverageRow& row, PrelinkExclusionMap& map) {
    // Looks at the recorded state, before any active exclusion is applied to it.
    if (row.source_view_id || row.coverage_kind != "source_view" || (row.state != "excluded" && row.state != "failed")) {
        return std::nullopt;
    }
    auto path = parse_prelink_unit_ref(row.unit_ref);
    // A reference that cannot be decoded counts as no match, not as an error.
    if (!path || !*path) return std::nullopt;
    auto it = map.find(**path);
    if (it == map.end()) return std::nullopt;
    PrelinkExclusionRow taken = std::move(it->second);
    // Erasing the entry means a second row with the same path finds nothing, and what is left in
    // the map is what no row claimed.
    map.erase(it);
    return taken;
}

}  // namespace qm::materials
