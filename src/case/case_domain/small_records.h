// Small records that other features read and write through this module:
// the archive's image groups and numbering store, and typed payloads of tool
// results, attachments, review bindings, pending actions and the law
// outline focus.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::case_domain {

// --- archive image groups and numbering ---------------------------------------------

struct RawEvidence {
    std::string member, kind, quote;
};
struct RawGroup {
    std::vector<std::string> members;
    std::string title, category_code, order_basis, order_reason, uncertain_reason;
    std::vector<RawEvidence> evidence;
};
struct RawGroupOutput {
    std::vector<RawGroup> groups;
    std::string note;
};
// Lenient: absent fields are empty; present ones must have their type.
std::expected<RawGroupOutput, std::string> raw_group_output_from_json(const core::Json& v);

struct GroupEvidence {
    std::string member, kind, quote;
};
struct ImageGroupDraft {
    std::string group_id, title;
    std::vector<std::string> members, member_shas;
    std::string category_code, reason;
    std::vector<GroupEvidence> evidence;
    std::string order_reason;
    bool order_unconfirmed = false;
    std::string source;
    std::optional<std::string> verified_session_title;
};
struct NumberStore {
    uint32_t version = 0;
    std::map<std::string, std::string> assignments;
};

std::expected<ImageGroupDraft, std::string> parse_image_group_draft(std::string_view text);
std::expected<GroupEvidence, std::string> parse_group_evidence(std::string_view text);
std::expected<NumberStore, std::string> parse_number_store(std::string_view text);
core::Json image_group_draft_to_json(const ImageGroupDraft& d);
core::Json number_store_to_json(const NumberStore& s);
core::Json raw_group_output_to_json(const RawGroupOutput& o);

// --- small records of other features ---------------------------------------------------

struct ToolExecutionPublicLink {
    std::string title, url;
    std::optional<std::string> snippet, published_at;
};
struct ToolExecutionLawHit {
    std::string law, article;
    std::optional<std::string> version, regulation_id;
    std::optional<bool> non_current;
    std::optional<std::string> excerpt, effective_date, validity, verdict;
};
struct Attachment {
    std::string id, url;
};
struct ReviewBinding {
    std::string path, file_hash;
};
struct PendingActionRef {
    std::string task_id, action_kind;
};
struct LawOutlineFocus {
    std::string article_number;
    std::string article_suffix;
};

std::expected<ToolExecutionPublicLink, std::string> parse_public_link(std::string_view text);
std::expected<ToolExecutionLawHit, std::string> parse_law_hit(std::string_view text);
std::expected<PendingActionRef, std::string> parse_pending_action(std::string_view text);
std::expected<Attachment, std::string> attachment_from_json(const core::Json& v);
std::expected<ReviewBinding, std::string> review_binding_from_json(const core::Json& v);
// None for a null or absent focus.
std::expected<std::optional<LawOutlineFocus>, std::string> law_outline_focus_from_json(const core::Json* v);

core::Json public_link_to_json(const ToolExecutionPublicLink& l);
core::Json law_hit_to_json(const ToolExecutionLawHit& h);
core::Json review_binding_to_json(const ReviewBinding& b);
core::Json pending_action_to_json(const PendingActionRef& p);

}  // namespace qm::case_domain
