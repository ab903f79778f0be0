// The diligence report's built-in template (a tree of parts, chapters,
// sections and items with their guidance) and the outline of a project's
// report over it: which sections have a fact draft and a legal evaluation.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/json.h"

namespace qm::db {
class V5Database;
}

namespace qm::diligence_agent {

struct ReportGuidance {
    std::vector<std::string> basis, review, writing;
};
struct ReportNode {
    std::string key, level, number, title;
    ReportGuidance guidance;
    std::vector<std::string> boilerplate;
    std::vector<std::vector<std::vector<std::string>>> tables;  // rows of cells, header first
    std::vector<ReportNode> children;
};
struct ReportTemplate {
    std::string template_key;
    std::int64_t template_version = 0;
    std::string title, note;
    bool legal_basis_verified = false;
    std::string legal_basis_note;
    std::vector<std::string> cover;
    std::vector<ReportNode> parts;
};

// Parses and checks a template text: nothing when it does not parse, has a
// key its record does not know, a blank key, level, title or line, a table
// without rows, or a key used twice.
std::optional<ReportTemplate> parse_report_template(std::string_view text);
// The template compiled into the program.
std::optional<ReportTemplate> builtin_report_template();

// A section takes drafts when it is a "section" or carries guidance.
bool report_node_is_writable(const ReportNode& node);
// The trimmed number followed by the title.
std::string report_node_heading(const ReportNode& node);
const ReportNode* find_report_node(const ReportTemplate& tpl, std::string_view key);
// The writable nodes in document order (each node before its children).
std::vector<const ReportNode*> writable_report_nodes(const ReportTemplate& tpl);

// A writable node's title and heading, or the text the caller shows.
std::expected<std::pair<std::string, std::string>, std::string> load_diligence_report_template(std::string_view key);
// "{title} · 事实稿" or "{title} · 法律评价".
std::expected<std::string, std::string> section_draft_title(std::string_view key, std::string_view kind);
// Citations of the practice guideline whose article numbers are not verified
// become "（依据待核验）".
std::vector<std::string> mask_unverified_legal_basis(const std::vector<std::string>& lines);

// ---- one section for the agent

// The field names of each table of the node: the labels of a label/value
// table with empty values, else the header row.
std::vector<std::vector<std::string>> node_table_fields(const ReportNode& node);
// At most five keys near the requested one, for the unknown-key message;
// only nodes `admit` lets through (all without it); with none near, the
// first five such nodes.
std::vector<std::string> similar_section_keys(const ReportTemplate& tpl, std::string_view key,
                                              const std::function<bool(const ReportNode&)>& admit = {});
// "未知章节 key「…」。相近 key：…。请用目录返回的 key 重试。" (or the catalog hint).
std::string unknown_section_key_message(const ReportTemplate& tpl, std::string_view key);
// Without a key the catalog of every node (bounded to 24,000 bytes, cut
// from the end and marked `truncated`); with a key that node's review and
// writing lines (masked while the legal basis is unverified) and its table
// fields. Failures: the unknown-key message, "invalid_template" or
// "section_template_serialize_failed".
std::expected<core::Json, std::string> read_section_template_json(std::optional<std::string_view> key);

// ---- the outline

struct SectionDraftRow {
    std::string node_key, kind, document_id;
    std::int64_t document_revision = 0;
    std::string title, updated_at;
    std::optional<std::string> angle_text, angle_given_at;
};
using SectionDraftIndex = std::map<std::pair<std::string, std::string>, SectionDraftRow>;

struct ReportCounts {
    std::uint64_t sections = 0, facts_written = 0, evaluations_written = 0, facts_missing = 0, evaluations_missing = 0;
};
ReportCounts count_report_sections(const ReportTemplate& tpl, const SectionDraftIndex& drafts);

// The failure codes of the report commands ("diligence_report_" + code).
enum class ReportError { invalid_input, not_found, stale_revision, persistence_failed };
std::string report_error_text(ReportError e);

std::expected<SectionDraftIndex, ReportError> load_section_drafts(const db::V5Database& database,
                                                                  std::string_view data_space_id,
                                                                  std::string_view project_id);
// The whole outline as the front end shows it.
std::expected<core::Json, ReportError> build_report_outline(db::V5Database& database, std::string_view data_space_id,
                                                            std::string_view project_id);

// ---- the assembled report text

// The document body of the assembled report: a header with the assembly
// time and the template, then every node in template order with its fact
// draft (or the marker of a section nobody wrote), its legal evaluation,
// boilerplate and table skeletons. `bodies` maps a draft's document id to
// its current text; a draft whose document is not there counts as unwritten.
using DraftBodies = std::map<std::string, std::string>;
std::string render_report_markdown(const ReportTemplate& tpl, std::string_view target_name,
                                   std::string_view assembled_at, const SectionDraftIndex& drafts,
                                   const DraftBodies& bodies);
// Appends one node at heading depth `depth` (parts are 2), then its children.
void render_report_node(std::string& out, const ReportNode& node, int depth, const SectionDraftIndex& drafts,
                        const DraftBodies& bodies);
// The headings of the writable nodes without a fact draft, in document order.
std::vector<std::string> missing_fact_headings(const ReportTemplate& tpl, const SectionDraftIndex& drafts);
// "|" escaped with a backslash, line feeds as spaces.
std::string escape_table_cell(std::string_view text);
// An RFC 3339 time in local time as "%Y-%m-%d %H:%M"; any other text as given.
std::string format_assembled_at(std::string_view text);

}  // namespace qm::diligence_agent
