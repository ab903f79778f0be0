/*
 * Converts between the JSON of the agent-facing reads and the records and texts handed to the
 * front end or back to an agent. Both picker lists take the same path: parse without exceptions,
 * skip elements that have no usable id, fill a record, then write it with a fixed member order.
 * The remaining functions work on single tool calls, recognising invalid document ids, rewording
 * failures and removing the case id from arguments. All are free functions without shared state.
 */
#include "case/case_reads/pickers.h"

#include <nlohmann/json.hpp>

#include "case/case_reads/read_scope.h"
#include "foundation/core/json_member.h"
#include "foundation/core/trim.h"

namespace qm::case_reads {

using nlohmann::json;

std::vector<LinkableCase> to_linkable_cases(std::string_view case_list_json) {
    std::vector<LinkableCase> out;
    // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
    // fails the object test below just as an array would.
    const json answer = json::parse(case_list_json.begin(), case_list_json.end(), nullptr, false);
    if (!answer.is_object()) return out;
    auto cases = answer.find("cases");
    if (cases == answer.end() || !cases->is_array()) return out;
    for (const json& el : *cases) {
        if (!el.is_object()) continue;
        // An id that is missing or blank after trimming drops the entry, since nothing could be
        // linked by it. Other fields only become empty, or for the title a default.
        auto id = core::json_trimmed_text_member(el, "case_id", core::is_ascii_whitespace_or_ideographic_space);
        if (!id) continue;
        LinkableCase c;
        c.case_id = *id;
        c.title = core::json_trimmed_text_member(el, "title", core::is_ascii_whitespace_or_ideographic_space)
                      .value_or("（未命名案件）");
        c.case_number =
            core::json_trimmed_text_member(el, "case_number", core::is_ascii_whitespace_or_ideographic_space);
        c.court = core::json_trimmed_text_member(el, "court", core::is_ascii_whitespace_or_ideographic_space);
        c.status = core::json_trimmed_text_member(el, "case_status", core::is_ascii_whitespace_or_ideographic_space);
        c.party_summary =
            core::json_trimmed_text_member(el, "party_summary", core::is_ascii_whitespace_or_ideographic_space);
        const std::string eligibility =
            core::json_trimmed_text_member(el, "eligibility", core::is_ascii_whitespace_or_ideographic_space)
                .value_or("");
        // A prefix test, so "ended" and "ended_closed" both count, while "unknown", "active" and a
        // missing value leave the case open.
        c.ended = eligibility.size() >= 5 && eligibility.starts_with("ended");
        out.push_back(std::move(c));
    }
    return out;
}

namespace {

using ordered = nlohmann::ordered_json;

// An optional text as a JSON string or null.
ordered o(const std::optional<std::string>& v) { return v ? ordered(*v) : ordered(nullptr); }

}  // namespace

// Uses the ordered JSON type because the plain one sorts members by name, which would put
// "caseNumber" before "title".
std::string linkable_cases_json(const std::vector<LinkableCase>& cases) {
    // Members in the record's order.
    ordered out = ordered::array();
    for (const auto& c : cases)
        out.push_back(ordered{{"caseId", c.case_id},
                              {"title", c.title},
                              {"caseNumber", o(c.case_number)},
                              {"court", o(c.court)},
                              {"status", o(c.status)},
                              {"partySummary", o(c.party_summary)},
                              {"ended", c.ended}});
    // Compact output with non-ASCII text kept as it is. Invalid UTF-8 becomes the replacement
    // character; the default handler would throw.
    return out.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

// Stricter than the case list about the outer shape: a wrong shape gives nothing, so the caller
// can tell an unreadable answer from an empty list.
std::optional<std::vector<ProjectCaseMaterial>> to_project_case_materials(std::string_view list_output) {
    const json list = json::parse(list_output.begin(), list_output.end(), nullptr, false);
    if (!list.is_array()) return std::nullopt;
    // Takes strings as they stand, without trimming, because a document id has to go back to the
    // tools exactly as listed. A number or null counts as absent.
    auto text = [](const json& el, const char* key) -> std::optional<std::string> {
        auto it = el.find(key);
        if (it == el.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    std::vector<ProjectCaseMaterial> out;
    for (const json& el : list) {
        if (!el.is_object()) continue;
        auto doc_id = text(el, "doc_id");
        if (!doc_id) continue;
        ProjectCaseMaterial m;
        m.doc_id = std::move(*doc_id);
        m.display_name = text(el, "display_name");
        m.relative_path = text(el, "relative_path");
        m.organized_category = text(el, "organized_category");
        m.importance = text(el, "importance");
        m.party_side = text(el, "party_side");
        m.evidence_attitude = text(el, "evidence_attitude");
        m.submission_stage = text(el, "submission_stage");
        m.quality_state = text(el, "quality_state");
        auto excluded = el.find("excluded");
        // The type is tested before the value is read, since get<bool> throws on other types. A
        // text such as "yes" therefore means not excluded.
        m.excluded = excluded != el.end() && excluded->is_boolean() && excluded->get<bool>();
        out.push_back(std::move(m));
    }
    return out;
}

std::string project_case_materials_json(const std::vector<ProjectCaseMaterial>& materials) {
    ordered out = ordered::array();
    for (const auto& m : materials)
        out.push_back(ordered{{"docId", m.doc_id},
                              {"displayName", o(m.display_name)},
                              {"relativePath", o(m.relative_path)},
                              {"organizedCategory", o(m.organized_category)},
                              {"importance", o(m.importance)},
                              {"partySide", o(m.party_side)},
                              {"evidenceAttitude", o(m.evidence_attitude)},
                              {"submissionStage", o(m.submission_stage)},
                              {"qualityState", o(m.quality_state)},
                              {"excluded", m.excluded}});
    return out.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

bool output_flags_doc_id_invalid(std::string_view output) {
    const json v = json::parse(output.begin(), output.end(), nullptr, false);
    if (!v.is_object()) return false;
    // Either key is enough. A first key that is false or not a boolean does not end the search, so
    // {"document_id_invalid":false,"doc_id_invalid":true} is still flagged.
    for (const char* key : {"document_id_invalid", "doc_id_invalid"}) {
        auto it = v.find(key);
        if (it != v.end() && it->is_boolean() && it->get<bool>()) return true;
    }
    return false;
}

// Goes by the wording, as the text is all there is to tell which argument was wrong. A change to
// the tools' messages can therefore change the result.
bool is_doc_id_argument_error(bool is_argument_error, std::string_view text) {
    if (!is_argument_error) return false;
    return text.find("doc_id") != std::string_view::npos || text.find("文档") != std::string_view::npos ||
           text.find("材料") != std::string_view::npos;
}

std::string shape_tool_failure(std::string_view text, bool doc_id_argument_error) {
    std::string message(text);
    if (doc_id_argument_error) message += "。请用 list_case_docs 获取文档 id。";
    constexpr std::string_view from = "find_in_document", to = "find_in_case_doc";
    // The search goes on behind the inserted name, so every occurrence is replaced and no replaced
    // text is scanned again.
    for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size()))
        message.replace(at, from.size(), to);
    return message;
}

std::string strip_case_id_argument(std::string_view arguments_json) {
    json v = json::parse(arguments_json.begin(), arguments_json.end(), nullptr, false);
    // Text that cannot be parsed goes on byte for byte, leaving it to the receiver to report the
    // bad arguments.
    if (v.is_discarded()) return std::string(arguments_json);
    // Erasing by key throws on anything but an object, hence the test. Only the top level is
    // touched; a nested "case_id" stays.
    if (v.is_object()) v.erase("case_id");
    // Parsed JSON is written anew, so spacing is lost and object members come out sorted by name,
    // with their values unchanged.
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qm::case_reads
