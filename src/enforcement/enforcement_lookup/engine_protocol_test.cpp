/*
 * Checks the protocol functions directly, with literal message lines and small files in a
 * temporary folder, and starts no engine. The message tests feed lines through the decoder and
 * look at the resulting variant; the summary test uses decoded events as its input, so it depends
 * on the decoder as well. The other tests are mostly tables whose rows each aim at one rule or
 * boundary. Only the file test touches the disk, and it builds its own folder and removes it at
 * the end.
 */
#include "enforcement/enforcement_lookup/engine_protocol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/core/ids.h"

namespace qm::enforcement_lookup {
namespace {

namespace fs = std::filesystem;

TEST(EngineMessages, DecodingKeepsOnlyWhatTheHostReads) {
    EXPECT_FALSE(decode_engine_message("plain text").has_value());
    EXPECT_FALSE(decode_engine_message("[1,2]").has_value());
    EXPECT_FALSE(decode_engine_message(R"({"type":"progress","page":"xgl"})").has_value());  // no ref
    // A blank ref is trimmed to nothing and counts as missing.
    EXPECT_FALSE(decode_engine_message(R"({"type":"progress","ref":" ","page":"xgl"})").has_value());
    EXPECT_FALSE(decode_engine_message(R"({"type":"mystery"})").has_value());

    // The fractional deadline costs only that field: the event survives, and the absent stage
    // becomes "query".
    auto p = decode_engine_message(R"({"type":"progress","ref":"p1","page":"xgl","humanDeadlineMs":1.5})");
    ASSERT_TRUE(p.has_value());
    const auto& progress = std::get<EngineProgress>(*p);
    EXPECT_EQ(progress.stage, "query");
    EXPECT_FALSE(progress.human_deadline_ms.has_value());
    // The blanks around the object must not keep the line from being decoded.
    auto d = decode_engine_message(
        R"( {"type":"progress","ref":"p1","page":"xgl","stage":"captcha-need-human","humanDeadlineMs":1700000000000} )");
    EXPECT_EQ(std::get<EngineProgress>(*d).human_deadline_ms, 1700000000000);

    // The 7 in the rows is skipped while the total stays 3 as sent. The blank court becomes an
    // absent value, and the unknown member "raw" has no effect.
    auto page = decode_engine_message(
        R"({"type":"page","ref":"p1","page":"shixin","total":3,"rows":[7,{"caseNo":" （2024）粤执1号 ","court":"","raw":"x"}]})");
    ASSERT_TRUE(page.has_value());
    const auto& r = std::get<EnginePageResult>(*page);
    EXPECT_EQ(r.status, "site-error");
    EXPECT_EQ(r.total, 3u);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].case_no, std::string("（2024）粤执1号"));
    EXPECT_FALSE(r.rows[0].court.has_value());

    // A null case number does not reject the report, unlike a missing path.
    auto file = decode_engine_message(R"({"type":"file","ref":"p1","page":"shixin","kind":"x","caseNo":null,"path":"p1/shixin/merged.pdf"})");
    EXPECT_EQ(std::get<EngineFileReport>(*file).path, "p1/shixin/merged.pdf");
    EXPECT_TRUE(std::holds_alternative<EngineDone>(*decode_engine_message(R"({"type":"done"})")));
}

TEST(EngineMessages, StatsSummary) {
    EXPECT_EQ(engine_stats_summary({}), "none");
    std::vector<EngineEvent> events;
    // The first message says 9 and the second 2, so the expected text shows that the last one wins
    // and nothing is added up.
    events.push_back(*decode_engine_message(R"({"type":"stats","need_human":9})"));
    events.push_back(*decode_engine_message(
        R"({"type":"stats","need_human":2,"relaunched_headful":true,"word_switches":0,"captcha_types":{"slider":1},"auto_passed":0})"));
    EXPECT_EQ(engine_stats_summary(events),
              "need_human=2 relaunched_headful=true word_switches=0 captcha_types={\"slider\": Number(1)} auto_passed=0");
}

TEST(EngineFiles, ResolutionChecks) {
    const fs::path work = fs::temp_directory_path() / ("qm-engine-files-" + core::new_uuid_v4());
    fs::create_directories(work / "p1" / "shixin");
    // The upper-case extension lets the success case at the end prove that the comparison ignores
    // case.
    std::ofstream(work / "p1" / "shixin" / "merged.PDF") << "%PDF";
    std::ofstream(work / "p1" / "shixin" / "shot.jpg") << "x";
    fs::create_directories(work / "p1" / "dir.pdf");
    // The link's target would pass by itself, so a refusal can only come from the link.
    fs::create_symlink(work / "p1" / "shixin" / "merged.PDF", work / "p1" / "link.pdf");
    {
        std::ofstream big(work / "p1" / "big.pdf", std::ios::binary);
        // Writing one byte at offset 20 MiB makes the file 20971521 bytes long, one over the
        // limit.
        big.seekp(20 * 1024 * 1024);
        big.put('x');
    }
    // Each row passes the checks that come before the one it names. The two traversal rows lead to
    // an existing file, so only the form of the path can refuse them, and "noext" does not exist
    // but is stopped at its extension first.
    struct Case {
        std::string_view rel, code;
    } cases[] = {
        {"  ", "engine_path_empty"},
        {"/etc/passwd.pdf", "engine_path_absolute"},
        {"p1\\shixin\\merged.pdf", "engine_path_backslash"},
        {"p1/../p1/shixin/merged.PDF", "engine_path_traversal"},
        {"./p1/shixin/merged.PDF", "engine_path_traversal"},
        {"p1/shixin/shot.jpg", "engine_path_extension_rejected"},
        {"p1/shixin/noext", "engine_path_extension_rejected"},
        {"p1/shixin/absent.pdf", "engine_file_missing"},
        {"p1/dir.pdf", "engine_path_not_a_regular_file"},
        {"p1/link.pdf", "engine_path_not_a_regular_file"},
        {"p1/big.pdf", "engine_file_too_large"},
    };
    for (const Case& c : cases) {
        auto r = resolve_engine_file(work, c.rel);
        ASSERT_FALSE(r.has_value()) << c.rel;
        EXPECT_EQ(r.error(), c.code) << c.rel;
    }
    auto ok = resolve_engine_file(work, " p1/shixin/merged.PDF ");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(*ok, work / "p1" / "shixin" / "merged.PDF");
    fs::remove_all(work);
}

// Pairs each redacted shape with near misses that must stay untouched. In the first two rows the
// final X or x goes with the digits, while the blank or full stop after it remains.
TEST(EngineTexts, RedactionOfCredentialDigits) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"id 11010519491231002X end", "id <redacted-digits> end"},
        {"id 11010519491231002x.", "id <redacted-digits>."},
        {"old 110101800101001", "old <redacted-digits>"},
        {"code 91440300708461136T!", "code <redacted-digits>!"},
        {"mixed AB12CD34EF56GH78", "mixed AB12CD34EF56GH78"},  // 16 characters, no 15-digit run
        {"n=12345678901234", "n=12345678901234"},               // 14 digits
        {"bad 9I4403007084I1136T", "bad 9I4403007084I1136T"},   // I is no code character
    };
    for (const Case& c : cases) EXPECT_EQ(redact_credential_digits(c.in), c.out) << c.in;
}

TEST(EngineOutcome, StatusOfUnreportedPagesAndDebugForm) {
    EXPECT_EQ(engine_outcome_status_code(EngineExit::with_code(0)), "not-run");
    EXPECT_EQ(engine_outcome_status_code(EngineExit::with_code(3)), "browser_missing");
    EXPECT_EQ(engine_outcome_status_code(EngineExit::with_code(5)), "site-error");
    EXPECT_EQ(engine_outcome_status_code(EngineExit::timed_out()), "page-timeout");
    EXPECT_EQ(engine_outcome_status_code(EngineExit::cancelled()), "cancelled");
    EXPECT_EQ(engine_outcome_status_code(EngineExit::spawn_failed("x")), "site-error");
    // The lowest 32-bit value must print with its sign and without truncation.
    EXPECT_EQ(engine_exit_debug(EngineExit::with_code(-2147483648)), "Code(-2147483648)");
    EXPECT_EQ(engine_exit_debug(EngineExit::spawn_failed("spawn_failed:nope")), "SpawnFailed(\"spawn_failed:nope\")");
}

// One person in five categories gives 5 * 180 + 60 = 960, capped to 840, then 780 / 5 = 156 per
// page and 126 for the human wait. Zero people give the floor values, and the UINT64_MAX row
// overflows the page count and must end at the same floors under the full cap.
TEST(LookupBudgetTable, WorkedValues) {
    struct Case {
        std::uint64_t people, categories, budget, page, human;
    } cases[] = {
        {1, 1, 240, 180, 150}, {1, 2, 420, 180, 150}, {1, 3, 600, 180, 150}, {2, 2, 780, 180, 150},
        {1, 5, 840, 156, 126}, {2, 3, 840, 130, 100}, {3, 3, 840, 86, 56},    {0, 3, 60, 20, 5},
        {UINT64_MAX, 3, 840, 20, 5},
    };
    for (const Case& c : cases) {
        const LookupBudget b = compute_lookup_budget(c.people, c.categories);
        EXPECT_EQ(b.budget_secs, c.budget) << c.people << "x" << c.categories;
        EXPECT_EQ(b.page_budget_secs, c.page) << c.people << "x" << c.categories;
        EXPECT_EQ(b.human_wait_secs, c.human) << c.people << "x" << c.categories;
    }
}

}  // namespace
}  // namespace qm::enforcement_lookup
