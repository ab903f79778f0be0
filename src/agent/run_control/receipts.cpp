// Receipts of a turn's tool calls, the list handed to citation assembly, and
// the read citations and quotes of document reads.
#include "agent/agent_store/session_projection.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_text.h"
#include "foundation/core/scalars.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "case/materials/visual_annotation.h"
#include "agent/run_control/field_internal.h"
#include "agent/run_control/run_control.h"

namespace qm::run_control {

namespace {

std::string_view outcome_of(const ToolExecutionRecord& r) { return r.success ? "succeeded" : "failed"; }

Json text_or_null(const Json* v) { return v && v->is_string() ? *v : Json(nullptr); }

// The JSON library counts unsigned numbers as integers too, so the two kinds are tested apart. An
// unsigned value above INT64_MAX gives null, and so does a float such as 3.0.
Json i64_or_null(const Json* v) {
    if (!v) return nullptr;
    if (v->is_number_integer() && !v->is_number_unsigned()) return *v;
    if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return *v;
    return nullptr;
}

// Chooses what the result digest covers. For read_case_doc with a citation object, that is the
// listed citation facts, the success flag and the tool name, so a different excerpt alone leaves
// the digest unchanged. Other results are covered whole. Missing citation facts become null, which
// keeps the set of keys fixed.
Json canonical_receipt_value(const ToolExecutionRecord& r) {
    if (r.tool_name == "read_case_doc" && r.result && r.result->is_object()) {
        const Json* citation = member(*r.result, "citation");
        if (!citation || !citation->is_object()) return *r.result;
        Json c = Json::object();
        c["document_link_id"] = text_or_null(member(citation, "document_link_id"));
        c["page_number"] = i64_or_null(member(citation, "page_number"));
        const Json* ordinal = member(citation, "_host_read_ordinal");
        // A negative ordinal becomes null, while zero is kept.
        c["read_ordinal"] = ordinal && (ordinal->is_number_unsigned() ||
                                        (ordinal->is_number_integer() && ordinal->get<int64_t>() >= 0))
                                ? *ordinal
                                : Json(nullptr);
        c["source_view_revision"] = i64_or_null(member(citation, "source_view_revision"));
        c["title"] = text_or_null(member(citation, "title"));
        c["tool_call_id"] = r.tool_call_id ? Json(*r.tool_call_id) : Json(nullptr);
        Json v = Json::object();
        v["citation"] = std::move(c);
        v["success"] = r.success;
        v["tool"] = tool_display_name(r.tool_name);
        return v;
    }
    return r.result ? *r.result : Json(nullptr);
}

// A space is written only when another word follows, and only after some output exists, so both
// ends come out bare: "  a \n b " becomes "a b".
std::u32string join_words(std::u32string_view s) {
    std::u32string out;
    bool pending_space = false;
    for (char32_t c : s) {
        if (core::is_unicode_whitespace(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(U' ');
        pending_space = false;
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string canonical_json(const Json& value) { return core::canonical_json_text(value); }

// The digest depends on the keys chosen in canonical_receipt_value and on the canonical text form;
// a change to either gives new digests for the same results.
std::string canonical_result_digest(const ToolExecutionRecord& record) {
    return core::sha256_hex(canonical_json(canonical_receipt_value(record)));
}

Json host_tool_receipt_to_json(const HostToolReceipt& r) {
    Json j = Json::object();
    j["turn_id"] = r.turn_id;
    j["tool_call_id"] = r.tool_call_id;
    j["tool_name"] = r.tool_name;
    j["outcome"] = r.outcome;
    j["result_sha256"] = r.result_sha256;
    j["display"] = tool_display_to_json(r.display);
    return j;
}

std::vector<HostToolReceipt> build_tool_receipts(const std::vector<ToolExecutionRecord>& records) {
    std::vector<HostToolReceipt> out;
    out.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        // Numbers start at 1 and follow the order of the records, so the first is "turn-1" and, if
        // it has no call id, "tool-call-1". Reordering the records changes these ids.
        const std::string n = std::to_string(i + 1);
        out.push_back(HostToolReceipt{"turn-" + n, r.tool_call_id.value_or("tool-call-" + n), r.tool_name,
                                      std::string(outcome_of(r)), canonical_result_digest(r), build_tool_display(r)});
    }
    return out;
}

std::vector<agent_store::DeltaToolReceipt> to_delta_receipts(const std::vector<HostToolReceipt>& receipts) {
    std::vector<agent_store::DeltaToolReceipt> out;
    out.reserve(receipts.size());
    for (const auto& r : receipts) {
        // The braces fill the fields by position, so this order must follow the declaration of
        // DeltaToolReceipt.
        out.push_back({r.turn_id, r.tool_call_id, r.tool_name, r.outcome, r.result_sha256, r.display});
    }
    return out;
}

Json tool_executions_json(const std::vector<ToolExecutionRecord>& records) {
    Json list = Json::array();
    for (const auto& r : records) {
        Json j = Json::object();
        j["toolName"] = r.tool_name;
        j["outcome"] = outcome_of(r);
        j["display"] = tool_display_to_json(build_tool_display(r));
        list.push_back(std::move(j));
    }
    return list;
}

std::optional<ReadCitation> read_citation_of_tool(const ToolExecutionRecord& record) {
    if (!record.success || !record.result || !record.result->is_object()) return std::nullopt;
    const Json* citation = member(*record.result, "citation");
    if (!citation) return std::nullopt;
    // The tool name goes along because this parser decides whether the call makes a document read;
    // if it yields nothing, there is no citation.
    auto read = parse_document_read(record.tool_name, citation);
    if (!read) return std::nullopt;
    ReadCitation c;
    c.document_link_id = read->document_link_id;
    c.title = read->title;
    c.source_view_revision = read->source_view_revision;
    c.workspace_attachment = read->workspace_attachment;
    c.excerpt = trimmed_text(member(citation, "excerpt"), 4000);
    return c;
}

// Both texts are reduced to single spaces and compared as char32_t, so lengths count characters
// and a cut cannot split a UTF-8 sequence. The search tries quoted passages and sentences of the
// answer, then short windows of it, and last falls back to the start of the source.
std::string pick_citation_quote(std::string_view read_text, std::string_view answer_text) {
    const std::u32string source = join_words(core::to_scalars(materials::recognised_text_of_annotation(read_text)));
    if (source.empty()) return "本轮已读取该材料。";
    auto first_800 = [&] { return core::from_scalars(std::u32string_view(source).substr(0, 800)); };
    // Candidates need at least 8 characters and windows have 16, so nothing could match in a
    // source this short.
    if (source.size() <= 7) return first_800();

    const std::u32string answer = join_words(core::to_scalars(answer_text));
    std::vector<std::u32string> candidates;
    const std::pair<char32_t, char32_t> marks[] = {{U'「', U'」'}, {U'『', U'』'}, {U'“', U'”'}, {U'"', U'"'}};
    for (auto [open, close] : marks) {
        size_t pos = 0;
        while (true) {
            size_t o = answer.find(open, pos);
            if (o == std::u32string::npos) break;
            size_t c = answer.find(close, o + 1);
            if (c == std::u32string::npos) break;
            std::u32string passage(core::trim(std::u32string_view(answer).substr(o + 1, c - o - 1)));
            if (passage.size() > 7) candidates.push_back(std::move(passage));
            // The search resumes after the closing mark. For the straight quote, whose two marks
            // are the same, the closing one would otherwise open the next passage.
            pos = c + 1;
        }
    }
    {
        size_t start = 0;
        // The loop runs one step past the last character so that a final sentence without an end
        // mark is still taken.
        for (size_t i = 0; i <= answer.size(); ++i) {
            const bool end = i == answer.size();
            if (end || answer[i] == U'！' || answer[i] == U'；' || answer[i] == U'？' || answer[i] == U'。' ||
                answer[i] == U'\n') {
                std::u32string piece(core::trim(std::u32string_view(answer).substr(start, i - start)));
                if (piece.size() > 7) candidates.push_back(std::move(piece));
                start = i + 1;
            }
        }
    }

    size_t match_pos = std::u32string::npos, match_len = 0;
    for (const auto& c : candidates) {
        std::u32string needle = c.substr(0, 80);
        size_t at = source.find(needle);
        // The longest needle found in the source wins. On a tie the earlier candidate stays, so a
        // quoted passage beats a sentence of equal length. Needles stop at 80 characters, so
        // longer candidates gain nothing.
        if (at != std::u32string::npos && needle.size() > match_len) {
            match_pos = at;
            match_len = needle.size();
        }
    }
    if (match_pos == std::u32string::npos && answer.size() >= 16) {
        // Windows start at 0, 4, 8 and so on, and the first hit ends the search. An answer of 20
        // characters is tried at 0 and 4. A passage of 19 characters shared with the source holds
        // at least one whole window, while one of 16 to 18 may be missed.
        for (size_t start = 0; start + 16 <= answer.size(); start += 4) {
            size_t at = source.find(std::u32string_view(answer).substr(start, 16));
            if (at != std::u32string::npos) {
                match_pos = at;
                match_len = 16;
                break;
            }
        }
    }
    if (match_pos != std::u32string::npos) {
        // The position is unsigned, so the test keeps the subtraction from wrapping near the
        // start. A match of 80 at position 100 in a source of 1000 gives 76 to 340, the longest
        // cut possible at 264 characters.
        const size_t from = match_pos >= 24 ? match_pos - 24 : 0;
        const size_t to = std::min(match_pos + match_len + 160, source.size());
        std::u32string cut(core::trim(std::u32string_view(source).substr(from, to - from)));
        if (!cut.empty()) return core::from_scalars(cut);
    }
    return first_800();
}

std::optional<LawReference> parse_law_reference(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    const std::string* law = json_text(member(value, "law"));
    const std::string* article = json_text(member(value, "article"));
    if (!law || !article) return std::nullopt;
    LawReference r;
    r.law = *law;
    r.article = *article;
    if (const std::string* v = json_text(member(value, "version"))) r.version = *v;
    // The presence of the regulation_id key decides, not its value: if it is there but holds no
    // text, fgid is not consulted and the id stays unset.
    const Json* reg = value.contains("regulation_id") ? member(value, "regulation_id") : member(value, "fgid");
    if (const std::string* v = json_text(reg)) r.regulation_id = *v;
    r.non_current = is_true(member(value, "non_current"));
    return r;
}

}  // namespace qm::run_control
