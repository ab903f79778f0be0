/*
 * Checks the case material tools and the workspace attachment tools against a test database and
 * files in a temporary directory. Two fixtures seed that state: one stores two readable text views
 * of a case, the other adds text files to a workspace. The tests call the tools either by name
 * through the dispatcher or by position in the tool set, and compare the JSON answers. Where a
 * state arises from a later event, such as a retired view or a changed original, the test writes
 * it by SQL or to disk between calls. The tests of text matching and catalog digests need no
 * fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "tools/workspace_tools/attachment_tools.h"
#include "agent/agent_tools/dispatcher.h"
#include "foundation/base/diagnostic_log.h"
#include "case/case_reads/catalog_material_text.h"
#include "case/case_reads/material_tools.h"
#include "foundation/core/ids.h"
#include "foundation/core/fs.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "case/materials/source_view_test_support.h"
#include "workspace/workspace_attachments/attachment_test_support.h"

namespace qm::case_doc_tools {
namespace {

using core::Json;

// Each test starts with two documents: three marked pages under paged_id, and one unpaged line of
// 13 characters under repeated_id that mixes repeated letters, both cases and full-width letters.
// Expected page lists, offsets and character counts in the tests derive from these two texts, so a
// change to either text moves them.
class CaseDocs : public materials::testing::SourceViewFixture {
protected:
    testing::TempDir files;
    base::V5Paths paths;
    std::string paged_id, repeated_id;

    // The base set-up runs first because the views are added through it. source_views_dir is set
    // before the first view is added, since add_readable_view passes it on; the tools get the same
    // paths, so both sides agree on where the view files lie.
    void SetUp() override {
        SourceViewFixture::SetUp();
        paths = db::testing::fresh_layout(files);
        paths.source_views_dir = files.path() / "source-views";
        paged_id = add_readable_view("卷一/判决书.pdf", "--- 第 1 页 ---\n\n本院认为\n\n--- 第 2 页 ---\n\n判决如下\n\n"
                                                      "--- 第 3 页 ---\n\n如不服本判决");
        repeated_id = add_readable_view("卷二/笔录.txt", "aaaa Ab ab ＡＢ");
    }
    std::string add_readable_view(const std::string& path, const std::string& text) {
        return SourceViewFixture::add_readable_view(paths.source_views_dir, files.path(), path, text);
    }

    // The deleter does nothing because the fixture keeps ownership of the database. The pointer,
    // and any tool set holding it, must therefore not outlive the test.
    std::shared_ptr<const db::V5Database> shared_db() {
        return std::shared_ptr<const db::V5Database>(&database(), [](const auto*) {});
    }
    // Builds a new set on each call. Tests that bypass the dispatcher index it by position, where
    // 1 reads a document and 2 searches one, so a change in the order of the tools breaks them.
    host_tools::ToolSet tools(std::shared_ptr<case_reads::MaterialReadLedger> ledger = nullptr) {
        return case_reads::read_only_material_tool_for_case(shared_db(), paths, space, case_id, std::move(ledger));
    }
    // Goes through the dispatcher, so a refused argument comes back as an outcome with success
    // false and an error_message, not as an error value. The context names the fixture's own case.
    agent_tools::HostToolCallOutcome call(const std::string& name, Json args,
                             std::shared_ptr<case_reads::MaterialReadLedger> ledger = nullptr) {
        auto set = tools(std::move(ledger));
        host_tools::ToolCallContext c;
        c.database = shared_db();
        c.case_id = case_id;
        return agent_tools::dispatch_host_tool_call("call-1", name, std::move(args), set, c);
    }
    // Content that does not parse fails the test without stopping it; the caller then goes on with
    // a null value.
    Json json_of(const agent_tools::HostToolCallOutcome& out) {
        auto parsed = core::parse_json(out.content);
        EXPECT_TRUE(parsed) << out.content;
        return parsed ? *parsed : Json();
    }
};

TEST_F(CaseDocs, ReadsPageRangesAndNamesTheMissingOnes) {
    // The range includes both ends, and each page comes back with its marker line. page_number is
    // the first page returned, and has_more is false because page 3 is the last one.
    const auto pages = json_of(call("read_case_doc", Json{{"doc_id", paged_id}, {"page_from", 2}, {"page_to", 3}}));
    EXPECT_EQ(pages["content"], "--- 第 2 页 ---\n\n判决如下\n\n--- 第 3 页 ---\n\n如不服本判决");
    EXPECT_EQ(pages["pages_returned"], Json::array({2, 3}));
    EXPECT_EQ(pages["page_number"], 2);
    EXPECT_EQ(pages["has_more"], false);
    EXPECT_EQ(pages["title"], "卷一/判决书.pdf");

    // A range wholly outside the document is an error, not an empty text, and its message lists
    // the pages that exist so that the next call can be right.
    auto missing = call("read_case_doc", Json{{"doc_id", paged_id}, {"page_from", 5}, {"page_to", 6}});
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.error_message, "参数错误:本件没有第 5–6 页（现有页码：1、2、3）");
}

TEST_F(CaseDocs, SearchCountsOverlappingMatchesAndFoldsOnlyAsciiLetters) {
    // Matches may overlap: aa fits into aaaa at characters 0, 1 and 2. A search that jumped past
    // each match would count 2.
    const auto found = json_of(call("find_in_document", Json{{"doc_id", repeated_id}, {"query", "aa"}}));
    EXPECT_EQ(found["total_match_count"], 3);
    ASSERT_EQ(found["hits"].size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(found["hits"][i]["start"], i);
    // The whole text is shorter than the context window, so the context is the text itself.
    EXPECT_EQ(found["hits"][0]["context"], "aaaa Ab ab ＡＢ");
    EXPECT_FALSE(found.contains("hint"));
    // Nothing found tells the agent to stop searching a material it has read.
    const auto none = json_of(call("find_in_document", Json{{"doc_id", repeated_id}, {"query", "借款"}}));
    EXPECT_EQ(none["match_count"], 0);
    EXPECT_EQ(none["hint"], "没有找到；如已读完该材料，请直接写报告，不必继续检索");

    struct Case {
        std::string text, query;
        uint64_t total;
        std::vector<uint64_t> starts;
    };
    // The pieces are joined at run time because a hex escape takes in every hex digit that
    // follows: in one literal, the A and B after \xff would become part of the escape. In
    // characters the text is a, the stray byte, A, B, the cut-off sequence, a, b, which puts ab at
    // 2 and 5.
    const std::string invalid = std::string("a\xff") + "AB" + "\xe4\xb8" + "ab";
    const std::vector<Case> cases = {
        {"aaaa", "aa", 3, {0, 1, 2}},
        {"ABC aBc abc", "abc", 3, {0, 4, 8}},
        {"ａｂｃ ABC", "abc", 1, {4}},          // full-width letters are not folded
        {"借款借款借", "借款借", 2, {0, 2}},
        {"ab", "abc", 0, {}},
        {invalid, "ab", 2, {2, 5}},              // each invalid part is one character
    };
    for (const auto& c : cases) {
        // Starts count characters, not bytes: the second match in 借款借款借 is at 2, although it
        // begins at byte 6.
        const auto m = case_reads::find_text_matches(c.text, c.query, 20);
        EXPECT_EQ(m.total, c.total) << c.text;
        EXPECT_EQ(m.starts, c.starts) << c.text;
    }
    // The limit caps the stored positions but not the count. Twelve matches with a limit of 10
    // give a total of 12 and 10 starts, from which a caller can tell that some were left out.
    const auto capped = case_reads::find_text_matches(std::string(12, 'x'), "x", 10);
    EXPECT_EQ(capped.total, 12u);
    EXPECT_EQ(capped.starts.size(), 10u);
    // The window is counted in characters on both sides.
    const std::string long_text = std::string(200, 'a') + "目标" + std::string(200, 'b');
    // The last argument of match_context is the reach on each side of the match, so 120 of the 200
    // letters before it and 120 of those after it are kept.
    const auto window = case_reads::find_text_matches(long_text, "目标", 1);
    EXPECT_EQ(case_reads::match_context(long_text, window, 0, 120),
              std::string(120, 'a') + "目标" + std::string(120, 'b'));
}

// A drawn PDF spreads its characters over spaces: white space between two
// CJK characters or between two digits is looked past, on either side,
// and the match is given where the text holds it.
TEST(TextMatches, WhiteSpaceBetweenCjkCharactersAndBetweenDigitsIsLookedPast) {
    // starts counts characters of the original text with its blanks. In the case with a line feed,
    // tab and space, those three count too, so the second match begins at 9. The same text 共 1 2 页
    // holds 12 but not 12页: the blank between the digits is looked past, the one between a digit
    // and a CJK character is not.
    struct Case {
        std::string text, query;
        uint64_t total;
        std::vector<uint64_t> starts;
        std::vector<std::string> spans;  // of the kept matches, as the text holds them
    };
    const std::vector<Case> cases = {
        {"附：民 事 起 诉 状。", "民事起诉状", 1, {2}, {"民 事 起 诉 状"}},
        {"民事起诉状", "民 事 起诉状", 1, {0}, {"民事起诉状"}},
        {"案号（2 0 2 4）京0105民初1 2 3号", "2024", 1, {3}, {"2 0 2 4"}},
        {"借款\n\t 十万元，借款\u3000十万", "借款十万", 2, {0, 9}, {"借款\n\t 十万", "借款\u3000十万"}},
        {"共 1 2 页", "12", 1, {2}, {"1 2"}},
        // Between letters, or a letter and a digit, white space still counts.
        {"a b 1 c", "ab", 0, {}, {}},
        {"a 1", "a1", 0, {}, {}},
        {"第 3 页", "第3", 0, {}, {}},
        {"共 1 2 页", "12页", 0, {}, {}},
        // Nothing to look past: the search is as before.
        {"借款借款借", "借款借", 2, {0, 2}, {"借款借", "借款借"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.query);
        const auto m = case_reads::find_text_matches(c.text, c.query, 20);
        EXPECT_EQ(m.total, c.total);
        EXPECT_EQ(m.starts, c.starts);
        std::vector<std::string> spans;
        // Slicing needs the byte offsets, as starts holds character positions. The slice keeps the
        // blanks that were looked past, so it can be longer than the query.
        for (size_t i = 0; i < m.byte_starts.size(); ++i)
            spans.push_back(c.text.substr(m.byte_starts[i], m.byte_ends[i] - m.byte_starts[i]));
        EXPECT_EQ(spans, c.spans);
    }
    // The context reaches past the whole drawn match.
    const std::string drawn = "前文民 事 起 诉 状后文";
    // The reach is measured from the end of the match as the text holds it. Measured from the
    // start at 2 plus the 5 characters of the query, a reach of 2 would end at character 9 and cut
    // off 状后文.
    const auto m = case_reads::find_text_matches(drawn, "民事起诉状", 5);
    EXPECT_EQ(case_reads::match_context(drawn, m, 0, 2), "前文民 事 起 诉 状后文");
}

TEST_F(CaseDocs, AStaleIdResolvesThroughItsAlias) {
    // The fixture keeps link ids, so the id of the active view is looked up first. The retired row
    // is copied from that view and thus still names the same link and content version.
    const std::string view = text("SELECT id FROM source_views WHERE state = 'active' AND document_link_id = '" +
                                  paged_id + "'");
    // A source view retired by a rescan, still naming its link.
    exec("INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, state, markdown_ref, "
         "quality_state, revision, created_at, retired_at) SELECT 'retired-view-1', data_space_id, document_link_id, "
         "content_version_id, 'retired', markdown_ref, quality_state, 0, created_at, created_at FROM source_views "
         "WHERE id = '" + view + "'");
    // A link unlinked by a rescan, whose path the current link carries.
    exec("INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, canonical_path, "
         "file_identity, linked_at, unlinked_at) SELECT 'unlinked-link-1', data_space_id, document_id, case_file_id, "
         "source_path, canonical_path, file_identity || ':old', linked_at, linked_at FROM document_links WHERE id = '" +
         paged_id + "'");
    // Both old ids must be answered with the id of the current link, so that later calls use a
    // live one. page_from without page_to returns that one page.
    for (const std::string stale : {"retired-view-1", "unlinked-link-1"}) {
        const auto read = json_of(call("read_case_doc", Json{{"doc_id", stale}, {"page_from", 1}}));
        EXPECT_EQ(read["doc_id"], paged_id) << stale;
        EXPECT_EQ(read["content"], "--- 第 1 页 ---\n\n本院认为") << stale;
    }
    // The two routes give identical answers, so the log line is what shows that each id was
    // resolved by its own kind of alias.
    const auto lines = base::recent_log_lines();
    for (const char* kind : {"kind=retired_source_view", "kind=unlinked_document_link"})
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(std::string("doc_id_stale_alias ") + kind) != std::string::npos;
        })) << kind;
}

TEST_F(CaseDocs, AnUnknownIdAnswersTheListAndLogsItsShapeOnly) {
    // Three bytes of prefix and 36 of UUID make the 39 that the log line must report, and the
    // prefix keeps the id from looking like a UUID.
    const std::string unknown = "zz-" + core::new_uuid_v4();  // 39 bytes
    auto out = call("find_in_document", Json{{"doc_id", unknown}, {"query", "判决"}});
    // An unknown id is a successful call whose payload carries the valid ids, so the next call can
    // be corrected from the answer alone.
    ASSERT_TRUE(out.success) << out.content;
    const auto payload = json_of(out);
    EXPECT_EQ(payload["doc_id_invalid"], true);
    EXPECT_EQ(payload["doc_id"], unknown);
    ASSERT_EQ(payload["available_docs"].size(), 2u);
    // The entry is compared as a whole object, so an added or missing key fails here just as a
    // wrong value does.
    EXPECT_EQ(payload["available_docs"][0],
              Json({{"display_name", nullptr}, {"doc_id", paged_id}, {"excluded", false}, {"relative_path", "卷一/判决书.pdf"}}));
    const auto lines = base::recent_log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("[case-material] doc_id_invalid shape=len:39 uuid_like:false available=2") != std::string::npos;
    }));
    // Looks through all recent lines and not just the doc_id_invalid one, so the id must not turn
    // up in a line logged elsewhere on the way either.
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(unknown) != std::string::npos; }));
    // A prefix of 8 bytes names its document; one of 7 does not.
    EXPECT_EQ(json_of(call("read_case_doc", Json{{"doc_id", paged_id.substr(0, 8)}}))["doc_id"], paged_id);
    EXPECT_EQ(json_of(call("read_case_doc", Json{{"doc_id", paged_id.substr(0, 7)}}))["doc_id_invalid"], true);
}

// A ledger kept in memory that lets the test see which reads the tools report and lets it stop
// one. Each method takes the mutex before it touches the shared members.
struct RecordingLedger final : case_reads::MaterialReadLedger {
    std::mutex mu;
    // Incremented before it is returned, so the first ordinal handed out is 42. Starting well
    // above zero keeps a real ordinal from being mistaken for a default value.
    uint64_t next = 41;
    std::optional<std::string> refuse;  // source view refused
    struct Read {
        std::string doc_id;
        uint64_t characters, ordinal;
        int kind;
    };
    std::vector<Read> reads;
    uint64_t next_read_ordinal() override {
        std::lock_guard g(mu);
        return ++next;
    }
    // Stores just what the test compares and leaves the unnamed parameters aside. doc_id is copied
    // into a string because the view need not stay valid after the call.
    void record_read(std::string_view, std::string_view doc_id, std::string_view, int64_t, uint64_t characters,
                     uint64_t ordinal, int kind) override {
        std::lock_guard g(mu);
        reads.push_back({std::string(doc_id), characters, ordinal, kind});
    }
    std::optional<Refusal> check_read(std::string_view source_view_id) override {
        std::lock_guard g(mu);
        // With refuse unset no read is stopped; otherwise the one view with that id is. The first
        // field of the Refusal becomes a key in the tool's answer, the second its message.
        if (refuse && *refuse == source_view_id) return Refusal{"budget_exhausted", "本轮阅读额度已用完"};
        return std::nullopt;
    }
};

TEST_F(CaseDocs, TheReadLedgerCountsWhatTheModelWasHandedAndMayRefuse) {
    auto ledger = std::make_shared<RecordingLedger>();
    auto set = tools(ledger);
    // The context names no case and no database. Called directly, the tools work from the state
    // they were built with.
    host_tools::ToolCallContext c;
    auto read = set[1]->call(Json{{"doc_id", repeated_id}, {"length", 4}}, c);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ((*core::parse_json(read->content))["_host_read_ordinal"], 42);
    (void)set[1]->call(Json{{"doc_id", repeated_id}, {"offset", 4}, {"length", 1}}, c);  // a blank slice
    // A call draws an ordinal even when nothing is recorded for it: the blank slice takes 43, this
    // search 44 and the next one 45. That is why the two records carry 42 and 45.
    auto found = set[2]->call(Json{{"doc_id", repeated_id}, {"query", "zzz"}}, c);      // no hit
    auto hit = set[2]->call(Json{{"doc_id", repeated_id}, {"query", "ab"}}, c);
    ASSERT_TRUE(found && hit);
    // Four calls leave two records. A slice that holds only a blank and a search without a hit
    // hand over nothing worth counting, so record_read is not reached for them.
    ASSERT_EQ(ledger->reads.size(), 2u);
    EXPECT_EQ(ledger->reads[0].characters, 4u);
    EXPECT_EQ(ledger->reads[0].ordinal, 42u);
    // kind is 1 for text read by range and 0 for text handed over as search context.
    EXPECT_EQ(ledger->reads[0].kind, 1);
    EXPECT_EQ(ledger->reads[1].ordinal, 45u);
    EXPECT_EQ(ledger->reads[1].kind, 0);
    // The hits are Ab and ab; the full-width pair is not folded. Each window counts in full
    // although both cover the same text, hence 26 and not 13.
    EXPECT_EQ(ledger->reads[1].characters, 2u * 13u);  // two hits, each window the whole text

    // check_read is asked with a source view id, so the view behind the document is looked up. A
    // doc_id stored here would match nothing and the read would go through.
    ledger->refuse = text("SELECT id FROM source_views WHERE state = 'active' AND document_link_id = '" + repeated_id + "'");
    auto refused = set[1]->call(Json{{"doc_id", repeated_id}}, c);
    // A refusal is an ordinary answer and not a tool error. It is compared as raw text, so the
    // order of the keys is pinned as well.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->content,
              R"({"budget_exhausted":true,"doc_id":")" + repeated_id + R"(","message":"本轮阅读额度已用完"})");
}

TEST(CatalogText, DigestsReadsAndFrozenScopes) {
    struct Case {
        std::string relative_path, title, kind;
    };
    // The title is the last part of the path as written, and the kind is its extension in lower
    // case. A name that only begins with a dot has no extension, a trailing dot gives an empty
    // kind instead of unknown, and an empty path gets a fixed title.
    const std::vector<Case> cases = {
        {"卷一/起诉状.PDF", "起诉状.PDF", "pdf"}, {"README", "README", "unknown"}, {"a/.env", ".env", "unknown"},
        {"a/b.", "b.", ""}, {"", "未命名材料", "unknown"},
    };
    for (const auto& c : cases) {
        case_reads::CaseDocRecord r;
        r.relative_path = c.relative_path;
        // Runs of blanks, tabs and line feeds shrink to one space and the ends are trimmed.
        const auto d = case_reads::build_catalog_material_digest(r, std::string("  一\n\n二\t三  "));
        EXPECT_EQ(d.title, c.title) << c.relative_path;
        EXPECT_EQ(d.kind, c.kind) << c.relative_path;
        EXPECT_EQ(d.excerpt, "一 二 三");
    }
    case_reads::CaseDocRecord r;
    // A text of white space alone does not give an empty excerpt: a notice takes its place,
    // telling the reader to treat the material as not fully read. Longer texts are cut, here from
    // 1000 characters to 320.
    EXPECT_EQ(case_reads::build_catalog_material_digest(r, std::string(" \n ")).excerpt,
              "受管文本视图为空，需按未完整读取处理。");
    EXPECT_EQ(case_reads::build_catalog_material_digest(r, std::string(1000, 'x')).excerpt.size(), 320u);

    using Outcome = case_reads::CatalogReadOutcome;
    // Outcomes are compared by their position in the variant: 0 is a read, 1 a degraded read, 2 a
    // rejected scope. Reordering the alternatives breaks these checks.
    auto kind = [](Outcome o) { return o.index(); };
    EXPECT_EQ(kind(case_reads::classify_catalog_read(case_reads::MaterialTextRead{"t", std::nullopt})), 0u);
    // Having text is not enough to count as read: with the second field set, the same text is
    // sorted as degraded.
    EXPECT_EQ(kind(case_reads::classify_catalog_read(case_reads::MaterialTextRead{"t", std::string("w")})), 1u);
    // This error and the next come from the same internal() call, so the code within the message
    // is what tells a stale material from a rejected scope. Changing the wording of such a code
    // changes how it is sorted.
    EXPECT_EQ(kind(case_reads::classify_catalog_read(
                  std::unexpected(host_tools::HostToolError::internal("case_material_access_stale:x")))),
              1u);
    EXPECT_EQ(kind(case_reads::classify_catalog_read(
                  std::unexpected(host_tools::HostToolError::internal("case_material_access_scope_rejected:x")))),
              2u);
    // A text too large to read whole is left out, and the round goes on.
    const auto too_large = case_reads::classify_catalog_read(
        std::unexpected(host_tools::HostToolError::internal("case_material_access_SourceView_invalid_or_too_large")));
    ASSERT_EQ(kind(too_large), 1u);
    // The flag tells this cause from other degraded reads, which share the same alternative; a
    // stale material leaves it false.
    EXPECT_TRUE(std::get<case_reads::CatalogDegraded>(too_large).too_large);
    EXPECT_FALSE(std::get<case_reads::CatalogDegraded>(case_reads::classify_catalog_read(std::unexpected(
                     host_tools::HostToolError::internal("case_material_access_stale:x"))))
                     .too_large);

    using Item = case_reads::FrozenCatalogItem;
    // The state decides, not the ids: the failed entry has a view, a version and a revision and is
    // still skipped. Nothing readable is a valid, empty result.
    const std::vector<Item> none_ready = {{"failed", "v", "c", 1}, {"queued", std::nullopt, std::nullopt, std::nullopt}};
    EXPECT_TRUE(case_reads::collect_readable_catalog_identities(none_ready)->empty());
    // ready and partial both count as readable, and a readable entry without its identity is an
    // error, not a skip. The view id is asked for first, then the content version.
    auto missing = case_reads::collect_readable_catalog_identities({{"ready", std::nullopt, std::nullopt, std::nullopt}});
    EXPECT_EQ(missing.error().text(), "内部错误:案件总览冻结目录的可读条目缺少 SourceView identity");
    auto no_version = case_reads::collect_readable_catalog_identities({{"partial", "v", std::nullopt, 2}});
    EXPECT_EQ(no_version.error().text(), "内部错误:案件总览冻结目录的可读条目缺少 content version");
    EXPECT_EQ(case_reads::original_changed_notice().code, "original_changed");
}

TEST_F(CaseDocs, AFrozenScopeOfAnotherCaseIsRefusedBeforeAnyQuery) {
    // Both the case and the job are wrong here. Getting the case error shows that the scope is
    // compared first; with case_id corrected, the same catalog gets as far as the missing job.
    case_reads::FrozenCatalogInput catalog{space, "other-case", "job", root_id, {{"ready", "v", "c", 1}}};
    auto scope = case_reads::resolve_frozen_catalog_read_scope(database(), catalog, space, case_id);
    EXPECT_EQ(scope.error().text(), "内部错误:案件总览冻结目录越出案件范围");
    catalog.case_id = case_id;
    auto no_job = case_reads::resolve_frozen_catalog_read_scope(database(), catalog, space, case_id);
    EXPECT_EQ(no_job.error().text(), "内部错误:案件总览冻结目录没有对应分析任务代次");
}

// The analysis runs read the materials as the catalog froze them: each read
// sorted into read or degraded, a catalog that is not one for one with the
// frozen inventory refused whole.
TEST_F(CaseDocs, FrozenCollectionsSortEachReadAndCountTheCatalog) {
    // The job row has to exist because the frozen scope is resolved through it. Without it the
    // loads below would end in the missing job error of the test above.
    const std::string job = "job-" + case_id, t = "'" + std::string(kT) + "'";
    db::testing::exec_unguarded(
        database(), "analysis_jobs",
        "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
        "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, created_at, updated_at, "
        "terminal_at) VALUES ('" + job + "', '" + space + "', 'task', 'case_file', '" + case_id + "', '" + root_id +
            "', 2, '分析', 'skills', '[]', 'succeeded', " + t + ", " + t + ", " + t + ")");
    case_reads::FrozenCatalogInput catalog{space, case_id, job, root_id, {}};
    // Freezes each document as it stands now, with the id, content version and revision of its
    // active view. The changes made later in the test are judged against these values.
    for (const auto& link : {paged_id, repeated_id}) {
        const std::string where = " FROM source_views WHERE state = 'active' AND document_link_id = '" + link + "'";
        catalog.entries.push_back({"ready", text("SELECT id" + where), text("SELECT content_version_id" + where),
                                   std::stoll(text("SELECT revision" + where))});
    }
    catalog.entries.push_back({"failed", std::nullopt, std::nullopt, std::nullopt});  // not readable: skipped
    auto all = case_reads::load_overview_catalog_materials(shared_db(), paths, space, case_id, catalog);
    ASSERT_TRUE(all) << all.error().text();
    ASSERT_EQ(all->read.size(), 2u);
    EXPECT_EQ(all->read[0].title, "判决书.pdf");
    EXPECT_EQ(all->read[0].kind, "pdf");
    EXPECT_EQ(all->read[1].excerpt, "aaaa Ab ab ＡＢ");
    EXPECT_TRUE(all->degraded.empty());

    // The lawyer changes an original after the analysis.
    ASSERT_TRUE(core::atomic_replace_file(files.path() / "case" / "卷一/判决书.pdf", "changed " + core::new_uuid_v4()));
    auto overview = case_reads::load_overview_catalog_materials(shared_db(), paths, space, case_id, catalog);
    ASSERT_TRUE(overview) << overview.error().text();
    // The changed material moves from read to degraded, so the two lists together still cover both
    // readable entries.
    ASSERT_EQ(overview->read.size(), 1u);
    ASSERT_EQ(overview->degraded.size(), 1u);
    EXPECT_EQ(overview->degraded[0].doc_id, paged_id);
    EXPECT_EQ(overview->degraded[0].title, "判决书.pdf");
    // The refill treats the same change differently: the material stays in materials with a notice
    // as its excerpt and is also named in the degraded lists. So there are 2 materials here, where
    // the overview has 1 read.
    auto refill = case_reads::collect_refill_catalog_materials(shared_db(), paths, space, case_id, catalog);
    ASSERT_TRUE(refill) << refill.error().text();
    ASSERT_EQ(refill->materials.size(), 2u);
    EXPECT_EQ(refill->materials[0].excerpt,
              "原件在本轮分析之后已变化或不在原位；本次补填只按已落库报告投影，未重读这份材料。");
    EXPECT_EQ(refill->degraded_titles, std::vector<std::string>{"判决书.pdf"});
    EXPECT_EQ(refill->degraded_doc_ids, std::vector<std::string>{paged_id});

    // Excluded (here by a rule): listed with its exclusion, its text not read.
    db::testing::exec_unguarded(
        database(), "material_exclusions",
        "INSERT INTO material_exclusions (id, data_space_id, material_root_id, target_kind, document_link_id, source, "
        "state, reason_code, created_at, updated_at) VALUES ('ex-1', '" + space + "', '" + root_id + "', 'document', '" +
            repeated_id + "', 'import_rule', 'active', 'hidden_or_system_file', " + t + ", " + t + ")");
    auto excluded = case_reads::load_overview_catalog_materials(shared_db(), paths, space, case_id, catalog);
    ASSERT_TRUE(excluded) << excluded.error().text();
    // The changed document is still degraded, so the one entry in read is the excluded document.
    // Exclusion replaces its text but does not take it off the list.
    ASSERT_EQ(excluded->read.size(), 1u);
    EXPECT_EQ(excluded->read[0].doc_id, repeated_id);
    EXPECT_TRUE(excluded->read[0].exclusion.has_value());
    EXPECT_EQ(excluded->read[0].excerpt, std::string(case_reads::kExcludedMaterialNotice));

    // The entry carries a full identity, so it gets past the identity check and fails only against
    // the inventory. One surplus entry refuses the catalog as a whole; it is not set aside as
    // degraded.
    catalog.entries.push_back({"partial", "view-not-in-inventory", "version", 1});
    auto uneven = case_reads::load_overview_catalog_materials(shared_db(), paths, space, case_id, catalog);
    ASSERT_FALSE(uneven);
    EXPECT_TRUE(uneven.error().text().starts_with("内部错误:case_material_access_scope_rejected:")) << uneven.error().text();
}

// Binds the attachment tools to one workspace when the set is built, so the call arguments carry
// no workspace. Position 0 lists the attachments and position 1 reads one.
class AttachmentTools : public workspace_attachments::testing::AttachmentFixture {
protected:
    // Adds all files in one call and finds their ids again by displayName. The names must be
    // distinct, since two files of one name could not be told apart in the answer.
    std::vector<std::string> add_texts(const std::string& ws, const std::vector<std::pair<std::string, std::string>>& files) {
        std::vector<std::filesystem::path> picked;
        for (const auto& [name, body] : files) {
            // A directory of its own for each file lets the file keep the exact name that the
            // lookup by displayName needs.
            const auto p = dir.path() / "picked" / core::new_uuid_v4() / name;
            std::filesystem::create_directories(p.parent_path());
            EXPECT_TRUE(core::atomic_replace_file(p, body));
            picked.push_back(p);
        }
        auto answer = add(ws, picked);
        EXPECT_TRUE(answer.ok() && answer.json()) << answer.body();
        std::vector<std::string> ids;
        // The expectation above does not end the test. A failed add returns no ids here, and the
        // size check in the caller stops it before an id is used.
        if (!answer.json()) return ids;
        // In the order given, whatever order the answer lists them in.
        for (const auto& [name, body] : files)
            for (const auto& a : (*answer.json())["added"])
                if (a["displayName"] == name) ids.push_back(a["id"].get<std::string>());
        return ids;
    }
    host_tools::ToolSet tools(const std::string& ws) {
        return workspace_tools::workspace_attachment_tools(
            {paths, space, ws, std::shared_ptr<const db::V5Database>(&database(), [](const auto*) {})});
    }
    Json read(const std::string& ws, Json args) {
        auto set = tools(ws);
        auto out = set[1]->call(args, {});
        EXPECT_TRUE(out) << (out ? "" : out.error().text());
        return out ? *core::parse_json(out->content) : Json();
    }
};

TEST_F(AttachmentTools, ReadByIdOrUniqueNameAndAnAmbiguousNameAnswersTheList) {
    const std::string ws = standalone_workspace();
    const auto ids = add_texts(ws, {{"合同.txt", "甲方应当于五日内付款。"}, {"附件一.txt", "借款清单：现金五万元整。"}, {"附件二.txt", "收据：今收到借款五万元。"}});
    ASSERT_EQ(ids.size(), 3u);
    // The reads below need extracted text, so a failed extraction is reported here and not as a
    // wrong content later.
    for (const auto& id : ids)
        ASSERT_EQ(text("SELECT extraction_status FROM workspace_attachments WHERE id = " + q(id)), "ready");

    // Offset and length count characters: of the 11 in the text, 2 to 4 are returned, and has_more
    // is true because 5 is still short of 11.
    auto by_id = read(ws, Json{{"attachment_id", ids[0]}, {"offset", 2}, {"length", 3}});
    EXPECT_EQ(by_id["content"], "应当于");
    EXPECT_EQ(by_id["has_more"], true);
    EXPECT_EQ(by_id["total_chars"], 11);
    // An offset past the end is no error; it gives empty content with has_more false, which ends a
    // paging loop.
    auto by_name = read(ws, Json{{"attachment_id", "合同.txt"}, {"offset", 50}});
    EXPECT_EQ(by_name["attachment_id"], ids[0]);
    EXPECT_EQ(by_name["content"], "");
    EXPECT_EQ(by_name["has_more"], false);

    // The shared name is set only after the ids were collected, because add_texts tells the files
    // apart by name.
    exec("UPDATE workspace_attachments SET display_name = '附件.txt' WHERE id IN (" + q(ids[1]) + ", " + q(ids[2]) + ")");
    auto ambiguous = read(ws, Json{{"attachment_id", "附件.txt"}});
    EXPECT_EQ(ambiguous["attachment_id_invalid"], true);
    EXPECT_EQ(ambiguous["message"], "附件引用不唯一，请改用 attachment_id。下面是当前工作区可用附件，请改用其中的 attachment_id 重试。");
    ASSERT_EQ(ambiguous["available_attachments"].size(), 3u);
    const Json& listed = ambiguous["available_attachments"];
    EXPECT_NE(std::find(listed.begin(), listed.end(),
                        Json({{"attachment_id", ids[1]}, {"display_name", "附件.txt"}, {"extraction_status", "ready"}})),
              listed.end())
        << listed.dump();
    // An id still reads its attachment while the name is shared by two.
    EXPECT_EQ(read(ws, Json{{"attachment_id", ids[2]}})["content"], "收据：今收到借款五万元。");

    // A removed attachment is neither listed nor read; a blank reference is refused.
    exec("UPDATE workspace_attachments SET removed_at = " + q(workbench::testing::kT) + " WHERE id = " + q(ids[2]));
    // Removal only stamps the row, so both the lookup by id and the list have to leave stamped
    // rows out. Two of the three remain listed.
    EXPECT_EQ(read(ws, Json{{"attachment_id", ids[2]}})["attachment_id_invalid"], true);
    auto set = tools(ws);
    auto list = core::parse_json(set[0]->call(Json::object(), {})->content);
    EXPECT_EQ(list->size(), 2u);
    // A blank reference is an argument error, unlike an unknown or ambiguous one, which is
    // answered with the list.
    EXPECT_EQ(set[1]->call(Json{{"attachment_id", " "}}, {}).error().text(), "参数错误:缺少有效 attachment_id");
    EXPECT_EQ(host_tools::tool_activity_label(set, "read_workspace_attachment", Json{{"attachment_id", ids[0]}}, {}),
              "合同.txt");
    // A workspace of a case that is no consultation has none.
    EXPECT_EQ(tools(case_workspace("litigation"))[0]->call(Json::object(), {})->content, "[]");
}

}  // namespace
}  // namespace qm::case_doc_tools
