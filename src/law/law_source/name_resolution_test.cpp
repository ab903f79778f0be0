/*
 * Checks name resolution twice: against an in-memory library whose answers each test sets, and
 * against the sample library read through a local file and through the law service. The fake makes
 * rare cases such as superseded twins and failed queries easy to stage, and it records what was
 * asked. Outcomes are flattened by describe into one line, so a table row can check kind, reason,
 * names and their order at once. The shared expect_table holds both real routes to the same
 * answers.
 */
#include "law/law_source/name_resolution.h"

#include <map>

#include "law/law_db/location.h"
#include "law/law_source/law_source_test_support.h"
#include "law/law_source/source.h"

namespace qm::law_source {
namespace {

using law_db::LawNameCandidate;

// Builds a candidate with just the fields the resolver reads, name and status; type and date are
// absent and the label is empty.
LawNameCandidate law(std::string name, std::string status = "effective") {
    return {std::move(name), std::nullopt, std::nullopt, std::move(status), {}};
}

// A library that answers candidate queries from a table and counts them.
class FakeLibrary final : public law_db::LawReaderSource {
public:
    // Keyed by the exact query text, without normalization, so a test must enter a list under the
    // spelling the resolver will ask for.
    std::map<std::string, std::vector<LawNameCandidate>> by_name;
    // While set, it overrides the table and makes each candidate query fail with this error.
    std::optional<LawDbError> failure;
    std::vector<std::string> asked;

    std::expected<std::vector<LawNameCandidate>, LawDbError> law_name_candidates(std::string_view raw) override {
        // Recorded before the failure check, so failed queries count as well.
        asked.emplace_back(raw);
        if (failure) return std::unexpected(*failure);
        auto it = by_name.find(std::string(raw));
        // An unknown name gives an empty list rather than an error, which is what sends the
        // resolver on to further spellings.
        return it == by_name.end() ? std::vector<LawNameCandidate>{} : it->second;
    }
    // Name resolution should need candidate queries alone. The remaining methods return an error,
    // so a resolver that began to rely on one would not get a plausible answer.
    std::expected<bool, LawDbError> law_exists(std::string_view) override { return unused(); }
    std::expected<std::vector<law_db::LawVersionEntry>, LawDbError> law_version_list(std::string_view) override {
        return unused();
    }
    std::expected<std::vector<law_db::LawArticleIndexEntry>, LawDbError> law_version_index(
        std::string_view, const std::optional<std::string>&) override {
        return unused();
    }
    std::expected<std::vector<law_db::ArticleContent>, LawDbError> article_contents(const std::vector<std::int64_t>&) override {
        return unused();
    }
    std::expected<std::vector<law_db::ArticleIdentitiesAnswer>, LawDbError> article_identities(
        std::string_view, const std::vector<std::string>&) override {
        return unused();
    }
    std::expected<law_db::WithinResult, LawDbError> search_within_version(std::string_view,
                                                                          const std::optional<std::string>&,
                                                                          std::string_view, std::uint64_t) override {
        return unused();
    }
    std::expected<law_db::MentionOutcome, LawDbError> articles_mentioning(const std::vector<std::string>&,
                                                                          std::string_view, std::string_view,
                                                                          std::uint64_t) override {
        return unused();
    }

private:
    static std::unexpected<LawDbError> unused() { return std::unexpected(LawDbError::invalid_input("unused")); }
};

// The outcome as one line: kind, names and reason.
std::string describe(const std::expected<LawNameResolution, LawDbError>& r) {
    // An error is shown by its message, which lets the failure test tell a timeout from an
    // unreachable service.
    if (!r) return "error:" + r.error().message();
    return std::visit(
        [](const auto& o) -> std::string {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, NameExact>) return "exact:" + o.official;
            else if constexpr (std::is_same_v<T, NameResolved>) return "resolved:" + o.official + "<" + o.written;
            else if constexpr (std::is_same_v<T, NameNeedsChoice>) {
                std::string s = "choice:" + std::string(name_choice_code(o.reason));
                // Candidates are appended in their given order, so the expected strings also fix
                // that equivalent names precede decorated ones.
                for (auto& c : o.candidates) s += "|" + c.law_name;
                return s;
            } else if constexpr (std::is_same_v<T, NameNotInLibrary>) {
                std::string s = "missing:" + o.suggestion;
                for (auto& c : o.similar) s += "|" + c.law_name;
                return s;
            } else return "fallback:" + o.written;
        },
        *r);
}

TEST(LawNameResolution, ChoiceReasonsOverAFakeLibrary) {
    const std::string interp = "最高人民法院某某解释";
    FakeLibrary lib;
    // Both entries carry an ordinal that the written name lacks, so neither is equivalent and the
    // reason is ordinal_missing.
    lib.by_name["某某解释"] = {law(interp + "（一）"), law(interp + "（二）")};
    lib.by_name["某某办法"] = {law("某某办法（试行）")};
    // Two equivalents with the same name but different status, plus a decorated one. The
    // superseded twin is not filtered out, so the reason is multiple and the name appears twice in
    // the answer.
    lib.by_name["关于审理甲案件的解释"] = {law("最高人民法院关于审理甲案件的解释"), law("最高人民法院关于审理甲案件的解释", "superseded"),
                                 law("关于审理甲案件的解释（一）")};
    // A lone equivalent that is superseded, which must be offered for confirmation instead of
    // resolved.
    lib.by_name["关于审理乙案件的解释"] = {law("最高人民法院关于审理乙案件的解释", "superseded")};
    // The same law is entered under two query texts: the shorter name serves direct and base-title
    // queries, the full name serves the query made through the abbreviation table.
    lib.by_name["关于审理丙案件的解释"] = {law("最高人民法院关于审理丙案件的解释")};
    lib.by_name["最高人民法院关于审理丙案件的解释"] = {law("最高人民法院关于审理丙案件的解释")};
    const auto table = parse_law_alias_table("丙解释 => 最高人民法院关于审理丙案件的解释\n");

    // The two rows with a year or document number reach the same law by different routes. The one
    // with 法释 is cut to its base title and found by that query; 丙解释2020年 is cut to 丙解释 and goes
    // through the table. Both end as year_or_doc_number although the law is in force.
    const std::pair<std::string_view, std::string> cases[] = {
        {"某某解释", "choice:ordinal_missing|" + interp + "（一）|" + interp + "（二）"},
        {"某某办法", "choice:trial_suffix|某某办法（试行）"},
        {"关于审理甲案件的解释", "choice:multiple|最高人民法院关于审理甲案件的解释|最高人民法院关于审理甲案件的解释|关于审理甲案件的解释（一）"},
        {"关于审理乙案件的解释", "choice:not_current|最高人民法院关于审理乙案件的解释"},
        {"关于审理丙案件的解释", "resolved:最高人民法院关于审理丙案件的解释<关于审理丙案件的解释"},
        {"关于审理丙案件的解释（法释〔2020〕25号）", "choice:year_or_doc_number|最高人民法院关于审理丙案件的解释"},
        {"丙解释2020年", "choice:year_or_doc_number|最高人民法院关于审理丙案件的解释"},
        {"丙解释", "resolved:最高人民法院关于审理丙案件的解释<丙解释"},
        {"《 》", "missing:"},
        {"  ", "missing:"},
    };
    for (auto& [written, expected] : cases) EXPECT_EQ(describe(resolve_law_name(lib, table, written)), expected) << written;

    // A name of marks only asks the library nothing.
    lib.asked.clear();
    EXPECT_EQ(describe(resolve_law_name(lib, {}, "《 》")), "missing:");
    EXPECT_TRUE(lib.asked.empty());
}

TEST(LawNameResolution, SevenEquivalentCandidatesAnswerFive) {
    FakeLibrary lib;
    // Even positions are superseded, so the first match is not in force and the exact answer below
    // also shows that status plays no part there.
    for (int i = 0; i < 7; ++i) lib.by_name["戊条例"].push_back(law("戊条例", i % 2 ? "effective" : "superseded"));
    auto r = resolve_law_name(lib, {}, "戊条例");
    ASSERT_TRUE(r.has_value());
    // The same normal form answers Exact before any counting.
    EXPECT_EQ(describe(r), "exact:戊条例");
    // With the court's name in front, the normal forms differ from the written one but still count
    // as equivalent. All seven come from the first query, where repeated names are not merged, so
    // the list exceeds the limit and is cut to five.
    for (auto& c : lib.by_name["戊条例"]) c.law_name = "最高人民法院戊条例";
    auto choice = resolve_law_name(lib, {}, "戊条例");
    ASSERT_TRUE(choice && std::holds_alternative<NameNeedsChoice>(*choice));
    EXPECT_EQ(std::get<NameNeedsChoice>(*choice).candidates.size(), 5u);
    EXPECT_EQ(std::get<NameNeedsChoice>(*choice).reason, NameChoiceReason::multiple);
}

TEST(LawNameResolution, FailuresOfTheCandidateQuery) {
    base::recent_log_lines();
    FakeLibrary lib;
    lib.failure = LawDbError::query_failed("disk I/O error");
    // The log may already hold lines from other tests, so only those added after this point are
    // counted.
    auto before = base::recent_log_lines().size();
    EXPECT_EQ(describe(resolve_law_name(lib, {}, "《民法典》")), "fallback:民法典");
    // One query shows that the resolver stops at the failure and does not try the spelling with
    // the country name.
    EXPECT_EQ(lib.asked.size(), 1u);
    auto lines = base::recent_log_lines();
    std::size_t n = 0;
    for (std::size_t i = before; i < lines.size(); ++i) n += lines[i].find("[law-name] candidates query failed") != std::string::npos;
    EXPECT_EQ(n, 1u);

    // The coded form of the same failure must also fall back.
    lib.failure = LawDbError::coded("query_failed", "查询失败");
    EXPECT_EQ(describe(resolve_law_name(lib, {}, "民法典")), "fallback:民法典");
    // A timeout is not treated as a failed query: it reaches the caller as an error, as does the
    // unreachable service below.
    lib.failure = LawDbError::query_timeout();
    EXPECT_EQ(describe(resolve_law_name(lib, {}, "民法典")), "error:查询超时");
    lib.failure = LawDbError::coded("unreachable", "连不上 NAS 法条服务");
    EXPECT_EQ(describe(resolve_law_name(lib, {}, "民法典")), "error:连不上 NAS 法条服务");
}

// The same names over the sample library, through the local file and our law service.
class LawNameResolutionSourceTest : public testing::LawSourceTest {
protected:
    void expect_table(law_db::LawReaderSource& reader) {
        // One abbreviation for each outcome of the table stage: a law no longer in force, one that
        // resolves, and one whose full name the library lacks.
        const auto table = parse_law_alias_table(
            "旧合同法 => 中华人民共和国合同法 ## 已废止\n"
            "民诉法 => 中华人民共和国民事诉讼法 ## 通行简称\n"
            "不在库法 => 中华人民共和国不在库法\n");
        // 行诉法 is absent from the table above, so its suggestion comes from the abbreviations built
        // into law_db. It is reported as missing rather than resolved, because such an expansion
        // is offered but not followed.
        const std::pair<std::string_view, std::string_view> cases[] = {
            {"中华人民共和国民法典", "exact:中华人民共和国民法典"},
            {"《民法典》", "exact:中华人民共和国民法典"},
            {"最高院关于适用《中华人民共和国民事诉讼法》的司法解释",
             "exact:最高人民法院关于适用《中华人民共和国民事诉讼法》的解释"},
            {"民诉法", "resolved:中华人民共和国民事诉讼法<民诉法"},
            {"旧合同法", "choice:not_current|中华人民共和国合同法"},
            {"不在库法", "missing:中华人民共和国不在库法"},
            {"行诉法", "missing:行政诉讼法"},
        };
        for (auto& [written, expected] : cases)
            EXPECT_EQ(describe(resolve_law_name(reader, table, written)), expected) << written;
    }
};

TEST_F(LawNameResolutionSourceTest, SampleLibraryOverTheLocalFile) {
    auto db = law_db::open_law_file(sample_copy());
    ASSERT_TRUE(db.has_value());
    // The opened file is moved into the source, and the reader is built over that source.
    // Declaring the source first means it is destroyed after the reader.
    LawSource source{std::move(*db)};
    LawSourceReader reader(source);
    expect_table(reader);
}

TEST_F(LawNameResolutionSourceTest, SampleLibraryOverTheLawService) {
    // The service and the client below are given the same token. The served copy has its own file
    // name, and the expectations are those of the local file, so a difference points to the
    // transport.
    start_service(sample_copy("served.db"), testing::kServiceToken);
    auto address = parse_nas_address(service_url());
    ASSERT_TRUE(address.has_value());
    auto client = connect_nas_law_client(*address, kLawSourceClientOptions, fixed_nas_token(testing::kServiceToken));
    ASSERT_TRUE(client.has_value()) << client.error().message();
    LawSource source{std::move(*client)};
    LawSourceReader reader(source);
    expect_table(reader);
}

}  // namespace
}  // namespace qm::law_source
