// The lawyer's governance fields of one material (display name, importance,
// category, evidence attitude, submission stage, party sides): replaced as a
// whole under a revision compare-and-set, with an immutable audit snapshot
// of every result. The material's file is never touched.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"

namespace qm::db {
class Pool;
}

namespace qm::material_actions {

struct CaseMaterialMetadataUpdate {
    std::string request_id, case_file_id, document_link_id;
    int64_t expected_revision = 0;
    std::optional<std::string> display_name, importance;
    std::vector<std::string> party_sides;
    std::optional<std::string> category, evidence_attitude, submission_stage;
};

// None for an absent or blank value, the trimmed text, or
// "case_material_metadata_invalid_<label>".
std::expected<std::optional<std::string>, std::string> normalize_metadata_text(
    const std::optional<std::string>& value, std::string_view label, const std::vector<std::string_view>* allowed);
// Trimmed, checked, without duplicates, in the byte order of the text.
std::expected<std::vector<std::string>, std::string> normalize_party_sides(const std::vector<std::string>& sides);

// The `CaseMaterialMetadataView` of the result, or the error code.
std::expected<core::Json, std::string> update_case_material_metadata(
    db::Pool& pool, std::string_view data_space_id, const CaseMaterialMetadataUpdate& update,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::material_actions

template <>
struct qm::core::JsonRecord<qm::material_actions::CaseMaterialMetadataUpdate> {
    using R = qm::material_actions::CaseMaterialMetadataUpdate;
    static constexpr std::string_view name = "CaseMaterialMetadataUpdate";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::request_id>("requestId"),
        json_field<&R::case_file_id>("caseFileId"),
        json_field<&R::document_link_id>("documentLinkId"),
        json_field<&R::expected_revision>("expectedRevision"),
        json_field<&R::display_name>("displayName"),
        json_field<&R::importance>("importance"),
        json_field<&R::party_sides>("partySides"),
        json_field<&R::category>("category"),
        json_field<&R::evidence_attitude>("evidenceAttitude"),
        json_field<&R::submission_stage>("submissionStage"),
    };
};
