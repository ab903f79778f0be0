/*
 * Parses a built-in JSON report template into a tree of nodes and combines it with the drafts and
 * the assembled report kept in the database. One half works on the tree alone: finding nodes by
 * key, choosing those that can hold a draft, and presenting guidance or a catalogue. The other
 * half loads drafts into an index by node key and kind, then walks the tree to build the outline
 * and its counts. The template is parsed afresh on each request and handed over by value, so node
 * pointers are valid only while the caller holds that template. Parsing is strict, and one bad
 * field rejects the whole template.
 */
#include "desks/diligence_agent/report.h"
#include "desks/diligence_agent/report_assembly.h"

#include <algorithm>
#include <functional>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "workspace/diligence_projects/diligence_projects.h"

namespace qm::diligence_agent {

namespace {

using core::Json;

// The included text forms the whole initialiser, so it must consist of string literals and nothing
// else; the semicolon follows it here.
constexpr std::string_view kTemplateText =
#include "desks/diligence_agent/report_template_text.inc"
    ;

bool blank(const std::string& s) { return core::is_blank(s); }

// Refuses unknown members, so a misspelt optional name such as "guidence" makes the template
// invalid instead of being dropped silently. It is also false for anything but an object, which
// lets callers use find() afterwards without a check of their own.
bool only_keys(const Json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object()) return false;
    for (const auto& [key, value] : object.items())
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) return false;
    return true;
}

// With `required` false an absent member passes and leaves `into` unchanged, but a member of the
// wrong type fails either way. Blank strings are accepted; callers that need text check for it
// themselves.
bool text_of(const Json& object, const char* key, std::string& into, bool required = true) {
    const Json* member = core::json_member(object, key);
    if (member == nullptr) return !required;
    if (!member->is_string()) return false;
    into = member->get<std::string>();
    return true;
}

// A list of lines, none blank; absent gives none.
bool lines_of(const Json& object, const char* key, std::vector<std::string>& into) {
    auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_array()) return false;
    for (const auto& line : *it) {
        // Lines read before a bad one stay in `into`. That does no harm, as a false result makes
        // the caller drop the template being built.
        if (!line.is_string() || blank(line.get<std::string>())) return false;
        into.push_back(line.get<std::string>());
    }
    return true;
}

// Fills `node` and, by recursion, its subtree. `keys` is shared by the whole template, so a key
// repeated under a different part is refused too. That uniqueness matters because nodes are looked
// up, and drafts matched, by key alone.
bool parse_node(const Json& j, ReportNode& node, std::set<std::string>& keys) {
    if (!only_keys(j, {"key", "level", "number", "title", "guidance", "boilerplate", "tables", "children"})) return false;
    if (!text_of(j, "key", node.key) || !text_of(j, "level", node.level) || !text_of(j, "number", node.number) ||
        !text_of(j, "title", node.title))
        return false;
    // The number may be blank, though it must be present; key, level and title need text. insert()
    // reports false in `second` when the key was seen before.
    if (blank(node.key) || blank(node.level) || blank(node.title) || !keys.insert(node.key).second) return false;
    // Without guidance the three lists stay empty, which can make the node one that takes no
    // draft; see report_node_is_writable.
    if (auto g = j.find("guidance"); g != j.end()) {
        if (!only_keys(*g, {"basis", "review", "writing"})) return false;
        if (!lines_of(*g, "basis", node.guidance.basis) || !lines_of(*g, "review", node.guidance.review) ||
            !lines_of(*g, "writing", node.guidance.writing))
            return false;
    }
    if (!lines_of(j, "boilerplate", node.boilerplate)) return false;
    if (auto t = j.find("tables"); t != j.end()) {
        if (!t->is_array()) return false;
        for (const auto& table : *t) {
            if (!only_keys(table, {"rows"})) return false;
            auto rows = table.find("rows");
            // A table needs at least one row, but cells may be blank. node_table_fields relies on
            // blank cells to recognise a form that is to be filled in.
            if (rows == table.end() || !rows->is_array() || rows->empty()) return false;
            // `out` and `cells` refer to elements inside vectors. They stay valid because the
            // vector holding each one is not extended until its next element begins.
            auto& out = node.tables.emplace_back();
            for (const auto& row : *rows) {
                if (!row.is_array()) return false;
                auto& cells = out.emplace_back();
                for (const auto& cell : row) {
                    if (!cell.is_string()) return false;
                    cells.push_back(cell.get<std::string>());
                }
            }
        }
    }
    if (auto c = j.find("children"); c != j.end()) {
        if (!c->is_array()) return false;
        // The child is created in place and filled through the reference. The recursion extends
        // only the child's own list, so that reference is not invalidated.
        for (const auto& child : *c)
            if (!parse_node(child, node.children.emplace_back(), keys)) return false;
    }
    return true;
}

// Depth-first search that returns the first match, or null. The pointer leads into `nodes`, so it
// must not be used after that vector is changed or destroyed.
const ReportNode* find_in(const std::vector<ReportNode>& nodes, std::string_view key) {
    for (const auto& n : nodes) {
        if (n.key == key) return &n;
        if (const auto* found = find_in(n.children, key)) return found;
    }
    return nullptr;
}

}  // namespace

std::optional<ReportTemplate> parse_report_template(std::string_view text) {
    // With false as the last argument, malformed text gives a discarded value instead of throwing,
    // and the check below turns it into nullopt.
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() ||
        !only_keys(j, {"template_key", "template_version", "title", "note", "source", "cover", "parts"}))
        return std::nullopt;
    ReportTemplate t;
    if (!text_of(j, "template_key", t.template_key) || !text_of(j, "title", t.title) || !text_of(j, "note", t.note))
        return std::nullopt;
    auto version = j.find("template_version");
    // Only a JSON integer passes: 2 is accepted here, while 2.0 and "2" are not. Zero and negative
    // versions are refused further down.
    if (version == j.end() || !version->is_number_integer()) return std::nullopt;
    t.template_version = version->get<std::int64_t>();
    auto source = j.find("source");
    if (source == j.end() || !only_keys(*source, {"origin", "received_at", "original_file", "author_note",
                                                  "legal_basis_verified", "legal_basis_note"}))
        return std::nullopt;
    // These four source fields must be present as strings, but their contents are not kept.
    std::string ignored;
    for (const char* key : {"origin", "received_at", "original_file", "author_note"})
        if (!text_of(*source, key, ignored)) return std::nullopt;
    if (!text_of(*source, "legal_basis_note", t.legal_basis_note)) return std::nullopt;
    auto verified = source->find("legal_basis_verified");
    if (verified == source->end() || !verified->is_boolean()) return std::nullopt;
    t.legal_basis_verified = verified->get<bool>();
    auto cover = j.find("cover");
    if (cover == j.end() || !cover->is_array()) return std::nullopt;
    // Cover lines may be blank, unlike guidance lines, so lines_of is not used for them.
    for (const auto& line : *cover) {
        if (!line.is_string()) return std::nullopt;
        t.cover.push_back(line.get<std::string>());
    }
    auto parts = j.find("parts");
    if (parts == j.end() || !parts->is_array() || parts->empty()) return std::nullopt;
    if (blank(t.template_key) || blank(t.title) || t.template_version <= 0) return std::nullopt;
    // One set serves all parts, which makes keys unique across the template and not just within a
    // part.
    std::set<std::string> keys;
    for (const auto& part : *parts)
        if (!parse_node(part, t.parts.emplace_back(), keys)) return std::nullopt;
    return t;
}

// Parses the text on every call. Keep the returned object alive for as long as a pointer to one of
// its nodes is in use.
std::optional<ReportTemplate> builtin_report_template() { return parse_report_template(kTemplateText); }

// A node of level "section" can take drafts even without guidance, and a node of another level can
// if it has a line of guidance. Tables or boilerplate alone do not make it writable.
bool report_node_is_writable(const ReportNode& node) {
    return node.level == "section" || !node.guidance.basis.empty() || !node.guidance.review.empty() ||
           !node.guidance.writing.empty();
}

// No separator is added between number and title: " 3.1 " and "Capital" give "3.1Capital".
std::string report_node_heading(const ReportNode& node) {
    return std::string(core::trim_unicode_whitespace(node.number)) + node.title;
}

const ReportNode* find_report_node(const ReportTemplate& tpl, std::string_view key) { return find_in(tpl.parts, key); }

std::vector<const ReportNode*> writable_report_nodes(const ReportTemplate& tpl) {
    // Walks the tree with a stack and yields nodes in document order. Pushing in reverse makes the
    // first child come off first: for parts A (children A1, A2) and B, the visits are A, A1, A2,
    // B. The pointers lead into `tpl`.
    std::vector<const ReportNode*> out, stack;
    for (auto part = tpl.parts.rbegin(); part != tpl.parts.rend(); ++part) stack.push_back(&*part);
    while (!stack.empty()) {
        const ReportNode* node = stack.back();
        stack.pop_back();
        // Children are pushed whether or not their parent is writable, so sections beneath a plain
        // heading are still found.
        for (auto child = node->children.rbegin(); child != node->children.rend(); ++child) stack.push_back(&*child);
        if (report_node_is_writable(*node)) out.push_back(node);
    }
    return out;
}

// Returns the title and the numbered heading as copies, because the template parsed here ends with
// the call. An unknown key and a key whose node takes no draft give different messages.
std::expected<std::pair<std::string, std::string>, std::string> load_diligence_report_template(std::string_view key) {
    auto tpl = builtin_report_template();
    if (!tpl) {
        base::append_diagnostic_log_line("[diligence-report] load template failed: InvalidTemplate");
        return std::unexpected(std::string("报告模板读取失败"));
    }
    const ReportNode* node = find_report_node(*tpl, key);
    if (!node) return std::unexpected("未知章节 key「" + std::string(key) + "」");
    if (!report_node_is_writable(*node)) return std::unexpected("章节「" + std::string(key) + "」不是可写底稿的节");
    return std::pair(node->title, report_node_heading(*node));
}

std::expected<std::string, std::string> section_draft_title(std::string_view key, std::string_view kind) {
    // The key is checked before the kind, so when both are wrong the error is about the key.
    auto node = load_diligence_report_template(key);
    if (!node) return std::unexpected(node.error());
    std::string_view label;
    if (kind == "fact") label = "事实稿";
    else if (kind == "evaluation") label = "法律评价";
    else return std::unexpected(std::string("稿件类型必须是 fact 或 evaluation"));
    // Uses the title without its number: title "X" with kind "fact" gives "X · 事实稿".
    return node->first + " · " + std::string(label);
}

// Works on each line in two passes. First, a bracketed stretch mentioning 操作指引 is replaced whole,
// so "甲（见操作指引）乙" becomes "甲（依据待核验）乙". Then the listed article numbers are replaced wherever they
// still occur, inside brackets or outside.
std::vector<std::string> mask_unverified_legal_basis(const std::vector<std::string>& lines) {
    static constexpr std::string_view kMask = "（依据待核验）";
    static constexpr std::string_view kOpen = "（", kClose = "）";
    // The order matters: a longer form must come before any form it begins with. If 第九十 came
    // before 第九十一, the latter would leave a stray 一 behind the mask, and the forms ending in 条
    // would leave that character.
    static constexpr std::string_view kArticles[] = {"第十三条", "第十六条", "第八十八条", "第八十九条",
                                                     "第九十一条", "第九十条", "第十三",   "第十六",
                                                     "第八十八",   "第八十九",   "第九十一", "第九十"};
    std::vector<std::string> out;
    for (const auto& line : lines) {
        std::string masked;
        size_t pos = 0;
        while (true) {
            // Offsets count bytes, and a full-width bracket takes several, hence the steps by
            // size() and not by one. An opening bracket without a closing one after it ends the
            // search, and the rest of the line is copied unchanged.
            const size_t open = line.find(kOpen, pos);
            const size_t close = open == std::string::npos ? std::string::npos : line.find(kClose, open + kOpen.size());
            if (close == std::string::npos) {
                masked += line.substr(pos);
                break;
            }
            masked += line.substr(pos, open - pos);
            const std::string stretch = line.substr(open, close + kClose.size() - open);
            masked += stretch.find("操作指引") != std::string::npos ? std::string(kMask) : stretch;
            pos = close + kClose.size();
        }
        // The mask itself holds none of the article texts, so the passes
        // never undo one another.
        for (std::string_view article : kArticles) masked = core::replace_every(masked, article, kMask);
        out.push_back(std::move(masked));
    }
    return out;
}

// ---------------------------------------------------------------- one section

std::vector<std::vector<std::string>> node_table_fields(const ReportNode& node) {
    // One entry is produced per table, even for a table without rows, so positions here match
    // those in `node.tables`.
    std::vector<std::vector<std::string>> out;
    for (const auto& rows : node.tables) {
        auto& fields = out.emplace_back();
        if (rows.empty()) continue;
        // Two layouts are told apart. If every row has two cells and some second cell is blank,
        // the first column holds the labels: [["Name",""],["Date","x"]] gives Name and Date.
        // Otherwise the first row is taken as the header: [["No","Item"],["1","a"]] gives No and
        // Item.
        const bool pairs = std::all_of(rows.begin(), rows.end(), [](const auto& row) { return row.size() == 2; });
        // `pairs` is tested first, so row[1] is read only when every row is known to have two
        // cells.
        const bool some_empty =
            pairs && std::any_of(rows.begin(), rows.end(), [](const auto& row) { return core::is_blank(row[1]); });
        if (some_empty) {
            for (const auto& row : rows)
                if (!core::is_blank(row[0])) fields.emplace_back(core::trim_unicode_whitespace(row[0]));
        } else {
            // Header cells are taken as they stand, neither trimmed nor filtered, unlike the
            // labels above.
            fields = rows.front();
        }
    }
    return out;
}

namespace {

// Calls `fn` on a node before its children, in document order, and includes nodes that take no
// draft.
void each_node(const std::vector<ReportNode>& nodes, const std::function<void(const ReportNode&)>& fn) {
    for (const auto& n : nodes) {
        fn(n);
        each_node(n.children, fn);
    }
}

}  // namespace

std::vector<std::string> similar_section_keys(const ReportTemplate& tpl, std::string_view key,
                                              const std::function<bool(const ReportNode&)>& admit) {
    struct Scored {
        int score;
        std::string key;
    };
    // Returns at most five keys. Admitted nodes are scored by common prefix and containment, then
    // ranked; if nothing scores, the first five admitted keys in document order serve as a
    // fallback. An empty `admit` lets all nodes in.
    std::vector<Scored> scored;
    std::vector<std::string> first;
    each_node(tpl.parts, [&](const ReportNode& n) {
        if (admit && !admit(n)) return;
        if (first.size() < 5) first.push_back(n.key);
        int score = 0;
        const std::string_view k = n.key;
        size_t a = 0, b = 0;
        // Gives four points for each leading character the two keys share, comparing whole UTF-8
        // characters so that a shared first byte does not count. A decoded length of zero ends the
        // loop, which otherwise would not advance.
        while (a < key.size() && b < k.size()) {
            const auto x = core::decode_utf8_at(key, a), y = core::decode_utf8_at(k, b);
            if (x.length == 0 || x.length != y.length || key.substr(a, x.length) != k.substr(b, y.length)) break;
            score += 4;
            a += x.length;
            b += y.length;
        }
        // Containment adds to the prefix points. Searching "ab" against key "abc" gives 8 for the
        // prefix and 12 here, 20 in all, plus 6 if the title contains "ab" too. An empty search
        // text is contained in everything, so callers should handle it first.
        if (k.find(key) != std::string_view::npos) score += 12;
        if (key.find(k) != std::string_view::npos) score += 8;
        if (n.title.find(key) != std::string::npos) score += 6;
        if (score > 0) scored.push_back({score, n.key});
    });
    // Highest score first. Equal scores are ordered by key, so the suggestions do not depend on
    // the order of the tree.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& x, const Scored& y) {
        return x.score != y.score ? x.score > y.score : x.key < y.key;
    });
    std::vector<std::string> out;
    for (const auto& s : scored) {
        if (out.size() == 5) break;
        if (std::find(out.begin(), out.end(), s.key) == out.end()) out.push_back(s.key);
    }
    return scored.empty() ? first : out;
}

std::string unknown_section_key_message(const ReportTemplate& tpl, std::string_view key) {
    const auto near = similar_section_keys(tpl, key);
    // Without a filter the fallback keys fill the list, so it is empty only for a template that
    // has no nodes.
    if (near.empty())
        return "未知章节 key「" + std::string(key) + "」。请先不传 node_key 读取模板目录，再用返回的 key 重试。";
    std::string joined;
    for (const auto& k : near) joined += (joined.empty() ? "" : "、") + k;
    return "未知章节 key「" + std::string(key) + "」。相近 key：" + joined + "。请用目录返回的 key 重试。";
}

std::expected<core::Json, std::string> read_section_template_json(std::optional<std::string_view> key) {
    auto tpl = builtin_report_template();
    if (!tpl) return std::unexpected(std::string("invalid_template"));
    // An absent or blank key asks for the catalogue; anything else asks for one node. The key is
    // trimmed first, so " k " finds "k".
    if (key && !core::is_blank(*key)) {
        const std::string wanted(core::trim_unicode_whitespace(*key));
        const ReportNode* node = find_report_node(*tpl, wanted);
        if (!node) return std::unexpected(unknown_section_key_message(*tpl, wanted));
        Json view = {{"key", node->key}, {"level", node->level}, {"number", node->number}, {"title", node->title}};
        // As long as the template marks its legal basis as unverified, review and writing lines go
        // out masked, and the basis lines below are left out altogether.
        const auto shown = [&](const std::vector<std::string>& lines) {
            return tpl->legal_basis_verified ? lines : mask_unverified_legal_basis(lines);
        };
        // Empty lists are omitted from the view, so a reader must treat these members as optional.
        if (!node->guidance.review.empty()) view["review"] = shown(node->guidance.review);
        if (!node->guidance.writing.empty()) view["writing"] = shown(node->guidance.writing);
        if (!node->tables.empty()) view["table_fields"] = node_table_fields(*node);
        if (tpl->legal_basis_verified && !node->guidance.basis.empty()) view["basis"] = node->guidance.basis;
        return view;
    }
    Json sections = Json::array();
    // The catalogue is flat and lists all nodes, including those that cannot hold a draft; `level`
    // is what remains of the tree's structure.
    each_node(tpl->parts, [&](const ReportNode& n) {
        sections.push_back(Json{{"key", n.key}, {"level", n.level}, {"number", n.number}, {"title", n.title}});
    });
    Json catalog = {{"template_key", tpl->template_key},
                    {"template_version", tpl->template_version},
                    {"title", tpl->title},
                    {"legal_basis_verified", tpl->legal_basis_verified},
                    {"truncated", false},
                    {"sections", std::move(sections)}};
    // Holds the indented dump to 24,000 bytes, not characters, by dropping sections from the end
    // and measuring again. What remains is the beginning of the catalogue, and `truncated` tells
    // the reader that the rest was cut.
    while (catalog.dump(2).size() > 24'000) {
        // Reached when the fixed fields alone exceed the limit. Without this exit there would be
        // nothing left to erase.
        if (catalog["sections"].empty()) return std::unexpected(std::string("section_template_serialize_failed"));
        catalog["sections"].erase(catalog["sections"].size() - 1);
        catalog["truncated"] = true;
    }
    return catalog;
}

// ---------------------------------------------------------------- the outline

ReportCounts count_report_sections(const ReportTemplate& tpl, const SectionDraftIndex& drafts) {
    ReportCounts c;
    // Counts go by the template's writable nodes, so a draft whose key is not among them is left
    // out. Written and missing add up to `sections` for both kinds: three nodes with one fact
    // draft give 1 and 2 for facts, 0 and 3 for evaluations.
    for (const ReportNode* node : writable_report_nodes(tpl)) {
        ++c.sections;
        if (drafts.contains({node->key, "fact"})) ++c.facts_written;
        else ++c.facts_missing;
        if (drafts.contains({node->key, "evaluation"})) ++c.evaluations_written;
        else ++c.evaluations_missing;
    }
    return c;
}

std::string report_error_text(ReportError e) {
    switch (e) {
        case ReportError::invalid_input: return "diligence_report_invalid_input";
        case ReportError::not_found: return "diligence_report_not_found";
        case ReportError::stale_revision: return "diligence_report_stale_revision";
        case ReportError::persistence_failed: return "diligence_report_persistence_failed";
    }
    // Reached only by a value outside the cases above, which is then reported as a persistence
    // failure.
    return "diligence_report_persistence_failed";
}

std::expected<SectionDraftIndex, ReportError> load_section_drafts(const db::V5Database& database,
                                                                  std::string_view data_space_id,
                                                                  std::string_view project_id) {
    // The database's text goes to the log, while the caller gets only the general error code.
    const auto fail = [](const db::DbError& e) {
        base::append_diagnostic_log_line("[diligence-report] load_section_drafts failed: " + e.text());
        return std::unexpected(ReportError::persistence_failed);
    };
    auto conn = database.acquire();
    if (!conn) return fail(conn.error());
    // The join leaves out a draft whose document is archived or has no row in the same data space,
    // so such a section counts as not written.
    auto st = (*conn)->query(
        "SELECT draft.node_key, draft.kind, draft.document_id, draft.document_revision, draft.title, draft.updated_at, "
        "draft.angle_text, draft.angle_given_at FROM diligence_section_draft draft JOIN workbench_documents document "
        "ON document.id = draft.document_id AND document.data_space_id = draft.data_space_id WHERE "
        "draft.data_space_id = ? AND draft.case_id = ? AND document.archived_at IS NULL",
        data_space_id, project_id);
    if (!st) return fail(st.error());
    SectionDraftIndex index;
    while (true) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        SectionDraftRow d{st->column_text(0), st->column_text(1), st->column_text(2), st->column_int64(3),
                          st->column_text(4), st->column_text(5), st->column_optional_text(6),
                          st->column_optional_text(7)};
        // The pair holds its own copies of the strings, so the row can be moved into the index
        // afterwards.
        auto key = std::pair(d.node_key, d.kind);
        index.emplace(std::move(key), std::move(d));
    }
    return index;
}

namespace {

// A section without a draft gives JSON null, so the outline has both draft members on every node.
// Missing angle values likewise become null and are not omitted.
Json draft_info(const SectionDraftIndex& drafts, const std::string& key, const char* kind) {
    auto it = drafts.find({key, kind});
    if (it == drafts.end()) return nullptr;
    const auto& d = it->second;
    const auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    return Json{{"documentId", d.document_id}, {"documentRevision", d.document_revision}, {"title", d.title},
                {"updatedAt", d.updated_at},   {"angleText", opt(d.angle_text)},           {"angleGivenAt", opt(d.angle_given_at)}};
}

// Builds the children first and mirrors the template's nesting. Nodes that take no draft are kept,
// with `writable` false, so the headings above a section are not lost.
Json outline_node(const ReportNode& node, const SectionDraftIndex& drafts) {
    Json children = Json::array();
    for (const auto& child : node.children) children.push_back(outline_node(child, drafts));
    return Json{{"key", node.key},
                {"level", node.level},
                {"number", node.number},
                {"title", node.title},
                {"writable", report_node_is_writable(node)},
                {"factDraft", draft_info(drafts, node.key, "fact")},
                {"evaluationDraft", draft_info(drafts, node.key, "evaluation")},
                {"children", std::move(children)}};
}

// The project's recorded report once a version of it was saved: a document
// recorded by an assembly that never got to its save is not yet a report.
std::expected<Json, ReportError> load_assembled_report(const db::V5Database& database, std::string_view data_space_id,
                                                       std::string_view project_id) {
    const auto fail = [](const std::string& e) {
        base::append_diagnostic_log_line("[diligence-report] load_assembled_report failed: " + e);
        return std::unexpected(ReportError::persistence_failed);
    };
    auto conn = database.acquire();
    if (!conn) return fail(conn.error().text());
    // The revision is the one noted in the report's own row, while the title is read from the
    // document, so a renamed document shows its current title.
    auto st = (*conn)->query(
        "SELECT report.document_id, report.document_revision, report.assembled_at, document.title FROM "
        "diligence_report_document report JOIN workbench_documents document ON document.id = report.document_id AND "
        "document.data_space_id = report.data_space_id WHERE report.data_space_id = ? AND report.case_id = ? AND "
        "document.archived_at IS NULL AND document.current_version > 0",
        data_space_id, project_id);
    if (!st) return fail(st.error().text());
    auto row = st->step();
    if (!row) return fail(row.error().text());
    // Having no report yet is a normal result, given as JSON null and not as an error.
    if (!*row) return Json(nullptr);
    return Json{{"documentId", st->column_text(0)},
                {"title", st->column_text(3)},
                {"documentRevision", st->column_int64(1)},
                {"assembledAt", st->column_text(2)}};
}

}  // namespace

std::expected<diligence_projects::DiligenceProjectView, ReportError> load_report_project(
    db::V5Database& database, std::string_view data_space_id, std::string_view project_id) {
    // Trimming is used only to compare sizes: " p1" has three bytes and two after trimming, so it
    // is refused. An id with stray whitespace is rejected here and not quietly corrected.
    if (project_id.empty() || core::trim_unicode_whitespace(project_id).size() != project_id.size())
        return std::unexpected(ReportError::invalid_input);
    auto project = diligence_projects::load_diligence_project(database, data_space_id, project_id);
    if (project) return std::move(*project);
    // Errors with a counterpart are passed on as such. The others merge into one code, so the
    // original code is logged before it is lost.
    switch (project.error()) {
        case diligence_projects::DiligenceError::invalid_input: return std::unexpected(ReportError::invalid_input);
        case diligence_projects::DiligenceError::not_found: return std::unexpected(ReportError::not_found);
        case diligence_projects::DiligenceError::stale_revision: return std::unexpected(ReportError::stale_revision);
        default:
            base::append_diagnostic_log_line("[diligence-report] load project failed: " +
                                             std::string(diligence_projects::diligence_error_code(project.error())));
            return std::unexpected(ReportError::persistence_failed);
    }
}

std::expected<core::Json, ReportError> build_report_outline(db::V5Database& database, std::string_view data_space_id,
                                                            std::string_view project_id) {
    // Loading the project first means a malformed or unknown id gets its own error before drafts
    // or the report are looked up.
    auto project = load_report_project(database, data_space_id, project_id);
    if (!project) return std::unexpected(project.error());
    auto tpl = builtin_report_template();
    // An unusable template shares its code with database failures, so the log line is what tells
    // the two apart.
    if (!tpl) {
        base::append_diagnostic_log_line("[diligence-report] load template failed: InvalidTemplate");
        return std::unexpected(ReportError::persistence_failed);
    }
    auto drafts = load_section_drafts(database, data_space_id, project_id);
    if (!drafts) return std::unexpected(drafts.error());
    auto assembled = load_assembled_report(database, data_space_id, project_id);
    if (!assembled) return std::unexpected(assembled.error());
    const auto counts = count_report_sections(*tpl, *drafts);
    Json parts = Json::array();
    for (const auto& part : tpl->parts) parts.push_back(outline_node(part, *drafts));
    // `parts` holds the full tree, while `stats` counts only the writable nodes, so `sectionCount`
    // can be smaller than the number of nodes shown. `assembled` is null until there is a saved
    // report.
    return Json{{"templateKey", tpl->template_key},
                {"templateVersion", tpl->template_version},
                {"title", tpl->title},
                {"note", tpl->note},
                {"legalBasisVerified", tpl->legal_basis_verified},
                {"parts", std::move(parts)},
                {"stats",
                 {{"sectionCount", counts.sections},
                  {"factDraftCount", counts.facts_written},
                  {"evaluationDraftCount", counts.evaluations_written},
                  {"missingFactCount", counts.facts_missing},
                  {"missingEvaluationCount", counts.evaluations_missing}}},
                {"assembled", std::move(*assembled)}};
}

}  // namespace qm::diligence_agent
