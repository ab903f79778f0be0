/*
 * Builds the law tools of a workbench run from the configured source choice and implements the two
 * semantic searches, one over a local service and one over the NAS. Registration probes the source
 * to learn what to offer and how to describe it; the tools then keep an opener, not an open
 * source. A semantic call checks its scope and arguments, searches, turns the hits into JSON with
 * a cautionary note, and closes its source before it reports a failure. In the local case the
 * service merely proposes identities and scores, and text and status are read back from the
 * library.
 */
#include "tools/law_db_tools/research_tools.h"

#include <algorithm>
#include <cmath>

#include "tools/law_tools/law_tools.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "tools/law_db_tools/law_db_frame.h"
#include "law/law_semantic/law_semantic.h"
#include "law/law_source/operations.h"
#include "law/law_source/outcomes.h"
#include "law/law_source/tool_open.h"
#include "tools/legal_research/glossary.h"
#include "law/local_kb/kb_law_articles.h"
#include "foundation/settings/v5_settings.h"

namespace qm::law_db_tools {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolCallContext;
using host_tools::ToolOutput;
using host_tools::ToolResult;
using law_source::LawSourceChoice;

namespace {

// A malformed address counts as NAS as well, so the tools are still registered in their NAS form
// and opening the source is left to the call, instead of the tools silently vanishing.
bool is_nas_choice(const LawSourceChoice& choice) {
    return std::holds_alternative<law_source::NasChoice>(choice) ||
           std::holds_alternative<law_source::BadAddressChoice>(choice);
}

// The probe's own limits: a short handshake, so a run never waits long on
// an unreachable service before it starts.
constexpr law_source::NasClientOptions kProbeClientOptions{
    4 * 1024 * 1024, std::chrono::milliseconds(4'000), std::chrono::milliseconds(25'000),
    std::chrono::milliseconds(3'000)};

law_tools::LawDatabaseInfo description_facts(const law_db::LawDbInfo& info) {
    law_tools::LawDatabaseInfo out;
    out.data_cutoff = info.data_cutoff;
    if (info.coverage) {
        for (const auto& entry : *info.coverage) {
            // Cast to unsigned, a count of -1 would become an enormous number in the tool
            // description, so negative counts are left out.
            if (entry.count < 0) continue;
            out.coverage.push_back({entry.law_type, static_cast<std::uint64_t>(entry.count)});
        }
    }
    return out;
}

// Keeps the caller's mistakes apart from internal failures; each kind other than InvalidArguments
// is reported as internal.
HostToolError opener_error(const law_source::LawDbToolError& error) {
    if (error.kind == law_source::LawDbToolError::Kind::InvalidArguments)
        return HostToolError::invalid_arguments(error.text);
    return HostToolError::internal(error.text);
}

// Translates the knowledge base answer into the type the fallback works with. Several matches pass
// on just their count, so no single text is picked; whatever is neither a record, several nor
// missing becomes unavailable, which differs from not found.
LocalArticleLookup local_lookup_of(local_kb::KbArticleAnswer answer) {
    if (auto* record = std::get_if<local_kb::KbArticleRecord>(&answer)) {
        LocalArticleHit hit;
        hit.content = std::move(record->content);
        hit.local_path = std::move(record->relative_path);
        hit.law_name = std::move(record->law_name);
        hit.validity = std::move(record->validity);
        switch (record->kind) {
            case local_kb::KbTextKind::FullText: hit.kind = LocalSourceKind::law_full_text; break;
            case local_kb::KbTextKind::YuandianCache: hit.kind = LocalSourceKind::yuandian_cache; break;
            case local_kb::KbTextKind::SourceCard: hit.kind = LocalSourceKind::source_card; break;
            case local_kb::KbTextKind::CollectedText: hit.kind = LocalSourceKind::captured_text; break;
        }
        return hit;
    }
    if (auto* several = std::get_if<local_kb::KbArticleSeveral>(&answer)) return LocalArticleAmbiguous{several->count};
    if (std::holds_alternative<local_kb::KbArticleMissing>(answer)) return LocalArticleNotFound{};
    return LocalFinderUnavailable{};
}

// ---------------------------------------------------------------- law_semantic_search

constexpr std::size_t kSemanticQueryChars = 300;
// The range is also written out in the error text of semantic_args, so the two must change
// together.
constexpr std::uint64_t kSemanticDefaultK = 10, kSemanticMaxK = 20;

// Used only when there are neither hits nor unresolved candidates. An unresolved candidate still
// shows that the search returned something.
constexpr std::string_view kNoCandidates =
    "语义检索没有返回候选；这不代表法律上没有规定，可换一种问法，或改用 law_db_search / 元典 / "
    "本地知识库。语义索引只覆盖全国性法律、行政法规、司法解释、监察法规、宪法、法律解释的现行和未生效条文。";
// The two candidate notes differ in where text and status were read from: the library on this
// machine or the NAS.
constexpr std::string_view kLocalCandidatesNote =
    "候选按语义相近排序，score 只表示意思相近，不等于相关或适用；正文与时效来自本机法条库，status 不是 effective "
    "的不得当现行依据；本工具的命中不签发引用，要引用请先用 law_db_get_article 取回原文，由律师判断。";
constexpr std::string_view kNasCandidatesNote =
    "候选按语义相近排序，score 只表示意思相近，不等于相关或适用；正文与时效由 NAS 法条库回读，status 不是 effective "
    "的不得当现行依据；本工具的命中不签发引用，要引用请先用 law_db_get_article 取回原文，由律师判断。";

// query is what the user asked and what the answer echoes; search_text is what is sent to the
// search, with glossary terms added. appended lists just the terms that were really added.
struct SemanticArgs {
    std::string query;
    std::uint64_t k = kSemanticDefaultK;
    std::string search_text;
    std::vector<GlossaryExpansion> appended;
};

// Validates the arguments and widens the query with glossary terms. The 300-character limit holds
// for the query alone and again for the widened text, so the additions never make a valid query
// too long.
ToolResult<SemanticArgs> semantic_args(const Json& args, const std::optional<std::filesystem::path>& kb_root) {
    SemanticArgs out;
    out.query = QM_TRY(required_text_arg(args, "query", kSemanticQueryChars));
    // A null k is treated like a missing one and leaves the default of 10.
    if (args.is_object() && args.contains("k") && !args["k"].is_null()) {
        const Json& k = args["k"];
        // The type test comes first, so get isn't called on text or other non-numbers.
        const bool ok = k.is_number_integer() && k.get<std::int64_t>() >= 1 &&
                        k.get<std::int64_t>() <= static_cast<std::int64_t>(kSemanticMaxK);
        if (!ok) return std::unexpected(HostToolError::invalid_arguments("k 应为 1–20 的整数"));
        out.k = k.get<std::uint64_t>();
    }
    // The added phrasings ride along in the one query, as far as they fit.
    out.search_text = out.query;
    // Lengths are counted in Unicode scalars, as Chinese text takes several bytes a character in
    // UTF-8.
    std::size_t length = core::count_scalars(out.search_text);
    for (const auto& expansion :
         expand_query_with_glossary(legal_research::load_jargon_synonyms(kb_root), out.query, 4)) {
        GlossaryExpansion taken{expansion.from, {}};
        for (const auto& term : expansion.to) {
            const std::size_t term_length = core::count_scalars(term);
            // The extra 1 is the separator. With 290 characters used, a term of 12 would make 303
            // and is passed over, while a later term of 9 makes exactly 300 and still fits; hence
            // continue, not break.
            if (length + term_length + 1 > kSemanticQueryChars) continue;
            out.search_text += "；" + term;
            length += term_length + 1;
            taken.to.push_back(term);
        }
        // A phrase whose terms all failed to fit is dropped, so the glossary note doesn't claim an
        // expansion that wasn't searched.
        if (!taken.to.empty()) out.appended.push_back(std::move(taken));
    }
    return out;
}

// JSON has no NaN or infinity, so such a score becomes null.
Json rounded_score(double score) {
    if (!std::isfinite(score)) return nullptr;
    return round_semantic_score(score);
}

// Without expansions both keys are absent, rather than present and empty.
void add_glossary_keys(Json& payload, const std::vector<GlossaryExpansion>& appended) {
    if (appended.empty()) return;
    Json list = Json::array();
    for (const auto& e : appended) list.push_back(Json{{"from", e.from}, {"to", e.to}});
    payload["glossary_expansions"] = std::move(list);
    payload["glossary_note"] = glossary_expansion_note(appended);
}

// The port and index_version are fixed when the tool is registered, whereas the library's data
// version is read on each call. The comparison between them therefore notices a library replaced
// during the run, but not an index rebuilt meanwhile.
struct LocalSemanticTool {
    LawSourceOpener open;
    std::uint16_t port = 0;
    std::optional<std::string> index_version;
    std::optional<std::filesystem::path> kb_root;

    // The search runs before the library is opened, so a refused query or a dead service costs no
    // open. From the open onward each path has to close the source.
    ToolResult<ToolOutput> operator()(const Json& args, const ToolCallContext& context) const {
        QM_TRY(ensure_law_db_tool_scope(context));
        const SemanticArgs a = QM_TRY(semantic_args(args, kb_root));
        auto answer = law_semantic::search_semantic_laws(port, a.search_text, a.k);
        if (!answer) {
            // A refusal concerns the query and goes back as an argument error. Other failures
            // concern the service: the remembered health is cleared so that it isn't relied on
            // after this failure, and the message names other ways to search.
            if (answer.error().kind == law_semantic::LawSemanticErrorKind::refused)
                return std::unexpected(HostToolError::invalid_arguments(answer.error().refusal));
            law_semantic::clear_semantic_health_cache();
            return std::unexpected(HostToolError::internal(
                "本机语义检索服务不可用：" + answer.error().text() +
                "。请改用 law_db_search（关键词）或元典 / 本地知识库检索，并在结论里说明本次没有做语义检索。"));
        }
        auto source = QM_TRY(open());
        // Label and version are taken while the source is open; the label is copied because the
        // source is moved away below.
        const std::string label(source_label(source));
        const LibraryVersion version = library_version(source);
        std::vector<SemanticHitInput> proposals;
        for (const auto& hit : answer->hits)
            proposals.push_back({{hit.law_name, hit.article_number, hit.article_suffix, hit.effective_date}, hit.score});
        auto read_back = read_back_semantic_hits(source, proposals);
        // Closed before the result is looked at, so success and failure share one close.
        law_source::close_law_source(std::move(source));
        if (!read_back) return std::unexpected(law_source_tool_error(read_back.error()));
        Json hits = Json::array(), unresolved = Json::array();
        for (auto& [score, hit] : read_back->resolved) {
            // The score shown is the service's, rounded; the record read from the library replaces
            // nothing but the identity's text and status.
            hit.score = score;
            hits.push_back(law_db::search_hit_json(hit));
        }
        // Candidates the library couldn't supply are listed with identity and score alone, so they
        // can serve as leads but carry no text to quote.
        for (const auto& u : read_back->unresolved) {
            Json e = Json::object();
            e["law_name"] = u.identity.law_name;
            e["article_number"] = u.identity.article_number;
            e["article_suffix"] = u.identity.article_suffix;
            e["effective_date"] = u.identity.effective_date ? Json(*u.identity.effective_date) : Json(nullptr);
            e["score"] = rounded_score(u.score);
            unresolved.push_back(std::move(e));
        }

        std::string note(hits.empty() && unresolved.empty() ? kNoCandidates : kLocalCandidatesNote);
        if (!unresolved.empty()) {
            note += " unresolved 共 " + std::to_string(unresolved.size()) +
                    " 条：服务给出了这些候选，但本机法条库按「法名 + 条号 + 后缀 + 施行日」取不到（索引可能已过期，或该版本"
                    "已被取代），只作线索，不得当作依据引用。";
        }
        // Three states: null when either version is unknown, false when they differ, true when
        // they are equal. The first two also add a sentence to the note, so the doubt is visible
        // in the text as well as in the field.
        Json matches = nullptr;
        if (!index_version || !version.data_version) {
            note += " 无法确认语义索引与本机法条库的数据版本是否一致；引用前请自行核对。";
        } else if (*index_version != *version.data_version) {
            matches = false;
            note += " 语义索引的数据版本（" + *index_version + "）与本机法条库的数据版本（" + *version.data_version +
                    "）不一致，部分候选可能取不到或已变更；请重建语义索引。";
        } else {
            matches = true;
        }
        Json payload = Json::object();
        payload["query"] = a.query;
        // Counts the resolved hits only. It must be read before hits is moved into the payload a
        // few lines down.
        payload["count"] = hits.size();
        payload["match_level"] = "semantic";
        payload["model"] = answer->model ? Json(*answer->model) : Json(nullptr);
        payload["index_matches_law_db"] = std::move(matches);
        payload["hits"] = std::move(hits);
        payload["unresolved"] = std::move(unresolved);
        payload["note"] = std::move(note);
        add_glossary_keys(payload, a.appended);
        return finish_law_db_output(law_db_envelope(label, version, payload), 0);
    }
};

// Unlike the local tool, this one opens the source first, because the search goes through it and
// its result already holds complete hits and a count of the unresolved ones.
struct NasSemanticTool {
    LawSourceOpener open;
    std::optional<std::filesystem::path> kb_root;

    // A busy or unavailable semantic service gets a message that points to keyword search. Invalid
    // input becomes an argument error, and the rest goes through the mapping shared with the other
    // law tools.
    static HostToolError semantic_error(const LawDbError& error) {
        if (error.kind == LawDbError::Kind::InvalidInput) return HostToolError::invalid_arguments(error.message());
        if (error.kind == LawDbError::Kind::Coded && (error.code == "busy" || error.code == "semantic_unavailable")) {
            return HostToolError::internal("NAS 语义检索暂不可用：" + error.message() +
                                           "。请改用 law_db_search（关键词）或元典 / 本地知识库检索，并在结论里说明本次"
                                           "没有做语义检索。");
        }
        return law_source_tool_error(error);
    }

    ToolResult<ToolOutput> operator()(const Json& args, const ToolCallContext& context) const {
        QM_TRY(ensure_law_db_tool_scope(context));
        const SemanticArgs a = QM_TRY(semantic_args(args, kb_root));
        auto source = QM_TRY(open());
        const std::string label(source_label(source));
        const LibraryVersion version = library_version(source);
        // A local source answers semantic_not_on_local itself.
        auto result = law_source::semantic_search(source, a.search_text, a.k);
        // The result is held separately, so the source can be closed before the error check and no
        // path leaves it open.
        law_source::close_law_source(std::move(source));
        if (!result) return std::unexpected(semantic_error(result.error()));

        Json hits = Json::array();
        for (const auto& hit : result->items) hits.push_back(law_db::search_hit_json(hit));
        // Here unresolved is a number, not a list. Zero hits with two unresolved still gets the
        // candidates note, followed by the sentence that gives the count.
        std::string note(hits.empty() && result->unresolved == 0 ? kNoCandidates : kNasCandidatesNote);
        if (result->unresolved > 0) {
            note += " unresolved_count 共 " + std::to_string(result->unresolved) +
                    " 条：NAS 给出了这些候选，但法条库按「法名 + 条号 + 后缀 + 施行日」取不到（索引可能已过期），只作线索，"
                    "不得当作依据引用。";
        }
        Json payload = Json::object();
        payload["query"] = a.query;
        payload["count"] = hits.size();
        payload["match_level"] = "semantic";
        payload["index_matches_law_db"] = true;
        payload["hits"] = std::move(hits);
        // The list stays empty because just a count is known; keeping the key gives both semantic
        // tools the same basic shape.
        payload["unresolved"] = Json::array();
        payload["unresolved_count"] = result->unresolved;
        payload["note"] = std::move(note);
        add_glossary_keys(payload, a.appended);
        return finish_law_db_output(law_db_envelope(label, version, payload), 0);
    }
};

// The catalog's definition (name, description, schema) with its call.
class BoundLawTool final : public host_tools::HostTool {
public:
    // Takes ownership of the definition, which must not be null, since name, description and
    // schema are forwarded to it. The definition's own call is never used; calls go to the bound
    // function.
    BoundLawTool(std::unique_ptr<host_tools::HostTool> definition, law_tools::LawToolCall call)
        : definition_(std::move(definition)), call_(std::move(call)) {}
    std::string name() const override { return definition_->name(); }
    std::string description() const override { return definition_->description(); }
    Json input_schema() const override { return definition_->input_schema(); }
    ToolResult<ToolOutput> call(const Json& args, const ToolCallContext& context) const override {
        return call_(args, context);
    }

private:
    std::unique_ptr<host_tools::HostTool> definition_;
    law_tools::LawToolCall call_;
};

}  // namespace

// Four decimals, halves away from zero: 0.87654 becomes 8765.4, then 8765, then 0.8765.
double round_semantic_score(double score) { return std::round(score * 10000.0) / 10000.0; }

// Looks up each proposed identity once and sorts it into resolved or unresolved, keeping the order
// of the proposals. If an identity is repeated, the first one's score stands. The source remains
// open and belongs to the caller.
std::expected<SemanticHitReadBack, LawDbError> read_back_semantic_hits(law_source::LawSource& source,
                                                                      const std::vector<SemanticHitInput>& hits) {
    SemanticHitReadBack out;
    // These point into the caller's hits, which outlive the function, so no identities are copied.
    std::vector<const law_db::LawArticleIdentityInput*> asked;
    // All four fields must agree. A missing date equals only another missing date, so a dated and
    // an undated proposal for one article are looked up separately.
    auto same = [](const law_db::LawArticleIdentityInput& a, const law_db::LawArticleIdentityInput& b) {
        return a.law_name == b.law_name && a.article_number == b.article_number &&
               a.article_suffix == b.article_suffix && a.effective_date == b.effective_date;
    };
    for (const auto& hit : hits) {
        if (std::any_of(asked.begin(), asked.end(), [&](const auto* a) { return same(*a, hit.identity); })) continue;
        auto found = law_source::get_by_identity(source, hit.identity);
        // An identity the library rejects as invalid is just a bad proposal and ends up
        // unresolved. Other errors mean the library itself failed, and they end the whole
        // read-back, discarding what was gathered.
        if (!found && found.error().kind != LawDbError::Kind::InvalidInput) return std::unexpected(found.error());
        if (found && *found)
            out.resolved.emplace_back(round_semantic_score(hit.score), std::move(**found));
        else
            out.unresolved.push_back(hit);
        // Recorded after failures to resolve too, so a repeated bad proposal is neither asked
        // again nor listed twice.
        asked.push_back(&hit.identity);
    }
    return out;
}

// Learns what the source holds before a run. None covers no source, a blank path, a malformed
// address and a failed probe alike; the caller decides by the kind of choice what that means.
std::optional<law_db::LawDbInfo> probe_law_source_for_tools(const LawSourceChoice& choice) {
    if (const auto* local = std::get_if<law_source::LocalChoice>(&choice)) {
        const std::string_view path = core::trim_unicode_whitespace(local->path);
        if (path.empty()) return std::nullopt;
        auto probed = law_db::probe_law_db(path);
        if (!probed) return std::nullopt;
        return std::move(*probed);
    }
    const auto* nas = std::get_if<law_source::NasChoice>(&choice);
    if (!nas) return std::nullopt;
    const std::string& key = nas->address.base_url;
    // Stored facts come first and need no connection. Failing that, a service still in its
    // cooldown isn't contacted, so a recent failure doesn't delay this run again.
    if (auto stored = law_source::load_nas_info(key)) return stored;
    if (law_source::nas_cooldown_remaining(key)) return std::nullopt;
    auto opened = law_source::open_chosen_law_source(choice, kProbeClientOptions, nullptr, false);
    if (!opened) return std::nullopt;
    // The facts are copied out before the source that holds them is closed. The get relies on a
    // NAS choice having opened a NAS client, and throws if the handle holds something else.
    auto info = std::get<law_source::NasLawClient>(opened->handle).info;
    law_source::close_law_source(std::move(*opened));
    return info;
}

// The returned function owns its copy of the choice and can outlive the caller's. Each call opens
// a new source, which the receiver must close.
LawSourceOpener law_source_opener(LawSourceChoice choice) {
    return [choice = std::move(choice)]() -> ToolResult<law_source::LawSource> {
        auto opened = law_source::open_law_source_for_tool(choice);
        if (!opened) return std::unexpected(opener_error(opened.error()));
        return std::move(*opened);
    };
}

// Without a knowledge base the finder is empty, so it must be tested before it is called.
LocalArticleFinder kb_article_finder(const std::optional<std::filesystem::path>& kb_root) {
    if (!kb_root) return nullptr;
    // One handle per run: its law index is built on the first miss and sees
    // the notes as they stand at that moment.
    auto handle = std::make_shared<local_kb::KbHandle>(*kb_root);
    // The handle is captured by shared pointer, so copies of this function share one index and
    // keep it alive.
    return [handle](const std::vector<std::string>& law_names, std::string_view article_label) {
        return local_lookup_of(local_kb::find_article_in_kb_laws(law_names, article_label, *handle));
    };
}

host_tools::ToolSet register_law_db_tools(const LawSourceChoice& choice,
                                          std::shared_ptr<citation_receipts::CitationReceiptRegistry> receipts,
                                          const std::optional<std::filesystem::path>& kb_root,
                                          std::shared_ptr<YuandianFallbackPort> fallback) {
    const auto info = probe_law_source_for_tools(choice);
    const bool nas = is_nas_choice(choice);
    // A local library that can't be probed offers no tools at all. A NAS keeps its tools, because
    // it may be reachable again by the time one is called; env.info then stays unset and the
    // descriptions do without coverage facts.
    if (!info && !nas) return {};
    LawDbToolEnv env;
    env.kind = nas ? law_tools::LawSourceKind::nas : law_tools::LawSourceKind::local_file;
    if (info) env.info = description_facts(*info);
    env.open = law_source_opener(choice);
    env.kb_root = kb_root;
    // The finder travels with the fallback port, so the tools get both ways of looking beyond the
    // library through one handle.
    env.fallback = YuandianFallbackHandle(std::move(fallback), kb_article_finder(kb_root));
    env.receipts = std::move(receipts);
    return build_law_db_tools(env);
}

std::unique_ptr<host_tools::HostTool> nas_law_semantic_tool(LawSourceOpener open,
                                                            const std::optional<std::filesystem::path>& kb_root) {
    return std::make_unique<BoundLawTool>(law_tools::law_semantic_search_tool(law_tools::LawSourceKind::nas),
                                          NasSemanticTool{std::move(open), kb_root});
}

// A null result means no semantic tool. A NAS choice is served at once, without a health check; a
// local one needs a port that passes the gate, and having no source gives null even if a service
// is running.
std::unique_ptr<host_tools::HostTool> register_law_semantic_tool(const LawSourceChoice& choice,
                                                                 const std::optional<std::string>& semantic_addr,
                                                                 const std::optional<std::filesystem::path>& kb_root) {
    if (is_nas_choice(choice)) return nas_law_semantic_tool(law_source_opener(choice), kb_root);
    if (!std::holds_alternative<law_source::LocalChoice>(choice)) return nullptr;
    const auto port = law_semantic::semantic_tool_port(semantic_addr);
    if (!port) return nullptr;
    // The gate has just remembered this answer; no second request.
    const auto health = law_semantic::ready_semantic_health(*port);
    // If no health is remembered, or it has no version, index_version stays empty and the tool's
    // answers say that the match can't be confirmed.
    LocalSemanticTool call{law_source_opener(choice), *port, health ? health->index_corpus_version : std::nullopt,
                           kb_root};
    return std::make_unique<BoundLawTool>(
        law_tools::law_semantic_search_tool(law_tools::LawSourceKind::local_file), std::move(call));
}

// A fresh receipt registry is made for each assembly, so two tool sets don't share citation
// receipts. It goes to the database tools alone; the semantic tool gets none, in line with its
// note that hits don't issue citations.
host_tools::ToolSet assemble_workbench_law_tools(const base::V5Paths& paths,
                                                 const std::optional<std::filesystem::path>& kb_root,
                                                 const std::optional<std::string>& semantic_addr,
                                                 std::shared_ptr<YuandianFallbackPort> fallback) {
    const LawSourceChoice choice = law_source::law_source_choice_or_none(paths);
    auto receipts = std::make_shared<citation_receipts::CitationReceiptRegistry>();
    host_tools::ToolSet tools = register_law_db_tools(choice, std::move(receipts), kb_root, std::move(fallback));
    // The semantic tool is added independently: with no usable service the set simply holds the
    // database tools.
    if (auto semantic = register_law_semantic_tool(choice, semantic_addr, kb_root)) tools.push_back(std::move(semantic));
    return tools;
}

}  // namespace qm::law_db_tools
