/*
 * Opens the chosen source once, asks the article finder about each citation with a non-zero
 * number, and reduces the answers to check results keyed by the citation. If the source can't be
 * opened, one label stands for the whole list and no article is asked. A failed lookup marks only
 * its own citation, and the loop goes on. The data cutoff is read once, up front, and goes into
 * the results for articles in force.
 */
#include "law/law_source/citation_recheck.h"

#include "law/citation_law_identity/law_identity.h"
#include "foundation/core/utf8.h"
#include "law/law_source/article_finder.h"

namespace qm::law_source {

namespace {

// An absent cutoff, or a null local handle, gives an empty string, so callers can't tell the two
// apart.
std::string source_data_cutoff(const LawSource& source) {
    if (source.is_local()) {
        const auto& db = std::get<law_db::LawDbHandle>(source.handle);
        return db && db->info.data_cutoff ? *db->info.data_cutoff : std::string();
    }
    const auto& client = std::get<NasLawClient>(source.handle);
    return client.info.data_cutoff.value_or("");
}

CitedArticleCheck check_of(const std::expected<ArticleFindOutcome, LawDbError>& answer, const std::string& cutoff) {
    if (!answer) return CheckSourceUnavailable{};
    if (auto* found = std::get_if<ArticleFound>(&*answer)) {
        if (!found->view.article) return CheckNotRetrieved{};
        const law_db::ArticleRecord& record = *found->view.article;
        const std::string excerpt = basis_excerpt(record.content);
        // "pending" decides before the current-authority flag.
        if (record.status == "pending") return CheckNotYetInForce{record.law_name, excerpt, found->written_name};
        if (record.usable_as_current_authority) return CheckCurrent{record.law_name, excerpt, cutoff, found->written_name};
        return CheckNotCurrent{record.law_name, excerpt, found->written_name};
    }
    if (auto* choice = std::get_if<ArticleNeedsChoice>(&*answer))
        return CheckNameToConfirm{choice->candidates, static_cast<std::uint8_t>(choice->reason)};
    if (std::holds_alternative<ArticleNotInLaw>(*answer)) return CheckArticleMissing{};
    if (std::holds_alternative<ArticleLawNotInLibrary>(*answer)) return CheckLawMissing{};
    return CheckNotRetrieved{};
}

}  // namespace

std::string article_label(std::uint32_t number) { return "第" + citation_law_identity::to_chinese_numeral(number) + "条"; }

std::string basis_excerpt(std::string_view text) {
    std::string joined;
    std::string piece;
    auto flush = [&] {
        if (piece.empty()) return;
        if (!joined.empty()) joined += ' ';
        joined += piece;
        piece.clear();
    };
    // White space ends a piece and flush adds one space only between pieces, so runs collapse and
    // both ends are trimmed: "  甲词\n\t乙词  " becomes "甲词 乙词".
    for (const core::Utf8Step& step : core::Utf8Scalars(text)) {
        if (core::is_unicode_whitespace(step.scalar)) flush();
        else core::append_utf8(piece, step.scalar);
    }
    flush();
    // The limit counts Unicode scalars, joining spaces included, not bytes: 60 pass uncut, while
    // 61 are cut to 60 and get the ellipsis.
    if (core::count_scalars(joined) <= 60) return "节选：" + joined;
    return "节选：" + std::string(core::prefix_scalars(joined, 60)) + "……";
}

CitedArticleRecheck recheck_cited_articles(std::vector<CitedArticleKey> citations, const LawSourceChoice& choice,
                                           const LawAliasTable& aliases) {
    auto opened = open_law_source(choice);
    if (std::holds_alternative<SourceNotConfigured>(opened) || std::holds_alternative<SourceOff>(opened))
        return RecheckNotLookedUp{"未回查：未配置法条来源"};
    if (std::holds_alternative<SourceLocalFailure>(opened)) return RecheckNotLookedUp{"未回查：本机法条库打不开"};
    if (std::holds_alternative<SourceNasUnavailable>(opened)) return RecheckNotLookedUp{"未回查：来源连不上"};
    // The failures were returned above, so what is left must be SourceReady; std::get throws on
    // any other alternative.
    LawSource source = std::move(std::get<SourceReady>(opened).source);
    const std::string cutoff = source_data_cutoff(source);

    RecheckLookedUp out;
    for (auto& [law_name, number] : citations) {
        if (number == 0) continue;
        const law_db::LawArticleIdentityInput request{law_name, article_label(number), "", std::nullopt};
        auto answer = find_law_article(source, aliases, request);
        // The key keeps the law name as cited, not as resolved, so the caller can find its own
        // citation again. A repeated citation overwrites its earlier entry.
        out.checks.insert_or_assign(CitedArticleKey{law_name, number}, check_of(answer, cutoff));
    }
    close_law_source(std::move(source));
    return out;
}

}  // namespace qm::law_source
