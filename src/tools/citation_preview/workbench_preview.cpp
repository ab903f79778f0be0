/*
 * Builds the preview for one citation of a completed assistant turn: a knowledge base card, a law
 * article or a cached judgment. Each route loads the run's tool execution payloads inside a read
 * unit, uses them to decide whether the cited item was really obtained in that run, and ends the
 * unit before it reads any article, card or judgment text. Receipts with a lawdb: target are read
 * again from the law source, other law receipts are looked up in the knowledge base, and a search
 * excerpt from the same run can stand in when full text is not available. Judgments come from
 * notes and raw sidecars in the knowledge base cache. Text re-read from the law source or that
 * cache is accepted only when its length and hash equal those on the receipt.
 */
#include "tools/citation_preview/workbench_preview.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>

#include "foundation/base/diagnostic_log.h"
#include "tools/citation_preview/article_versions.h"
#include "tools/citation_preview/turn_proof.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "law/law_source/operations.h"
#include "law/local_kb/article_text.h"
#include "law/local_kb/cache_tidy.h"
#include "law/local_kb/entry_read.h"
#include "law/local_kb/kb_law_articles.h"
#include "law/local_kb/search.h"

namespace qm::citation_preview {

namespace fs = std::filesystem;
using core::Json;
using citation_law_identity::parse_article_number_value;
using citation_law_identity::parse_law_article_citation;

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Gives null when the value is not an object or a step of the path is missing, so callers need one
// check for a nested lookup. The result points into the value and must not outlive it.
const Json* at_pointer(const Json& value, const char* pointer) {
    const Json::json_pointer p(pointer);
    if (!value.is_object() || !value.contains(p)) return nullptr;
    return &value.at(p);
}

// An unparsed citation equals nothing. Title, article and version must all agree, so two versions
// of one article count as different.
bool same_identity(const std::optional<LawArticleIdentity>& a, const LawArticleIdentity& b) {
    return a && a->article == b.article && a->title == b.title && a->version == b.version;
}

// "# title" opening a case card is the preview's own title already.
std::string strip_leading_title_heading(std::string body) {
    // Only a body that opens with the heading is trimmed; others come back unchanged. "#
    // A\n\nText" becomes "Text", and a heading with no line after it becomes an empty string.
    const std::string_view t = core::trim(body);
    if (!t.starts_with("# ")) return body;
    const std::size_t nl = t.find('\n');
    return nl == std::string_view::npos ? std::string() : std::string(core::trim(t.substr(nl + 1)));
}

// ------------------------------------------------------------ knowledge base

bool run_read_kb_path(const std::vector<Json>& payloads, const std::string& target) {
    // A path counts as read when a succeeded call either opened it or listed it as a search hit.
    // The recorded paths get the same normalization as the target, so ".\cards\a.md" in a payload
    // still equals "cards/a.md".
    for (const Json& p : payloads) {
        if (!p.is_object() || core::json_text_member_or(p, "outcome") != "succeeded") continue;
        const std::string tool = core::json_text_member_or(p, "tool_name");
        if (tool == "read_kb_file") {
            const Json* path = at_pointer(p, "/display/args/relative_path");
            if (path && path->is_string() && normalize_cited_kb_path(path->get<std::string>()) == target) return true;
        } else if (tool == "search_local_kb") {
            const Json* hits = at_pointer(p, "/display/result_preview/kb_hits");
            if (!hits || !hits->is_array()) continue;
            for (const Json& hit : *hits) {
                if (!hit.is_object()) continue;
                // A hit vouches for two files, the card itself and the source the card was made
                // from, so the source can be previewed even if only its card was found.
                for (const char* key : {"relative_path", "card_source_path"}) {
                    auto it = hit.find(key);
                    if (it != hit.end() && it->is_string() && normalize_cited_kb_path(it->get<std::string>()) == target)
                        return true;
                }
            }
        }
    }
    return false;
}

std::expected<WorkbenchCitationPreview, std::string> preview_kb_material(const db::V5Database& database,
                                                                         const WorkbenchCitationRequest& request,
                                                                         const CitationPreviewContext& context) {
    if (!request.target_id) return fail("本库材料路径无效");
    if (!context.kb_root) return fail("本机知识库未配置，无法打开本库原文");
    const std::string target = normalize_cited_kb_path(*request.target_id);
    // Normalizing can empty a path that had text in it: "./" and "/" both end up as nothing.
    if (target.empty()) return fail("本库材料路径无效");

    auto pooled = database.acquire();
    if (!pooled) return fail("读取本库材料失败:" + pooled.error().text());
    db::Connection& conn = pooled->get();
    // Both queries run between open and end. Every early return before end leaves the cleanup to
    // this object's scope.
    ReadUnit unit(conn);
    if (auto o = unit.open(); !o) return fail("读取本库材料失败:" + o.error());
    QM_TRY(ensure_citation_turn_completed(conn, request.data_space_id, request.session_id, request.run_id));
    const auto payloads = QM_TRY(load_run_tool_execution_payloads(conn, request.run_id));
    if (auto e = unit.end(); !e) return fail("结束本库材料只读查询失败:" + e.error());

    // This check comes before the disk is touched, so a request cannot open a knowledge base file
    // that the run never saw.
    if (!run_read_kb_path(payloads, target)) return fail("本轮没有读过这条本库材料，无法预览");
    auto view = local_kb::read_kb_entry_view(*context.kb_root, target);
    if (!view) return fail(kb_read_error_message(view.error()));

    WorkbenchCitationPreview p;
    p.title = view->title;
    p.body = view->header.is_case ? strip_leading_title_heading(view->body) : view->body;
    // A body of whitespace alone is reported as none, although the whitespace stays in the body
    // field.
    p.body_kind = core::trim(p.body).empty() ? PreviewBodyKind::none : PreviewBodyKind::full;
    KbCardFields card;
    // An empty kind stays unset, which makes to_json leave out materialKind instead of writing an
    // empty string.
    if (!view->header.kind.empty()) card.material_kind = view->header.kind;
    card.lawyer_verified = view->header.lawyer_verified;
    card.reference_only = view->header.reference_only;
    card.card_source_path = view->header.card_source_path;
    card.is_case = view->header.is_case;
    card.truncated = view->truncated;
    p.card = std::move(card);
    return p;
}

// ------------------------------------------------------------ other sources

local_kb::DetailCitation local_receipt_of(const DetailCitation& c, const LawArticleIdentity& identity) {
    local_kb::DetailCitation r;
    r.tool = "get_law_article";
    r.citation = c.label;
    // Article and version come from the parsed label, and the label's title also stands in when
    // the receipt carries no law name. The remaining fields are carried over from the receipt.
    r.law_name = c.lawName.value_or(identity.title);
    r.article = identity.article;
    r.version = identity.version;
    r.content_chars = c.contentChars;
    r.content_sha256 = c.contentHash;
    r.local_source = c.localPath;
    r.source_id = c.sourceId;
    r.historical = c.historical;
    return r;
}

// Tries the knowledge base first, then the run's excerpt, and otherwise returns a preview with a
// title and no body. The last case is still a success, not an error.
std::expected<WorkbenchCitationPreview, std::string> law_preview_from_detail_citation(
    const DetailCitation& c, const LawArticleIdentity& identity, const std::optional<std::string>& excerpt,
    const std::optional<fs::path>& kb_root) {
    WorkbenchCitationPreview p;
    p.title = c.label;
    p.non_current = c.historical;
    if (kb_root) {
        const auto receipt = local_receipt_of(c, identity);
        // An error from the lookup leaves the function here. Only a lookup that succeeds and finds
        // nothing goes on to the excerpt.
        auto found = QM_TRY(local_kb::locate_article_in_kb(*kb_root, identity, &receipt, {}));
        if (found) {
            p.body = found->text;
            p.body_kind = PreviewBodyKind::full;
            // Either side is enough to mark the text as not current: the receipt was historical
            // when issued, or the knowledge base now knows the article is superseded.
            p.non_current = c.historical || found->superseded;
            return p;
        }
    }
    if (excerpt && !core::trim(*excerpt).empty()) {
        p.body = std::string(core::trim(*excerpt));
        p.body_kind = PreviewBodyKind::excerpt;
        p.notice = "本机知识库里没有这条的原文，下面是本轮检索时的摘录";
    }
    return p;
}

// Turns one result of reread_cited_law_articles into a preview. Full text is used only for a found
// state; in every other state the excerpt, if there is one, fills the body and the notice tells
// why the original is not shown.
WorkbenchCitationPreview preview_of_lookup(const DetailCitation& c, const LawArticleLookupState& state,
                                           const std::optional<std::string>& excerpt) {
    using K = LawArticleLookupState::Kind;
    WorkbenchCitationPreview p;
    p.title = c.label;
    p.non_current = c.historical;
    if (state.kind == K::found) {
        p.body = state.text;
        p.body_kind = PreviewBodyKind::full;
        p.non_current = c.historical || state.non_current;
        return p;
    }
    const bool has_excerpt = excerpt && !core::trim(*excerpt).empty();
    if (has_excerpt) {
        p.body = std::string(core::trim(*excerpt));
        p.body_kind = PreviewBodyKind::excerpt;
    }
    switch (state.kind) {
        case K::changed: p.notice = "法条库已更新，与当时取回的不一致"; break;
        case K::unavailable:
            // The notice goes only with an excerpt, so without one this state yields a preview
            // with neither body nor notice.
            if (has_excerpt) p.notice = "本机法条库不可用，无法回读原文";
            break;
        case K::failed:
            // For a failed state the text field holds the message to display, not article text.
            p.notice = state.text;
            p.law_source_unavailable = state.unavailable_flag;
            break;
        case K::source_off:
            p.notice = "已选不用法条库，没有回读原文";
            p.law_source_off = true;
            break;
        // Found has already returned above; the label keeps the switch complete over the kinds.
        case K::found: break;
    }
    return p;
}

// A label that does not parse as a law article, as with a judgment, simply has no excerpt.
std::optional<std::string> run_law_search_excerpt(const Json& summaries, const std::optional<LawArticleIdentity>& id) {
    if (!id) return std::nullopt;
    return first_cited_law_excerpt(summaries, *id);
}

std::expected<WorkbenchCitationPreview, std::string> preview_other_source(const db::V5Database& database,
                                                                          const WorkbenchCitationRequest& request,
                                                                          const CitationPreviewContext& context) {
    auto pooled = database.acquire();
    if (!pooled) return fail("读取引用失败:" + pooled.error().text());
    db::Connection& conn = pooled->get();
    ReadUnit unit(conn);
    if (auto o = unit.open(); !o) return fail("读取引用失败:" + o.error());
    QM_TRY(ensure_citation_turn_completed(conn, request.data_space_id, request.session_id, request.run_id));

    std::optional<std::string> title;
    // A request names its citation in one of two ways: kind plus target id, or the citation's
    // ordinal alone. Mixed or partial combinations are refused, and the matching code below relies
    // on this when it dereferences kind and target id whenever title is empty.
    if (request.kind && request.target_id && !request.citation_id) {
        if (*request.kind != "case" && *request.kind != "law") return fail("引用标识无效");
    } else if (!request.kind && !request.target_id && request.citation_id) {
        const auto ordinal = QM_TRY(ordinal_or_invalid_citation(*request.citation_id));
        // The ordinal is looked up only among this run's law citations and yields a title alone.
        // The title must then be tied to a receipt before any text can be found.
        auto st = conn.query("SELECT source_title FROM agent_assistant_turn_citations WHERE run_id = ?1 AND ordinal = ?2 "
                             "AND citation_kind = 'law'",
                             request.run_id, ordinal);
        if (!st) return fail("读取本轮引用失败:" + st.error().text());
        auto row = st->step();
        if (!row) return fail("读取本轮引用失败:" + row.error().text());
        if (!*row) return fail("本轮引用不存在");
        title = st->column_text(0);
    } else {
        return fail("引用标识无效");
    }

    const auto payloads = QM_TRY(load_run_tool_execution_payloads(conn, request.run_id));
    const Json summaries = tool_execution_summaries(payloads);
    // The collector takes a turn-shaped object, so the summaries are wrapped with a completed
    // state, which the check on the turn has already established.
    const auto citations =
        citation_receipts::collect_detail_citations(Json{{"state", "completed"}, {"toolExecutions", summaries}});

    std::optional<LawArticleIdentity> resolved;
    // The title is resolved against the law receipts of this same run. If that fails, resolved
    // stays empty, no receipt can match in the loop, and the request ends with the error for a
    // citation that was not obtained.
    if (title)
        if (auto r = citation_law_identity::resolve_law_citation(*title, citation_receipts::law_receipt_candidates(citations)))
            resolved = LawArticleIdentity{r->title, r->version, r->article};

    const DetailCitation* match = nullptr;
    for (const auto& c : citations) {
        const bool hit = title ? (c.kind == "law" && resolved && same_identity(parse_law_article_citation(c.label), *resolved))
                               : (c.kind == *request.kind && c.targetId == *request.target_id);
        if (!hit) continue;
        // The scan goes on after the first hit to detect a second one. Two receipts for one
        // identity could carry different text, so neither is picked.
        if (match) return fail("本轮引用身份不唯一，无法预览");
        match = &c;
    }
    if (!match) return fail("本轮没有取得该引用原文，无法预览");
    const auto identity = parse_law_article_citation(match->label);
    const auto excerpt = run_law_search_excerpt(summaries, identity);
    if (auto e = unit.end(); !e) return fail("结束引用只读查询失败:" + e.error());

    // One citation goes in, and the re-read returns one state per citation on every path, so
    // front() is always valid here.
    if (match->targetId.size() >= 6 && match->targetId.starts_with("lawdb:")) {
        const auto states = reread_cited_law_articles({*match}, context.law_choice, context.open_law_source);
        return preview_of_lookup(*match, states.front(), excerpt);
    }
    if (match->kind == "law") {
        if (!identity) return fail("法条身份无法识别");
        return law_preview_from_detail_citation(*match, *identity, excerpt, context.kb_root);
    }
    // Only judgments get this far, since every law receipt has returned above or failed. A
    // judgment missing from the cache still gives a preview with its title and no body.
    WorkbenchCitationPreview p;
    p.title = match->label;
    p.non_current = match->historical;
    if (context.kb_root) {
        auto body = QM_TRY(cached_judgment_body(*context.kb_root, *match));
        if (body) {
            p.body = std::move(*body);
            p.body_kind = PreviewBodyKind::full;
        }
    }
    return p;
}

// ------------------------------------------------------------ the cache

std::expected<std::optional<std::string>, std::string> read_kb_text_for_citation(const fs::path& root,
                                                                                 std::string_view relative) {
    // Three outcomes are kept apart: text, nothing, and an error. Only a path leaving the
    // knowledge base is an error; any other read failure counts as nothing, so one unreadable file
    // does not stop a scan of the cache.
    auto read = local_kb::read_kb_entry_excerpt(root, relative, 0, local_kb::kKbMaxFileBytes);
    if (read) return std::optional<std::string>(std::move(*read));
    if (read.error().kind == local_kb::LocalKbError::Kind::PathEscape) return fail(std::string(kOutsideKb));
    return std::optional<std::string>();
}

// The key is the 16-character prefix plus exactly 12 hex digits, 28 characters in all, as in
// "rh_case_details-0123456789ab". Upper-case digits pass too.
bool is_sidecar_key(std::string_view key) {
    constexpr std::string_view kPrefix = "rh_case_details-";
    if (key.size() != kPrefix.size() + 12 || !key.starts_with(kPrefix)) return false;
    // The cast matters because isxdigit has undefined behavior for negative char values, which
    // bytes of UTF-8 text can be.
    return std::all_of(key.begin() + kPrefix.size(), key.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::optional<std::string> sidecar_key_of_name(std::string_view name) {
    if (!name.starts_with("SEARCH-") || !name.ends_with(".raw.json")) return std::nullopt;
    // 7 and 9 are the lengths of "SEARCH-" and ".raw.json". The two cannot overlap, so a name that
    // passed both tests has at least 16 characters and the subtraction cannot wrap. A 44-character
    // name leaves a 28-character key.
    const std::string_view key = name.substr(7, name.size() - 7 - 9);
    if (!is_sidecar_key(key)) return std::nullopt;
    return std::string(key);
}

// The target must already be normalized, because only the note's side is normalized here. The
// number may stand in the heading or fill one of the first 12 lines of the body; a number in the
// middle of a sentence does not count.
bool note_names_case(std::string_view body_heading, std::string_view body, const std::string& target) {
    if (citation_receipts::normalize_case_number(body_heading) == target) return true;
    std::size_t start = 0;
    for (int line = 0; line < 12 && start <= body.size(); ++line) {
        const std::size_t nl = body.find('\n', start);
        std::string_view l =
            core::trim(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (l.starts_with("案号：")) l.remove_prefix(std::string_view("案号：").size());
        if (l.starts_with("案号:")) l.remove_prefix(3);
        if (!l.empty() && citation_receipts::normalize_case_number(l) == target) return true;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return false;
}

}  // namespace

// ------------------------------------------------------------ public pieces

core::Json WorkbenchCitationPreview::to_json() const {
    // Optional keys are written only when set, so a reader must take a missing lawSourceOff or
    // lawSourceUnavailable as false. The format key and the card fields appear only for knowledge
    // base cards.
    Json j = Json::object();
    j["title"] = title;
    j["body"] = body;
    j["bodyKind"] = body_kind == PreviewBodyKind::full ? "full" : body_kind == PreviewBodyKind::excerpt ? "excerpt" : "none";
    j["nonCurrent"] = non_current;
    if (notice) j["notice"] = *notice;
    if (law_source_unavailable) j["lawSourceUnavailable"] = true;
    if (law_source_off) j["lawSourceOff"] = true;
    if (card) {
        j["format"] = "markdown";
        if (card->material_kind) j["materialKind"] = *card->material_kind;
        j["lawyerVerified"] = card->lawyer_verified;
        j["referenceOnly"] = card->reference_only;
        if (card->card_source_path) j["cardSourcePath"] = *card->card_source_path;
        j["isCase"] = card->is_case;
        j["truncated"] = card->truncated;
    }
    return j;
}

std::expected<WorkbenchCitationPreview, std::string> preview_workbench_citation(const db::V5Database& database,
                                                                                const WorkbenchCitationRequest& request,
                                                                                const CitationPreviewContext& context) {
    // Everything that is not kb takes the other route, including requests with no kind, and that
    // route refuses combinations it does not know.
    if (request.kind && *request.kind == "kb") return preview_kb_material(database, request, context);
    return preview_other_source(database, request, context);
}

std::string normalize_cited_kb_path(std::string_view text) {
    std::string s(core::trim(text));
    // Backslashes are replaced first so that a leading ".\" is also recognized as "./" and
    // removed.
    std::replace(s.begin(), s.end(), '\\', '/');
    std::string_view v = s;
    while (v.starts_with("./")) v.remove_prefix(2);
    while (v.starts_with('/')) v.remove_prefix(1);
    return std::string(v);
}

std::expected<std::int64_t, std::string> ordinal_or_invalid_citation(std::string_view id) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
    // Only the canonical spelling of a positive number passes. "7" is accepted, while "07" fails
    // the round trip through to_string, "7 " leaves a character unread, "+7" does not parse and
    // "0" is below the range. Overflow is caught by the error code.
    if (ec != std::errc() || end != id.data() + id.size() || value < 1 || std::to_string(value) != id)
        return fail("引用标识无效");
    return value;
}

// Codes outside this list fall through to the general read failure, so a new code still yields a
// message.
std::string kb_read_error_message(std::string_view code) {
    if (code == "kb_path_unsafe") return "这条材料不在知识库内，无法打开";
    if (code == "not_found") return "知识库文件不存在或已移走";
    if (code == "too_big") return "文件太大，不能在预览里打开";
    if (code == "unsupported") return "只支持预览 Markdown 与文本文件";
    return "读取知识库文件失败";
}

std::string law_source_mismatch_notice(bool receipt_from_nas, bool current_is_nas) {
    // The notice names both sources. A NAS receipt read under a local choice gives "不可用：本条引用签发自NAS
    // 法条库，当前法条来源是本机法条库".
    const auto label = [](bool nas) { return nas ? "NAS 法条库" : "本机法条库"; };
    return std::string("不可用：本条引用签发自") + label(receipt_from_nas) + "，当前法条来源是" + label(current_is_nas);
}

// Length is counted in Unicode scalars, not bytes: "案号" counts as 2 although it takes 6 bytes in
// UTF-8. Both measures use the trimmed text, so blank space around it makes no difference. The
// cheaper count runs before the hash.
bool content_matches_citation(const DetailCitation& receipt, std::string_view text) {
    const std::string_view t = core::trim(text);
    return core::count_scalars(t) == receipt.contentChars &&
           citation_receipts::content_hash_hex(t) == receipt.contentHash;
}

std::vector<LawArticleLookupState> reread_cited_law_articles(
    const std::vector<DetailCitation>& citations,
    const std::expected<law_source::LawSourceChoice, std::string>& choice,
    const std::function<law_source::LawSourceOpen()>& open) {
    using K = LawArticleLookupState::Kind;
    // The result has one slot per citation in the same order. Slots that no step below writes to
    // keep their default state, and that is how several failures are reported.
    std::vector<LawArticleLookupState> out(citations.size());
    if (!choice) return out;  // every one unavailable
    if (std::holds_alternative<law_source::OffChoice>(*choice)) {
        for (auto& s : out) s.kind = K::source_off;
        return out;
    }
    // A bad address counts as NAS, so NAS receipts go on to the opening step and local receipts
    // get the mismatch notice.
    const bool current_nas = std::holds_alternative<law_source::NasChoice>(*choice) ||
                             std::holds_alternative<law_source::BadAddressChoice>(*choice);
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < citations.size(); ++i) {
        const std::string_view word = citations[i].lawSource ? core::trim(*citations[i].lawSource) : std::string_view();
        std::optional<bool> nas;
        // A receipt with no source word, or a blank one, is taken as local.
        if (word.empty() || word == "local") nas = false;
        else if (word == "nas") nas = true;
        if (!nas) continue;  // an unknown source: unavailable
        if (*nas == current_nas) waiting.push_back(i);
        else out[i] = {K::failed, law_source_mismatch_notice(*nas, current_nas), false, false};
    }
    // With nothing to look up, the law source is never opened.
    if (waiting.empty()) return out;

    // A caller can supply its own opener; an empty function means the source is opened from the
    // choice itself.
    auto opened = open ? open() : law_source::open_law_source(*choice);
    law_source::LawSource* source = nullptr;
    if (auto* ready = std::get_if<law_source::SourceReady>(&opened)) {
        source = &ready->source;
    } else {
        std::optional<std::string> refusal;
        // An unavailable NAS or a switched-off source becomes a failed state with a message and
        // the unavailable flag. A local failure or missing configuration is only logged, and the
        // waiting slots keep their default state.
        if (auto* n = std::get_if<law_source::SourceNasUnavailable>(&opened)) refusal = n->message;
        else if (std::holds_alternative<law_source::SourceOff>(opened)) refusal = "已选不用法条库";
        if (refusal) {
            for (std::size_t i : waiting) out[i] = {K::failed, *refusal, false, true};
        } else {
            const auto* local = std::get_if<law_source::SourceLocalFailure>(&opened);
            base::append_diagnostic_log_line("[citation-preview] law_db unavailable: " +
                                             (local ? local->message : std::string("法条库没有配置")));
        }
        return out;
    }

    std::vector<std::size_t> asked;
    for (std::size_t i : waiting) {
        const auto& c = citations[i];
        const auto n = c.article ? parse_article_number_value(*c.article) : std::nullopt;
        // Citations without a law name or a positive article number cannot be asked for and keep
        // their default state. The batch code below dereferences both values without a check and
        // depends on this filter.
        if (!c.lawName || core::is_blank(*c.lawName) || !n || *n == 0) continue;
        asked.push_back(i);
    }
    constexpr std::size_t kBatch = 30;
    for (std::size_t from = 0; from < asked.size(); from += kBatch) {
        // Requests go out in groups of at most 30, so 65 citations make batches of 30, 30 and 5.
        // Each entry of asked is an index into citations, which leads a reply back to its slot.
        const std::size_t to = std::min(asked.size(), from + kBatch);
        std::vector<law_source::ArticleRequest> requests;
        for (std::size_t k = from; k < to; ++k) {
            const auto& c = citations[asked[k]];
            requests.push_back({std::string(core::trim(*c.lawName)),
                                std::to_string(*parse_article_number_value(*c.article)), std::nullopt, true});
        }
        auto batch = law_source::get_articles(*source, requests);
        if (!batch) {
            const std::string code = law_source::law_error_class(batch.error());
            base::append_diagnostic_log_line("[citation-preview] law_db lookup failed: " + code);
            // These failures are only logged and leave the batch's slots as they were. Later
            // batches are still tried, as they are after any failed batch.
            if (code == "local" || code == "timeout" || code == "invalid_input") continue;
            // A busy source is reported as failed but not flagged as unavailable; the other codes
            // that reach this point set the flag.
            const bool flag = code != "busy" && code != "too_many_concurrent" && code != "timeout";
            for (std::size_t k = from; k < to; ++k) out[asked[k]] = {K::failed, batch.error().message(), false, flag};
            continue;
        }
        // Replies are paired with requests by position. The second bound stops at a short reply,
        // and the citations beyond it keep their default state.
        for (std::size_t k = from; k < to && k - from < batch->size(); ++k) {
            const auto& c = citations[asked[k]];
            const auto& item = (*batch)[k - from];
            if (!item || !item->found) continue;
            std::vector<const law_db::ArticleRecord*> versions;
            if (item->article) versions.push_back(&*item->article);
            for (const auto& v : item->other_versions) versions.push_back(&v);
            // The article exists, so the slot starts as changed and becomes found only if a
            // version below passes both tests. It stays changed when the wording or the identity
            // no longer agrees with the receipt.
            out[asked[k]].kind = K::changed;
            for (const auto* v : versions) {
                const auto number = parse_article_number_value(v->article_number);
                if (!number) continue;
                // The id is rebuilt from the record so that it can be compared with the receipt's
                // target id. The effective date is part of it, so a version with another date does
                // not pass for the cited one.
                const std::string id = citation_receipts::law_db_target_id(
                    core::trim(v->law_name), *number, core::trim(v->article_suffix),
                    v->effective_date ? core::trim(*v->effective_date) : std::string_view());
                if (id != c.targetId || !content_matches_citation(c, v->content)) continue;
                // An older version can match as well. Its text is shown, but marked as not current
                // when the record may not be used as current authority.
                out[asked[k]] = {K::found, std::string(core::trim(v->content)), !v->usable_as_current_authority, false};
                break;
            }
        }
    }
    // Only a source that opened reaches this point, since the other outcomes returned earlier.
    // Ownership moves into the call, so the source must not be used after it.
    law_source::close_law_source(std::move(*source));
    return out;
}

// Produces one entry per payload in the same order, with the key names the excerpt search and the
// receipt collector read. Missing fields become null, and a payload that is not an object becomes
// an entry with three nulls.
core::Json tool_execution_summaries(const std::vector<core::Json>& payloads) {
    Json out = Json::array();
    for (const Json& p : payloads) {
        Json s = Json::object();
        for (const auto& [from, to] : {std::pair{"tool_name", "toolName"}, {"outcome", "outcome"}, {"display", "display"}}) {
            auto it = p.is_object() ? p.find(from) : p.end();
            s[to] = p.is_object() && it != p.end() ? *it : Json(nullptr);
        }
        out.push_back(std::move(s));
    }
    return out;
}

bool law_result_item_matches(const Json& item, const LawArticleIdentity& identity) {
    const auto n = parse_article_number_value(core::json_text_member_or(item, "article"));
    if (!n) return false;
    // The item is written out as a citation, for example "民法典第12条", and parsed by the function
    // that also parses the receipt labels. Both sides then have the same form before they are
    // compared.
    return same_identity(
        parse_law_article_citation(core::json_text_member_or(item, "law") + "第" + std::to_string(*n) + "条"),
        identity);
}

namespace {

// Walks every matching search hit in run order and lets keep decide, from the best so far and the
// new excerpt, whether to replace it. Blank excerpts are never offered to keep.
template <class Keep>
std::optional<std::string> cited_law_excerpt(const Json& summaries, const LawArticleIdentity& identity, Keep keep) {
    std::optional<std::string> best;
    if (!summaries.is_array()) return best;
    for (const Json& s : summaries) {
        const std::string tool = core::json_text_member_or(s, "toolName");
        if ((tool != "law_semantic_search" && tool != "law_db_search") ||
            core::json_text_member_or(s, "outcome") != "succeeded")
            continue;
        // A succeeded outcome is not enough; the displayed result must also carry a boolean true
        // for success.
        const Json* success = at_pointer(s, "/display/success");
        if (!success || !success->is_boolean() || !success->get<bool>()) continue;
        const Json* laws = at_pointer(s, "/display/result_preview/laws");
        if (!laws || !laws->is_array()) continue;
        for (const Json& item : *laws) {
            if (!law_result_item_matches(item, identity)) continue;
            const std::string raw = core::json_text_member_or(item, "excerpt");
            const std::string_view ex = core::trim(raw);
            if (ex.empty()) continue;
            if (keep(best, ex)) best = std::string(ex);
        }
    }
    return best;
}

}  // namespace

std::optional<std::string> first_cited_law_excerpt(const Json& summaries, const LawArticleIdentity& identity) {
    // Once an excerpt is held, nothing replaces it, so the earliest hit wins.
    return cited_law_excerpt(summaries, identity, [](const auto& best, std::string_view) { return !best; });
}

std::optional<std::string> longest_cited_law_excerpt(const Json& summaries, const LawArticleIdentity& identity) {
    return cited_law_excerpt(summaries, identity, [](const std::optional<std::string>& best, std::string_view ex) {
        // Equal lengths favor the later excerpt: with 40, 55 and 55 characters the third one is
        // returned.
        return !best || core::count_scalars(ex) >= core::count_scalars(*best);
    });
}

std::optional<core::Json> parse_cache_json(std::string_view text) {
    if (auto j = core::parse_json(text)) return std::move(*j);
    // When the whole text is not JSON, a second attempt starts at the first line that begins with
    // a brace, which skips any text before the object. Only that first place is tried.
    const std::size_t at = text.find("\n{");
    if (at == std::string_view::npos) return std::nullopt;
    if (auto j = core::parse_json(text.substr(at + 1))) return std::move(*j);
    return std::nullopt;
}

// Returns the text below the heading, which is the part that is compared with a receipt's length
// and hash. A note without a heading, or with nothing after the heading line, is not a case note.
std::optional<std::string> case_note_body(std::string_view text) {
    const std::string_view t = core::trim_start_unicode_whitespace(text);
    if (!t.starts_with("# ")) return std::nullopt;
    const std::size_t nl = t.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view body = core::trim(t.substr(nl + 1));
    constexpr std::string_view kBanner = "> validity_scope: historical_research_only";
    // The banner is not part of the judgment and would spoil the hash, so everything up to the
    // first blank line is dropped. A banner with no blank line after it leaves no way to tell
    // where the judgment starts, and the note is refused.
    if (body.starts_with(kBanner)) {
        const std::size_t blank = body.find("\n\n");
        if (blank == std::string_view::npos) return std::nullopt;
        body = core::trim(body.substr(blank + 2));
    }
    return std::string(body);
}

std::optional<std::string> sidecar_case_content(std::string_view sidecar_text, const DetailCitation& receipt) {
    const auto value = parse_cache_json(sidecar_text);
    if (!value || !value->is_object() || !value->contains("data")) return std::nullopt;
    const Json& data = value->at("data");
    const Json* items = nullptr;
    // The records sit either directly in data as an array or in its lst member.
    if (data.is_array()) items = &data;
    else if (data.is_object() && data.contains("lst") && data.at("lst").is_array()) items = &data.at("lst");
    // Exactly one record is required, since with several it would be unclear which one the receipt
    // refers to.
    if (!items || items->size() != 1 || !items->front().is_object()) return std::nullopt;
    const Json& item = items->front();
    const std::string no =
        item.contains("ah") ? core::json_text_member_or(item, "ah") : core::json_text_member_or(item, "case_no");
    if (!receipt.caseNo ||
        citation_receipts::normalize_case_number(no) != citation_receipts::normalize_case_number(*receipt.caseNo))
        return std::nullopt;
    // The first id key present decides, and it must be a string equal to the receipt's source id.
    // A record with none of the three keys passes on its case number and content alone.
    if (receipt.sourceId)
        for (const char* key : {"id", "case_id", "wenshu_id"}) {
            if (!item.contains(key)) continue;
            if (!item.at(key).is_string() || item.at(key).get<std::string>() != *receipt.sourceId) return std::nullopt;
            break;
        }
    const std::string content = core::json_text_member_or(item, "content");
    if (!content_matches_citation(receipt, content)) return std::nullopt;
    return content;
}

std::expected<std::optional<std::string>, std::string> cached_judgment_body(const fs::path& root,
                                                                            const DetailCitation& receipt) {
    // Without a case number there is nothing to search by, so the cache is not scanned.
    if (!receipt.caseNo || core::trim(*receipt.caseNo).empty()) return std::optional<std::string>();
    const std::string target = citation_receipts::normalize_case_number(core::trim(*receipt.caseNo));
    const std::string cache = "raw/yuandian-cache/";
    std::vector<std::string> sidecars, candidates;
    std::size_t same_number = 0;
    bool index_read = false;
    std::optional<Json> index;  // none: the index could not be read
    std::error_code ec;
    const auto options = fs::directory_options::skip_permission_denied;
    // The error-code form keeps a missing cache folder from throwing: the loop just does not run.
    // An error partway ends the walk and keeps what was collected so far.
    for (fs::recursive_directory_iterator it(root / cache, options, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        // symlink_status looks at the entry itself, so a symbolic link is skipped even when it
        // points to a regular file.
        if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
        const std::string rel = it->path().lexically_relative(root).generic_string();
        if (!core::is_valid_utf8(rel)) continue;
        const std::string name = it->path().filename().string();
        // Sidecars are only listed during the walk. They are read later, and only if no note
        // qualifies.
        if (sidecar_key_of_name(name)) {
            sidecars.push_back(rel);
            continue;
        }
        if (it->path().extension() != ".md" || !name.starts_with("案例-")) continue;
        auto text = QM_TRY(read_kb_text_for_citation(root, rel));
        if (!text) continue;
        const auto fm = local_kb::split_front_matter(*text);
        if (!fm || local_kb::front_matter_value(fm->block, "query_type") != "rh_case_details") continue;
        const auto body = case_note_body(fm->body);
        if (!body) continue;
        const std::string_view first = core::trim(core::trim_start_unicode_whitespace(fm->body));
        // case_note_body has accepted this text, so it starts with "# " and skipping 2 characters
        // is valid. In "# T\nBody" the newline is at 3, which gives a heading of length 1.
        // Trimming can remove the only newline, hence the branch for none.
        const std::string_view heading = core::trim(first.substr(2, first.find('\n') == std::string_view::npos
                                                                  ? std::string_view::npos
                                                                  : first.find('\n') - 2));
        if (!note_names_case(heading, *body, target)) continue;
        // Counted before the content check, so the log can tell a cache without this case number
        // from one whose note has different text.
        ++same_number;
        if (!content_matches_citation(receipt, *body)) continue;
        // The index is read at most once, when the first note passes the content check. A file
        // that cannot be read leaves index empty and the note is accepted without it; a file that
        // is not valid JSON becomes a null value, and then every note is rejected.
        if (!index_read) {
            index_read = true;
            auto raw = QM_TRY(read_kb_text_for_citation(root, cache + "index.json"));
            if (raw) index = parse_cache_json(*raw).value_or(Json());
        }
        bool accepted = true;
        if (index) {
            const Json& idx = *index;
            if (!idx.is_object()) continue;
            bool named = false, any_read = false, found = false;
            for (auto e = idx.begin(); e != idx.end(); ++e) {
                if (!e->is_object() || core::json_text_member_or(*e, "path") != name) continue;
                named = true;
                // An entry that names this note under a key of another shape rejects the note at
                // once, whatever earlier entries showed.
                if (!is_sidecar_key(e.key())) {
                    found = false;
                    any_read = true;
                    accepted = false;
                    break;
                }
                auto side = QM_TRY(read_kb_text_for_citation(root, cache + "SEARCH-" + e.key() + ".raw.json"));
                // A sidecar that cannot be read is no evidence against the note, so it does not
                // count as read.
                if (!side) continue;
                any_read = true;
                if (sidecar_case_content(*side, receipt)) found = true;
            }
            // The note passes when no entry names it, when none of the named sidecars could be
            // read, or when at least one agrees with the receipt. With one sidecar missing and
            // another that disagrees, any_read is true and found is false, so the note is
            // rejected.
            if (accepted) accepted = !named || !any_read || found;
        }
        if (accepted) candidates.push_back(std::string(core::trim(*body)));
    }
    // Raw sidecars are the second choice and go through the same checks of case number, id and
    // content.
    if (candidates.empty())
        for (const auto& rel : sidecars) {
            auto side = QM_TRY(read_kb_text_for_citation(root, rel));
            if (!side) continue;
            if (auto content = sidecar_case_content(*side, receipt))
                candidates.push_back(std::string(core::trim(*content)));
        }
    // unique removes only neighboring duplicates, so the list is sorted first. Three files with
    // the same text shrink to one candidate and are served; two different texts remain two, and no
    // body is returned.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (candidates.size() == 1) return std::optional<std::string>(std::move(candidates.front()));
    // The log line carries counts only, with neither the case number nor any judgment text.
    base::append_diagnostic_log_line("[citation-preview] case_body=none same_number_md=" + std::to_string(same_number) +
                                     " detail_sidecars=" + std::to_string(sidecars.size()) +
                                     " candidates=" + std::to_string(candidates.size()));
    return std::optional<std::string>();
}

}  // namespace qm::citation_preview
