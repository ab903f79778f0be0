/*
 * Turns the JSON argument into a typed input and composes the opening message of a research
 * conversation from it. Decoding checks the shape of the fields; the rules on question and framing
 * are applied at the start of composing. Articles are looked up one after another and split into
 * pinned ones and the rest. The rest go to the ordering model while another thread reads the
 * knowledge-base entries, and both results are joined before the message is written. Trouble with
 * the source, the entries or the model leads to a shorter or unordered message, not to a refusal.
 */
#include "tools/legal_research/research_start.h"

#include <algorithm>
#include <array>
#include <future>
#include <set>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "law/law_source/operations.h"
#include "tools/legal_research/kb_clues.h"
#include "law/local_kb/entry_read.h"
#include "law/local_kb/quick_cache.h"

namespace qm::legal_research {

using core::Json;
using law_db::LawArticleIdentityInput;

namespace {

// Keeps "not given" apart from "wrong type": the first is a success holding an empty optional, the
// second an error. An empty string counts as given; for the framing fields it is folded into the
// default later, when they are normalized.
std::expected<std::optional<std::string>, std::string> opt_text(const Json& o, const char* key) {
    const Json* member = core::json_member(o, key, core::JsonNull::absent);
    if (member == nullptr) return std::optional<std::string>();
    if (!member->is_string()) return std::unexpected(fmt::format("{} 应为文本", key));
    return std::optional<std::string>(member->get<std::string>());
}

// A missing or null list reads as empty. One entry that is not text fails the whole list, so a
// caller does not work on part of a choice.
std::expected<std::vector<std::string>, std::string> texts(const Json& o, const char* key) {
    std::vector<std::string> out;
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return out;
    if (!it->is_array()) return std::unexpected(fmt::format("{} 应为文本列表", key));
    for (const auto& v : *it) {
        if (!v.is_string()) return std::unexpected(fmt::format("{} 应为文本列表", key));
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Reads references as sent, without trimming; trim_law_article_identity does that when they are
// compared.
std::expected<std::vector<LawArticleIdentityInput>, std::string> identities(const Json& o, const char* key) {
    std::vector<LawArticleIdentityInput> out;
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return out;
    if (!it->is_array()) return std::unexpected(fmt::format("{} 应为条文列表", key));
    for (const auto& v : *it) {
        if (!v.is_object()) return std::unexpected(fmt::format("{} 应为条文列表", key));
        LawArticleIdentityInput id;
        // Pairs each key with the address of its slot in id, so one check serves all three. The
        // suffix has to be present as well: an article without one sends an empty text.
        for (auto [field, target] : {std::pair{"law_name", &id.law_name}, std::pair{"article_number", &id.article_number},
                                     std::pair{"article_suffix", &id.article_suffix}}) {
            auto f = v.find(field);
            if (f == v.end() || !f->is_string()) return std::unexpected(fmt::format("{}.{} 应为文本", key, field));
            *target = f->get<std::string>();
        }
        id.effective_date = QM_TRY(opt_text(v, "effective_date"));
        out.push_back(std::move(id));
    }
    return out;
}

// Exact comparison, with the date included: an undated reference equals another undated one but
// not a dated one. Blanks count too, so requests are trimmed before they get here.
bool same_identity(const LawArticleIdentityInput& a, const LawArticleIdentityInput& b) {
    return a.law_name == b.law_name && a.article_number == b.article_number && a.article_suffix == b.article_suffix &&
           a.effective_date == b.effective_date;
}

// A confirmed article in two forms: the identity goes into the message, the candidate with its
// text goes to the ordering model.
struct LawClue {
    LawArticleIdentityInput identity;
    RerankCandidate candidate;
    // Set when the lawyer took the article down; such a clue is listed first and is kept out of
    // the model's ordering.
    bool excerpted = false;
};

struct KbItems {
    std::vector<KbResearchClue> materials, notes;
};

// Walks the chosen paths in order and sorts the readable ones into materials and notes. law_kept
// is the number of articles already confirmed, because articles and entries share one overall
// limit.
KbItems load_research_kb_items(const std::optional<std::filesystem::path>& root, const ResearchStartInput& input,
                               std::size_t law_kept) {
    KbItems out;
    if (!root) return out;
    // Unset means no usable search, so nothing is filtered. A set that is present but empty means
    // the search ran and matched nothing, and then only excerpted entries remain.
    std::optional<std::set<std::string>> found;
    std::string joined;
    for (const auto& t : input.search_terms) joined += (joined.empty() ? "" : " ") + t;
    // A search that failed filters nothing: the lawyer's choice stands.
    if (!core::is_blank(joined)) found = local_kb::kb_paths_matching_terms_if_searched(*root, input.search_terms);
    const std::set<std::string> excerpted(input.kb_excerpted.begin(), input.kb_excerpted.end());
    std::set<std::string> added;
    for (const auto& path : input.kb_candidates) {
        // Two limits apply: eight entries, and thirty clues together with the articles. With 27
        // articles kept there is room for three entries; with 30 there is none. Checking before
        // the load avoids reading files that would be left out.
        const std::size_t count = out.materials.size() + out.notes.size();
        if (count >= kKbItemsKept || law_kept + count >= kLawCluesKept) break;
        auto clue = load_kb_research_clue(*root, path);
        // An entry that does not load is passed over and uses up no place, so a later one can take
        // it.
        if (!clue) continue;
        const std::string& rel = clue->relative_path;
        if (found && !found->contains(rel) && !excerpted.contains(rel)) continue;
        // Duplicates are judged by the path the loader reports, not by the spelling in the
        // request.
        if (!added.insert(rel).second) continue;
        // Read the flag before the move below; afterwards the clue, and rel which refers into it,
        // must not be relied on.
        const bool note = clue->is_research_note;
        (note ? out.notes : out.materials).push_back(std::move(*clue));
    }
    return out;
}

}  // namespace

// Only question is required. The first bad field ends the decoding, so the error names one
// problem, in the order the fields are read here.
std::expected<ResearchStartInput, std::string> decode_research_start_input(const Json& j) {
    if (!j.is_object()) return std::unexpected(std::string("input 应为对象"));
    ResearchStartInput in;
    auto q = j.find("question");
    if (q == j.end()) return std::unexpected(std::string("缺少字段 question"));
    if (!q->is_string()) return std::unexpected(std::string("question 应为文本"));
    in.question = q->get<std::string>();
    in.stance = QM_TRY(opt_text(j, "stance"));
    in.region = QM_TRY(opt_text(j, "region"));
    in.time_point = QM_TRY(opt_text(j, "timePoint"));
    in.law_candidates = QM_TRY(identities(j, "lawCandidates"));
    in.law_excerpted = QM_TRY(identities(j, "lawExcerpted"));
    in.kb_candidates = QM_TRY(texts(j, "kbCandidates"));
    in.search_terms = QM_TRY(texts(j, "searchTerms"));
    in.kb_excerpted = QM_TRY(texts(j, "kbExcerpted"));
    // Without a flow the default of the struct, quick, stands. An unknown name is refused instead
    // of falling back to it.
    if (auto flow = QM_TRY(opt_text(j, "flow"))) {
        if (*flow == "quick") in.flow = ResearchFlow::quick;
        else if (*flow == "clause_validity") in.flow = ResearchFlow::clause_validity;
        else if (*flow == "statute_survey") in.flow = ResearchFlow::statute_survey;
        else
            return std::unexpected(fmt::format("unknown variant `{}`, expected one of `quick`, `clause_validity`, `statute_survey`",
                                               *flow));
    }
    return in;
}

std::expected<Json, std::string> compose_research_start(const ResearchStartInputs& inputs, const ResearchStartInput& input) {
    // The checks come first: a refused input opens nothing.
    const auto refuse = [](const std::string& text) {
        // Logs the part before the first colon, for example research_question_empty, and leaves
        // the wording for the user out of the log.
        base::append_diagnostic_log_line("[research-start] compose_rejected code=" + text.substr(0, text.find(':')));
        return std::unexpected(text);
    };
    auto question = validate_research_question(input.question);
    if (!question) return refuse(question.error());
    std::array<std::string, 3> framing;
    // The order stance, region, time point is relied on below, where framing[0] to framing[2] are
    // assigned.
    const std::array<const std::optional<std::string>*, 3> given = {&input.stance, &input.region, &input.time_point};
    for (std::size_t i = 0; i < 3; ++i) {
        auto v = normalize_research_framing(*given[i]);
        if (!v) return refuse(v.error());
        framing[i] = std::move(*v);
    }

    // A source that did not open leaves this empty, and the lookups are skipped. A local failure
    // is just logged; an unreachable service also fills source_note, with its message and the
    // number of articles not checked.
    std::optional<law_source::LawSource> source;
    std::optional<std::pair<std::string, std::size_t>> source_note;
    if (!input.law_candidates.empty() && inputs.open) {
        auto opened = inputs.open();
        if (auto* ready = std::get_if<law_source::SourceReady>(&opened)) source.emplace(std::move(ready->source));
        else if (std::holds_alternative<law_source::SourceLocalFailure>(opened))
            base::append_diagnostic_log_line("[research-start] law_db_open_failed");
        else if (auto* down = std::get_if<law_source::SourceNasUnavailable>(&opened)) {
            source_note.emplace(down->message, input.law_candidates.size());
        }
    }

    std::vector<LawArticleIdentityInput> excerpted;
    for (const auto& e : input.law_excerpted) excerpted.push_back(trim_law_article_identity(e));
    std::vector<LawClue> clues;
    if (source) {
        // The limit counts confirmed clues, not requests, so skipped and repeated requests do not
        // use up places.
        for (std::size_t i = 0; i < input.law_candidates.size() && clues.size() < kLawCluesKept; ++i) {
            const auto& asked = input.law_candidates[i];
            const auto id = trim_law_article_identity(asked);
            // Compares the request, not the library's answer: an undated excerpt matches an
            // undated request even though the article found carries a date.
            const bool is_excerpted =
                std::any_of(excerpted.begin(), excerpted.end(), [&](const auto& e) { return same_identity(e, id); });
            if (id.law_name.empty() || id.article_number.empty()) continue;
            auto view = law_source::get_article_view(*source, asked);
            if (!view) {
                // A coded error ends the lookups, and the count includes the article that met it:
                // failing at index 2 of 5 reports 3. Other errors skip just this article.
                if (view.error().kind == law_db::LawDbError::Kind::Coded) {
                    source_note.emplace(view.error().message(), input.law_candidates.size() - i);
                    break;
                }
                continue;
            }
            if (!view->found || !view->article) continue;
            const auto& a = *view->article;
            // Uses the library's own values, so two requests written differently, say with and
            // without a date, can be recognised as one article.
            LawArticleIdentityInput found{a.law_name, a.article_number, a.article_suffix, a.effective_date};
            auto kept = std::find_if(clues.begin(), clues.end(), [&](const LawClue& c) { return same_identity(c.identity, found); });
            if (kept != clues.end()) {
                // A repeat can add the pin but not remove it.
                kept->excerpted = kept->excerpted || is_excerpted;
                continue;
            }
            clues.push_back({found, {a.law_name, a.article_number, a.article_suffix, a.status, a.status_label, a.content, a.effective_date},
                             is_excerpted});
        }
        law_source::close_law_source(std::move(*source));
    }

    // These point into clues, which must not grow or be reordered from here on.
    std::vector<const LawClue*> pinned, rest;
    for (const auto& c : clues) (c.excerpted ? pinned : rest).push_back(&c);
    std::vector<RerankCandidate> candidates;
    for (const auto* c : rest) candidates.push_back(c->candidate);
    RerankContext context{*question, input.stance, input.region, input.time_point, input.search_terms};
    // The task captures locals by reference; kb.get() below waits for it while they are still
    // alive.
    auto kb = std::async(std::launch::async, [&] { return load_research_kb_items(inputs.kb_root, input, clues.size()); });
    const RerankResult ordered = rerank_research_candidates(inputs.rerank, context, candidates, pinned.size());
    const KbItems items = kb.get();

    ResearchStartContext message;
    for (const auto* c : pinned) message.law_clues.push_back(c->identity);
    std::vector<std::size_t> order = ordered.order;
    std::vector<std::size_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    // Accepts the order only if it names each index of rest once. For three articles 2,0,1 passes,
    // while 2,2,0 falls back to the order chosen, which also keeps the indexing below in range.
    bool permutation = sorted.size() == rest.size();
    for (std::size_t i = 0; permutation && i < sorted.size(); ++i) permutation = sorted[i] == i;
    for (std::size_t i = 0; i < rest.size(); ++i) message.law_clues.push_back(rest[permutation ? order[i] : i]->identity);
    if (ordered.outcome == ResearchRerankOutcome::reranked)
        message.order_note = std::string(kRerankOrderNote) + (pinned.empty() ? "" : std::string(kPinnedFirstNote));
    message.question = *question;
    message.stance = framing[0];
    message.region = framing[1];
    message.time_point = framing[2];
    message.kb_clues = items.materials;
    message.note_clues = items.notes;
    if (source_note) {
        // The service's own message; the line adds its full stop.
        std::string said = source_note->first;
        while (said.ends_with("。")) said.resize(said.size() - std::string_view("。").size());
        message.unreadable_law_clue_count = source_note->second;
        message.unreadable_law_clue_list = said;
    }
    message.flow = input.flow;
    message.has_law_library = inputs.has_law_library;
    message.has_unfilled_placeholder = has_unfilled_placeholder(*question);

    const std::size_t chosen = input.law_candidates.size() + input.kb_candidates.size();
    // Counts whatever was chosen but not listed: repeats, unreadable items, those over the limit
    // and articles the source could not answer for. 31 chosen and 30 kept gives 1. The comparison
    // below keeps the unsigned subtraction from wrapping.
    const std::size_t kept = clues.size() + items.materials.size() + items.notes.size();
    Json out = Json::object();
    out["message"] = compose_research_start_message(message);
    out["dropped"] = chosen > kept ? chosen - kept : 0;
    out["rerank"] = std::string(rerank_outcome_name(ordered.outcome));
    return out;
}

}  // namespace qm::legal_research
