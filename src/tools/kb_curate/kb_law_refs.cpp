/*
 * Checks a cited law article in two places, the open law source first and the knowledge base's law
 * texts second, and reads a loosely written citation into law, article and suffix. A run opens the
 * source, passes it to the checks through the context, and closes it at the end. The context also
 * carries state between checks: once a remote source has failed, later checks go straight to the
 * knowledge base. A check answers with a status and the identity it settled on, and lookup
 * failures are logged and turned into a weaker status instead of being passed to the caller.
 */
#include "tools/kb_curate/kb_law_refs.h"

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "tools/kb_curate/kb_law_lookup.h"
#include "tools/kb_curate/kb_mentions.h"
#include "tools/law_db_tools/law_quick.h"
#include "law/law_source/article_finder.h"

namespace qm::kb_curate {

namespace {

// Full-width digits are not in this set, so law_ref_from_raw rejects an article number written
// with them.
constexpr std::u32string_view kNumerals = U"0123456789一二三四五六七八九十百千零〇两";

bool is_numeral(char32_t c) { return kNumerals.find(c) != std::u32string_view::npos; }

// White space is ruled out first because tab and newline lie below 0x20. They pass as ordinary
// blanks, and clip_text can then collapse them instead of gluing two words together.
bool is_control(char32_t c) {
    return !core::is_unicode_whitespace(c) && (c < 0x20 || (c >= 0x7F && c <= 0x9F));
}

std::string without_whitespace(std::string_view text) {
    std::string out;
    for (core::Utf8Step s : core::Utf8Scalars(text))
        if (!core::is_unicode_whitespace(s.scalar)) core::append_utf8(out, s.scalar);
    return out;
}

// Keeps names in the order they were first added and compares them exactly after trimming, so a
// blank or repeated name is not searched twice.
void add_name(std::vector<std::string>& names, std::string_view raw) {
    const std::string name(core::trim_unicode_whitespace(raw));
    if (name.empty()) return;
    for (const auto& n : names)
        if (n == name) return;
    names.push_back(name);
}

// Blank text counts as absent, so an effective date of mere spaces does not act as a date. A value
// that is kept comes back untrimmed.
std::optional<std::string> non_blank(const std::optional<std::string>& v) {
    if (!v || core::is_blank(*v)) return std::nullopt;
    return v;
}

KbLawRefOutcome unverified(const HeaderLawRef& ref) { return {KbLawRefStatus::unverified, ref, std::nullopt, std::nullopt}; }

// A reference with an effective date is not looked up here and stays unverified, as does one with
// no usable name or no open knowledge base. Article and suffix are joined for the search: 第十条 and
// 之一 become 第十条之一.
KbLawRefOutcome search_kb(KbLawCheckContext& context, const HeaderLawRef& ref, const std::vector<std::string>& names) {
    if (non_blank(ref.effective) || names.empty() || !context.kb) return unverified(ref);
    const auto answer = local_kb::find_article_in_kb_laws(names, ref.article + ref.suffix, *context.kb);
    const auto* record = std::get_if<local_kb::KbArticleRecord>(&answer);
    // Just these two kinds of record count as proof. A different answer from the search, or a
    // record of another kind, leaves the reference unverified.
    if (!record ||
        (record->kind != local_kb::KbTextKind::FullText && record->kind != local_kb::KbTextKind::YuandianCache))
        return unverified(ref);
    // The record supplies the law name unless its own is blank. Article and suffix are those asked
    // for, and no date is claimed.
    HeaderLawRef found{core::is_blank(record->law_name) ? ref.law : record->law_name, ref.article, ref.suffix,
                       std::nullopt};
    return {KbLawRefStatus::verified_outside, std::move(found), std::nullopt,
            local_kb_source_label(static_cast<std::uint8_t>(record->kind))};
}

}  // namespace

std::string_view law_db_status_word(KbLawDbStatus status) {
    switch (status) {
        case KbLawDbStatus::checked: return "checked";
        case KbLawDbStatus::unconfigured: return "unconfigured";
        case KbLawDbStatus::off: return "off";
        case KbLawDbStatus::unavailable: return "unavailable";
    }
    // Reached when the value matches no enumerator, for example after a cast from a number.
    return "unavailable";
}

std::string_view law_ref_status_word(KbLawRefStatus status) {
    switch (status) {
        case KbLawRefStatus::verified: return "verified";
        case KbLawRefStatus::verified_not_current: return "verified_not_current";
        case KbLawRefStatus::verified_outside: return "verified_outside";
        case KbLawRefStatus::unverified: return "unverified";
    }
    return "unverified";
}

// On success the source moves into the result, which then owns it until
// close_law_source_for_checks. The three other results leave the source empty and differ in
// status, and just the last of them is logged, since an unset or switched-off library is a matter
// of settings.
LawSourceForChecks open_law_source_for_checks(const std::function<law_source::LawSourceOpen()>& open) {
    LawSourceForChecks out;
    auto opened = open();
    if (auto* ready = std::get_if<law_source::SourceReady>(&opened)) {
        out.source = std::move(ready->source);
        out.status = KbLawDbStatus::checked;
    } else if (std::holds_alternative<law_source::SourceNotConfigured>(opened)) {
        out.status = KbLawDbStatus::unconfigured;
    } else if (std::holds_alternative<law_source::SourceOff>(opened)) {
        out.status = KbLawDbStatus::off;
    } else {
        out.status = KbLawDbStatus::unavailable;
        base::append_diagnostic_log_line("[kb_annotate] law_db_unavailable");
    }
    return out;
}

void close_law_source_for_checks(LawSourceForChecks& opened) {
    // Moving out of the optional's value leaves the optional engaged, so the reset below is what
    // makes a second close do nothing.
    if (opened.source) law_source::close_law_source(std::move(*opened.source));
    opened.source.reset();
}

// Asks the law source first. A hit is then checked for its standing, a lookup error falls through
// to the knowledge base, and a miss goes there just when there is another name worth trying. When
// the answer is unverified, the caller gets back the reference as it was passed in.
KbLawRefOutcome check_law_ref(KbLawCheckContext& context, const HeaderLawRef& ref,
                              const std::vector<std::string>& extra_names) {
    std::vector<std::string> names;
    // The cited name goes in first, so it stays ahead of the extra names.
    add_name(names, ref.law);
    for (const auto& n : extra_names) add_name(names, n);
    // A recorded NAS failure skips the source for the rest of this context, so a run with many
    // references does not wait on a dead service each time.
    if (context.source && !context.nas_failure) {
        // An empty table that outlives the call, so the argument below can bind to a reference
        // whether or not the context has aliases.
        static const law_source::LawAliasTable kNoAliases;
        const law_db::LawArticleIdentityInput request{ref.law, ref.article, ref.suffix, non_blank(ref.effective)};
        auto found = law_source::find_law_article(*context.source, context.aliases ? *context.aliases : kNoAliases,
                                                  request);
        if (!found) {
            // Just a remote failure is remembered. A local one is logged, and the next reference
            // tries the source again.
            if (!context.source->is_local()) {
                context.nas_failure = found.error().message();
                base::append_diagnostic_log_line("[kb_annotate] law_ref_recheck class=nas_unavailable");
            } else {
                base::append_diagnostic_log_line("[kb_annotate] law_ref_lookup_failed class=" +
                                                 law_source::law_error_class(found.error()));
            }
            return search_kb(context, ref, names);
        }
        if (auto* hit = std::get_if<law_source::ArticleFound>(&*found)) {
            // Standing is asked for the article the library returned, with its own law name and
            // date, because an alias or a missing date may have led to a row that differs from the
            // citation. Without a returned article the citation itself is used.
            HeaderLawRef library = ref;
            if (hit->view.article) {
                const auto& a = *hit->view.article;
                library = {a.law_name, a.article_number, a.article_suffix, non_blank(a.effective_date)};
            }
            const auto status = law_db_tools::law_article_status(
                *context.source, {library.law, library.article, library.suffix, library.effective});
            // The article was found but its standing could not be read, so nothing is claimed
            // about it and the knowledge base is not consulted.
            if (!status.found) {
                base::append_diagnostic_log_line("[kb_annotate] law_ref_recheck class=standing_failed");
                return unverified(ref);
            }
            if (status.usable_as_current_authority) return {KbLawRefStatus::verified, library, std::nullopt, std::nullopt};
            // A blank label is replaced by a general one, so this status comes with a text to
            // show.
            return {KbLawRefStatus::verified_not_current, library, non_blank(status.status_label).value_or("非现行"),
                    std::nullopt};
        }
        if (auto* other = std::get_if<law_source::ArticleLawNotInLibrary>(&*found);
            other && !core::is_blank(other->suggestion)) {
            // This list replaces the earlier one: the cited name without title marks, then the
            // library's suggestion, then the extra names.
            std::vector<std::string> tried;
            add_name(tried, law_source::strip_book_title_marks(ref.law));
            add_name(tried, other->suggestion);
            for (const auto& n : extra_names) add_name(tried, n);
            return search_kb(context, ref, tried);
        }
        // The library lacks the law or the article: only a name carrying
        // revision remarks is worth a search of the knowledge base.
        if (strip_revision_remarks(ref.law) == ref.law) return unverified(ref);
    }
    // Reached without a usable source, or when the library missed a name that carries revision
    // remarks.
    return search_kb(context, ref, names);
}

// Law and article must hold text, while the suffix may be empty and the date absent. Each part
// present must pass the same length and character test.
bool is_well_formed_law_ref(const HeaderLawRef& ref) {
    if (core::is_blank(ref.law) || core::is_blank(ref.article)) return false;
    auto ok = [](std::string_view t) {
        // Counts characters, not bytes: 200 Chinese characters take 600 bytes in UTF-8 and still
        // pass.
        if (core::count_scalars(t) > 200) return false;
        for (core::Utf8Step s : core::Utf8Scalars(t))
            if (is_control(s.scalar)) return false;
        return true;
    };
    return ok(ref.law) && ok(ref.article) && ok(ref.suffix) && (!ref.effective || ok(*ref.effective));
}

std::string clip_text(std::string_view text, std::size_t limit) {
    std::string kept;
    for (core::Utf8Step s : core::Utf8Scalars(text))
        if (!is_control(s.scalar)) core::append_utf8(kept, s.scalar);
    // Control characters are already gone here, so blanks that stood on both sides of one now
    // merge into a single blank.
    const std::string collapsed = local_kb::collapse_whitespace(kept);
    // The trim comes after the cut because the cut can end on a blank: "ab cd" with a limit of 3
    // gives "ab " and then "ab".
    return std::string(core::trim_unicode_whitespace(core::prefix_scalars(collapsed, limit)));
}

// Accepts an article with or without 第 and 条 and writes it back in full: "577" becomes 第577条, and
// "第十条之一" becomes 第十条 with suffix 之一. Nothing is returned when the law name is empty or the number
// is not made of numerals alone.
std::optional<HeaderLawRef> law_ref_from_raw(const RawLaw& raw) {
    // The title marks stripped below take three bytes each in UTF-8, which is the 3 in the erase
    // and resize calls.
    std::string law = clip_text(raw.law_name, 200);
    while (law.starts_with("《") || law.starts_with("》")) law.erase(0, 3);
    while (law.ends_with("《") || law.ends_with("》")) law.resize(law.size() - 3);
    // Trimmed again because the marks may have enclosed blanks, as in 《 民法典 》.
    law = std::string(core::trim_unicode_whitespace(law));
    if (law.empty()) return std::nullopt;

    const std::string article_text = without_whitespace(clip_text(raw.article_number, 200));
    // The first 条 splits the number from what may be a suffix. Without one the whole text must be
    // a number, so "十之一" is refused further down.
    const std::size_t cut = article_text.find("条");
    std::string head = cut == std::string::npos ? article_text : article_text.substr(0, cut);
    const std::string tail = cut == std::string::npos ? std::string() : article_text.substr(cut + 3);
    if (head.starts_with("第")) head.erase(0, 3);
    if (head.empty()) return std::nullopt;
    // One foreign character refuses the whole reference, so a range such as 十至十五 is not read as a
    // single article.
    for (core::Utf8Step s : core::Utf8Scalars(head))
        if (!is_numeral(s.scalar)) return std::nullopt;

    // Takes 之 and the numerals right after it and ignores the rest: 之一第二款 gives 之一, while 之
    // without a numeral gives nothing.
    auto suffix_of = [](std::string_view text) -> std::optional<std::string> {
        const std::string t = without_whitespace(text);
        if (!t.starts_with("之")) return std::nullopt;
        std::string run;
        for (core::Utf8Step s : core::Utf8Scalars(std::string_view(t).substr(3))) {
            if (!is_numeral(s.scalar)) break;
            core::append_utf8(run, s.scalar);
        }
        if (run.empty()) return std::nullopt;
        return "之" + run;
    };
    std::string suffix;
    // A readable suffix field wins over one written behind 条 in the article number.
    if (auto s = suffix_of(clip_text(raw.article_suffix, 200))) suffix = *s;
    else if (auto t = suffix_of(tail)) suffix = *t;
    return HeaderLawRef{law, "第" + head + "条", suffix, std::nullopt};
}

HeaderLawRef stored_law_ref(const HeaderLawRef& ref, bool keep_effective) {
    return {ref.law, ref.article, ref.suffix, keep_effective ? non_blank(ref.effective) : std::nullopt};
}

}  // namespace qm::kb_curate
