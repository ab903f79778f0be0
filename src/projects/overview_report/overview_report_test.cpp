/*
 * Checks how a case overview report is built, gated and stored, in three layers that need
 * progressively more setup. Pure calls turn Markdown, catalog entries and a read coverage into the
 * document text or a refusal. Next, a front door records reads and the write tool consults it,
 * staging an accepted report without a database. Last, a fixture inserts a job, catalog,
 * authorization and run into the real schema, in that order because later rows carry earlier ids,
 * and tests commits, receipts, recovery and incremental lineage. Single letters tie a catalog
 * entry, its source and its coverage reference together throughout.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "case/analysis_jobs/job_claim.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "case/materials/source_view_test_support.h"
#include "projects/overview_report/overview_report.h"
#include "report_refusals_test_support.h"
#include "workspace/workbench/audit.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/errors.h"
#include "workspace/workbench/records.h"
#include "workspace/workbench/workspaces.h"

namespace qm::overview_report {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Repeats the letter 32 times, so a test can name a catalog item by one character: 'a' gives
// "case-material:" followed by 32 a's. The same letter passed to source() names the readable text
// of that item.
std::string ref(char c) { return "case-material:" + std::string(32, c); }
std::string source(char c) { return "case-source:" + std::string(32, c); }

// Only "ready" and "partial" entries get a source reference; a failed or excluded one has none,
// and callers use that gap to leave it out of the current materials. The status is compared before
// it is moved into the entry at the end; moving it earlier would leave the comparison with an
// unspecified string.
JobSourceSetEntry entry(int64_t ordinal, char c, std::string status, std::string file) {
    JobSourceSetEntry e;
    e.ordinal = ordinal;
    e.catalog_item_ref = ref(c);
    if (status == "ready" || status == "partial") e.source_ref = source(c);
    e.file_name = std::move(file);
    e.material_type = "pdf";
    e.controlled_summary = "摘要";
    e.processing_status = std::move(status);
    return e;
}

// --- the document and its coverage -----------------------------------------------------

TEST(ReportDocument, RefusesCoverageThatDoesNotMatchTheFrozenCatalog) {
    // Two readable files and one excluded file form the frozen catalog for the whole table. A
    // valid coverage therefore has a and b spread over the deep, summary and unread lists, and c
    // in the failed list.
    const std::vector<JobSourceSetEntry> entries{entry(0, 'a', "ready", "起诉状.pdf"), entry(1, 'b', "ready", "借条.pdf"),
                                                 entry(2, 'c', "excluded", "照片.jpg")};
    // The arguments follow the order deep, summary, unread, failed, and the optional changed list
    // comes last. The four main lists split the catalog between them, while the changed list marks
    // items that also stand in the unread one.
    auto cov = [](std::vector<std::string> deep, std::vector<std::string> summary, std::vector<std::string> unread,
                  std::vector<std::string> failed, std::vector<std::string> changed = {}) {
        ReportReadCoverage c;
        c.deep_item_refs = std::move(deep);
        c.summary_item_refs = std::move(summary);
        c.unread_item_refs = std::move(unread);
        c.failed_item_refs = std::move(failed);
        c.original_changed_item_refs = std::move(changed);
        return c;
    };
    // The expected error is the part after the common invalid-input prefix, which the loop adds
    // back before comparing.
    struct Case {
        std::string name, markdown;
        ReportReadCoverage coverage;
        std::string error;  // empty: accepted
    };
    // Most rows break one rule and keep the others, so the message identifies the check that
    // fired. The exact-limit text is 249,999 one-byte letters plus one three-byte character,
    // 250,002 bytes in all, and passes because the limit of 250,000 counts characters. The blank
    // row mixes ASCII space with U+3000, so the wide space counts as blank too. In "excluded as
    // unread" the item c is covered exactly once, but in a list its status does not allow.
    const std::vector<Case> cases{
        {"exact limit", std::string(250000 - 1, 'x') + "报", cov({ref('a')}, {ref('b')}, {}, {ref('c')}), ""},
        {"one over", std::string(250001, 'x'), cov({ref('a')}, {ref('b')}, {}, {ref('c')}), "案件总览 Markdown 或目录无效"},
        {"blank", " \n\u3000", cov({ref('a')}, {ref('b')}, {}, {ref('c')}), "案件总览 Markdown 或目录无效"},
        {"no deep read", "# r", cov({}, {ref('a'), ref('b')}, {}, {ref('c')}), "案件总览写入前必须至少深读一份受治理正文"},
        {"listed twice", "# r", cov({ref('a')}, {ref('a'), ref('b')}, {}, {ref('c')}), "案件总览覆盖集合不完整或重复"},
        {"one left out", "# r", cov({ref('a')}, {}, {}, {ref('c')}), "案件总览覆盖集合不完整或重复"},
        {"changed not unread", "# r", cov({ref('a')}, {ref('b')}, {}, {ref('c')}, {ref('b')}),
         "案件总览「原件已变化」条目必须属于未读集合"},
        {"excluded as unread", "# r", cov({ref('a')}, {ref('b')}, {ref('c')}, {}), "案件总览失败/排除覆盖与冻结目录不一致"},
        {"ready as failed", "# r", cov({ref('a')}, {}, {}, {ref('b'), ref('c')}), "案件总览失败/排除覆盖与冻结目录不一致"},
    };
    for (const auto& c : cases) {
        // The coverage is normalized first, as it is before encoding, so the order in which a case
        // lists its references plays no part in the outcome.
        auto body = build_case_overview_document(c.markdown, entries, normalize_report_coverage(c.coverage));
        if (c.error.empty()) {
            EXPECT_TRUE(body) << c.name << ": " << (body ? "" : body.error().text());
        } else {
            ASSERT_FALSE(body) << c.name;
            EXPECT_EQ(body.error().text(), "AnalysisJob manager 输入无效：" + c.error) << c.name;
        }
    }
}

// Pins the header byte for byte, since a changed blank line or label would alter the stored text.
// The input's leading and trailing newlines disappear, and a list without files keeps its label
// with nothing after it, as the summary line shows.
TEST(ReportDocument, HeaderNamesTheFilesOfEachListAndTheChangedOriginals) {
    const std::vector<JobSourceSetEntry> entries{entry(0, 'a', "ready", "起诉状.pdf"), entry(1, 'b', "ready", "借条.pdf"),
                                                 entry(2, 'c', "failed", "坏.pdf")};
    ReportReadCoverage c;
    c.deep_item_refs = {ref('a')};
    c.unread_item_refs = {ref('b')};
    c.failed_item_refs = {ref('c')};
    auto plain = build_case_overview_document("\n## 一、案件要素\n", entries, c);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain,
              "# 案件总览\n\n> Host 覆盖口径：总计 3 份；深读 1 份；目录摘要 0 份；未读 1 份；失败/排除 1 份。\n>\n"
              "> 深读文件：起诉状.pdf\n>\n> 目录摘要文件：\n>\n> 未读文件：借条.pdf\n>\n> 失败/排除文件：坏.pdf\n\n---\n\n"
              "## 一、案件要素");
    // b stays in the unread list and is marked as changed as well. The extra line follows the
    // failed files, right before the separator, and appears only when there is something to name;
    // the exact comparison above has no such line.
    c.original_changed_item_refs = {ref('b')};
    auto changed = build_case_overview_document("## 一、案件要素", entries, c);
    ASSERT_TRUE(changed);
    EXPECT_NE(changed->find("> 失败/排除文件：坏.pdf\n>\n> 原件已变化未读：借条.pdf（请到材料页重新扫描后再分析）\n\n---"),
              std::string::npos);
}

// Two entries are enough here: a is read in depth and b is unread because of its size. The two
// negative searches matter as much as the positive one, because the changed-original line would
// tell the reader to rescan a file that has not changed.
TEST(ReportDocument, ATextLeftOutForItsSizeIsNamedSoAndNotAsAChangedOriginal) {
    const std::vector<JobSourceSetEntry> entries{entry(0, 'a', "ready", "起诉状.pdf"),
                                                 entry(1, 'b', "ready", "银行流水.txt")};
    ReportReadCoverage c;
    c.deep_item_refs = {ref('a')};
    c.unread_item_refs = {ref('b')};
    c.too_large_item_refs = {ref('b')};
    auto body = build_case_overview_document("## 一、案件要素", entries, c);
    ASSERT_TRUE(body);
    EXPECT_NE(body->find("> 失败/排除文件：\n>\n> 未读取（文件过大）：银行流水.txt\n\n---"), std::string::npos) << *body;
    EXPECT_EQ(body->find("原件已变化"), std::string::npos) << *body;
    EXPECT_EQ(body->find("重新扫描"), std::string::npos) << *body;
    // Such a file is one of the unread ones, as a changed original is.
    c.unread_item_refs.clear();
    // Moving b to the summaries keeps the split complete, with a deep and b summarized. What makes
    // the coverage invalid is that b is still listed as too large without being unread.
    c.summary_item_refs = {ref('b')};
    EXPECT_FALSE(build_case_overview_document("## 一、案件要素", entries, c));
}

// The same two references are given in opposite orders. Normalizing sorts them, so both encode to
// the list a, b. The encoded texts go into the coverage hash of a receipt, where a different order
// would give a different hash for the same reading. An empty list encodes as "[]", not as an empty
// text.
TEST(ReportDocument, EqualCoveragesEncodeToTheSameTexts) {
    ReportReadCoverage a, b;
    a.deep_item_refs = {ref('b'), ref('a')};
    b.deep_item_refs = {ref('a'), ref('b')};
    auto ea = encode_coverage_lists(normalize_report_coverage(a));
    auto eb = encode_coverage_lists(normalize_report_coverage(b));
    ASSERT_TRUE(ea && eb);
    EXPECT_EQ(ea->deep, "[\"" + ref('a') + "\",\"" + ref('b') + "\"]");
    EXPECT_EQ(ea->deep, eb->deep);
    EXPECT_EQ(ea->summary, "[]");
}

// --- the front door and the write tool without a database ------------------------------------

struct Door {
    // The test and the write tool share this one door: reads recorded through it are what the tool
    // judges, and a staged report is read back from it after the call.
    std::shared_ptr<CaseOverviewFrontDoor> door;
    std::unique_ptr<host_tools::HostTool> write;
};

// Entries a to e are readable and f is excluded. There is no host binding, so an accepted report
// is staged in the door and not committed. Passing a basis turns the setup into an incremental
// round.
CaseOverviewFrontDoor::Setup plain_setup(std::optional<IncrementalReportBasis> incremental = std::nullopt) {
    CaseOverviewFrontDoor::Setup s;
    s.catalog.entries = {entry(0, 'a', "ready", "起诉状.pdf"), entry(1, 'b', "ready", "借条.pdf"),
                         entry(2, 'c', "ready", "流水.pdf"), entry(3, 'd', "ready", "合同.pdf"),
                         entry(4, 'e', "ready", "证人.pdf"), entry(5, 'f', "excluded", "无关.pdf")};
    // Only entries with a source become current materials, so f drops out. The first five keep
    // their catalog positions, which lets a later test reach c as current_materials[2].
    for (const auto& e : s.catalog.entries)
        if (e.source_ref) s.current_materials.push_back({*e.source_ref, e.file_name, "pdf", "摘要", "verified"});
    s.incremental = std::move(incremental);
    return s;
}

// Describes a round against report version 1: a and b have to be read now, c, d and e carry over
// an earlier deep read, and f failed. Inherited items name the base item and the same content hash
// on both sides. Items stand in letter order, so tests can change d and e as items[3] and
// items[4]. The second-level headings of the Markdown passed in become the chapters the new report
// has to keep.
IncrementalReportBasis basis(std::string previous_markdown) {
    IncrementalReportBasis b;
    b.base.report_version = 1;
    b.base.markdown = std::move(previous_markdown);
    const std::string h = std::string(64, '1');
    for (char c : {'a', 'b'}) b.items.push_back({ref(c), h, std::nullopt, std::nullopt, ItemDisposition::current_deep_read});
    for (char c : {'c', 'd', 'e'}) b.items.push_back({ref(c), h, ref(c), h, ItemDisposition::inherited_deep});
    b.items.push_back({ref('f'), h, std::nullopt, std::nullopt, ItemDisposition::failed});
    return b;
}

// The door takes over the setup, so settings such as the budget, changed originals or exclusions
// have to be made before this call.
Door open(CaseOverviewFrontDoor::Setup s) {
    Door d;
    d.door = std::make_shared<CaseOverviewFrontDoor>(std::move(s));
    d.write = make_write_case_overview_report_tool(d.door);
    return d;
}

// Folds success and refusal into one text so a table can hold either. That hides which of the two
// it was, so a test that needs the error code calls the tool directly.
std::string call(const Door& d, const Json& args) {
    auto r = d.write->call(args, host_tools::ToolCallContext{});
    return r ? r->content : r.error().text();
}

TEST(WriteTool, RefusesReportsWithoutRealReadingOrCompleteChapters) {
    const std::string previous = "## 一、案件要素\n内容\n## 二、争议焦点\n内容\n";
    // Follows refusals the agent can repair by sending the complete report again. The incremental
    // rows expect it after their own explanation; the simple argument errors and the
    // missing-reading refusal are compared whole and do not carry it.
    const std::string tail =
        "报告未被接受。请立刻用修正后的**完整** Markdown 重新调用 write_case_overview_report；只需按上述提示改正格式，正文其余内容不必重写。";
    struct Case {
        std::string name;
        bool incremental, read_deep, read_previous, read_changes;
        Json args;
        std::string answer;  // exact, or a prefix when it ends with "…"
    };
    const Json good{{"markdown", "## 一、案件要素\n甲\n## 二、争议焦点\n乙"}};
    // The four flags say which gates a case has opened: incremental round, a read in depth,
    // previous report read, change set read. The incremental rows open one more gate at a time, so
    // the answer shows the order of the checks. With a read and b not, one changed material is
    // left. In the last row "##二" has no space after the signs, so it is no heading and the old
    // chapter counts as missing.
    const std::vector<Case> cases{
        {"write before any deep read", false, false, false, false, good,
         "Reporter 必须先通过案件正门工具真实取得至少一份材料正文"},
        {"blank report", false, true, false, false, Json{{"markdown", " \n\t "}}, "参数错误:缺少有效字段:markdown"},
        {"not a string", false, true, false, false, Json{{"markdown", 5}}, "参数错误:缺少有效字段:markdown"},
        {"250,001 characters", false, true, false, false, Json{{"markdown", std::string(250001, 'x')}},
         "参数错误:案件总览 Markdown 超过 250000 字符"},
        {"250,000 Chinese characters", false, true, false, false,
         Json{{"markdown", [] {
                   // Builds 250,000 characters of three bytes each, 750,000 bytes. The report is
                   // accepted, so the tool's own length check counts characters as the document
                   // builder does.
                   std::string s;
                   for (int i = 0; i < 250000; ++i) s += "案";
                   return s;
               }()}},
         "{\"write_disposition\":\"staged_pending_terminal\"}"},
        {"previous report not read", true, true, false, true, good,
         "参数错误:增量轮没有读取上一版案件总览，无法说明继承了什么\n增量轮自救要求：…"},
        {"change set not read", true, true, true, false, good,
         "参数错误:增量轮没有读取材料变化清单，无法说明这轮该重读什么\n…"},
        {"must-read item not read", true, true, true, true, good,
         "参数错误:增量轮有 1 份变化材料没有被真实读取，本轮结论没有依据\n…"},
        {"missing chapter in an incremental round", true, true, true, true,
         Json{{"markdown", "## 一、案件要素\n甲\n##二、争议焦点\n乙"}},
         "参数错误:增量稿缺少上一版已有的章节：二、争议焦点。章节以上一版实际一级标题为准，未受本轮材料变化影响的章节必须保留原标题。\n" +
             tail},
    };
    for (const auto& c : cases) {
        // Every case gets a fresh door, because recorded reads, opened gates and a staged report
        // are state that would carry over into the next case.
        Door d = open(plain_setup(c.incremental ? std::optional(basis(previous)) : std::nullopt));
        // The record holds the document id, its title, the number of characters and whether the
        // text was really read rather than searched. Only the true flag satisfies the gate for
        // deep reading.
        if (c.read_deep) d.door->on_read({source('a'), "起诉状", 100, true});
        // This case is recognized by its name, so renaming the row means changing this text too.
        // Without the read of b the changed-material check would refuse first and the chapter
        // check would not be reached.
        if (c.name == "missing chapter in an incremental round") d.door->on_read({source('b'), "借条", 10, true});
        if (c.read_previous) ASSERT_TRUE(d.door->read_previous_report());
        if (c.read_changes) ASSERT_TRUE(d.door->read_change_set());
        const std::string got = call(d, c.args);
        // A trailing ellipsis marks an answer compared by its beginning and its closing tail,
        // leaving the wording between them free. The mark takes three bytes in UTF-8, hence the
        // subtraction of its own size and not of one.
        if (c.answer.ends_with("…")) {
            const std::string prefix = c.answer.substr(0, c.answer.size() - std::string("…").size());
            EXPECT_TRUE(got.starts_with(prefix)) << c.name << ": " << got;
            EXPECT_TRUE(got.ends_with(tail)) << c.name;
        } else {
            EXPECT_EQ(got, c.answer) << c.name;
        }
        // The answer and the door must agree: a report is held exactly when the answer speaks of
        // staging, so a refused report leaves nothing behind in the door.
        EXPECT_EQ(d.door->staged_report().has_value(), got.find("staged") != std::string::npos) << c.name;
    }
}

// The front end names a refused report's cause by a piece of the sentence
// the tool writes, from one list both sides read: every refusal of the tool
// is named by exactly the entry it should be, and the list names no refusal
// the tool no longer writes.
TEST(WriteTool, EveryRefusalIsNamedByTheFrontEndsListOfCauses) {
    // The list comes from a file named at build time. If it cannot be read as an object the test
    // stops here, since the comparisons below would have nothing to compare with.
    const Json list = qm::testing::report_refusal_list(QM_REPORT_REFUSALS_FILE);
    ASSERT_TRUE(list.is_object()) << QM_REPORT_REFUSALS_FILE;
    auto named = [&](std::string_view refusal) { return qm::testing::refusal_causes_named(list, refusal); };
    const std::string previous = "## 一、案件要素\n内容\n## 二、争议焦点\n内容\n";
    const Json good{{"markdown", "## 一、案件要素\n甲\n## 二、争议焦点\n乙"}};
    struct Case {
        std::string cause;
        bool incremental, read_deep, read_previous, read_changes;
        Json args;
    };
    // One row per cause, with the state that leads to it. The flags have the same meaning as in
    // the table of answers above, and the incremental rows again depend on the order of the gates.
    const std::vector<Case> cases{
        {"no_deep_read", false, false, false, false, good},
        {"empty_report", false, true, false, false, Json{{"markdown", " "}}},
        {"too_long", false, true, false, false, Json{{"markdown", std::string(250001, 'x')}}},
        {"previous_report_unread", true, true, false, true, good},
        {"change_set_unread", true, true, true, false, good},
        {"changes_unread", true, true, true, true, good},
        {"chapter_dropped", true, true, true, true, Json{{"markdown", "## 一、案件要素\n甲"}}},
    };
    std::set<std::string> produced;
    for (const auto& c : cases) {
        Door d = open(plain_setup(c.incremental ? std::optional(basis(previous)) : std::nullopt));
        if (c.read_deep) d.door->on_read({source('a'), "起诉状", 100, true});
        // Both changed materials have to be read before the chapter check is reached. With a
        // alone, this row would yield the cause "changes_unread".
        if (c.cause == "chapter_dropped") d.door->on_read({source('b'), "借条", 10, true});
        if (c.read_previous) ASSERT_TRUE(d.door->read_previous_report());
        if (c.read_changes) ASSERT_TRUE(d.door->read_change_set());
        // Calls the tool itself because the error code is needed as well as the text.
        auto r = d.write->call(c.args, host_tools::ToolCallContext{});
        ASSERT_FALSE(r) << c.cause;
        // Comparing with a list of one element fails both when no entry matches the sentence and
        // when two do, so the text pieces in the list have to stay distinct from one another.
        EXPECT_EQ(named(r.error().text()), std::vector<std::string>{c.cause}) << r.error().text();
        // A refusal names its cause; none reads as a fault of the program.
        EXPECT_NE(r.error().code(), "runtime_failed") << c.cause;
        EXPECT_FALSE(r.error().text().starts_with("内部错误")) << c.cause;
        produced.insert(c.cause);
    }
    // Collects the causes that the list assigns to the write tool and compares the sets both ways.
    // A new refusal in the list needs a row above, and a row whose cause is missing from the list
    // fails as well. Entries with another origin are left aside.
    std::set<std::string> listed;
    for (const auto& c : list["causes"])
        if (c["from"] == "write_tool") listed.insert(c["cause"].get<std::string>());
    EXPECT_EQ(produced, listed);
}

TEST(WriteTool, ARoundOfDeletionsOnlyPassesTheReadGateOnceItsChangeSetIsRead) {
    // The files that went away are no longer in the catalog; what is left
    // is inherited from the previous report, so the change set names
    // nothing to read.
    auto deletions = [] {
        // Starts from the usual basis and turns a and b into inherited deep reads. Nothing is then
        // left with the disposition that demands a read, which is what makes the must-read list
        // empty.
        IncrementalReportBasis b = basis("## 一、案件要素");
        for (auto& item : b.items)
            if (item.disposition == ItemDisposition::current_deep_read) item.disposition = ItemDisposition::inherited_deep;
        return b;
    };
    const Json report{{"markdown", "## 一、案件要素\n借款已部分归还的材料已删除。"}};
    struct Case {
        std::string name;
        bool only_deletions, read_previous, read_changes;
        std::string answer;
    };
    // No row records a read. The first passes because the change set was fetched and names nothing
    // to read; the second has the same basis but did not fetch it; the third fetched it but still
    // owes a and b. The two refusals use the ordinary message for missing deep reading.
    const std::vector<Case> cases{
        {"deletions, change set read", true, true, true, "{\"write_disposition\":\"staged_pending_terminal\"}"},
        {"deletions, change set not read", true, true, false,
         "Reporter 必须先通过案件正门工具真实取得至少一份材料正文"},
        {"changed files, change set read", false, true, true,
         "Reporter 必须先通过案件正门工具真实取得至少一份材料正文"},
    };
    for (const auto& c : cases) {
        Door d = open(plain_setup(c.only_deletions ? deletions() : basis("## 一、案件要素")));
        if (c.read_previous) ASSERT_TRUE(d.door->read_previous_report());
        if (c.read_changes) {
            auto changes = d.door->read_change_set();
            ASSERT_TRUE(changes);
            // Confirms the premise of the table: the must-read list is empty for the deletion rows
            // and filled for the other, so the different answers follow from the list and not from
            // some other part of the setup.
            EXPECT_EQ((*changes)["must_read_this_round"].empty(), c.only_deletions) << c.name;
        }
        EXPECT_EQ(call(d, report), c.answer) << c.name;
    }
    // Outside an incremental round nothing stands in for a real read.
    Door full = open(plain_setup());
    EXPECT_FALSE(full.door->change_set_read_with_nothing_to_read());

    // Repeats the accepted case with a door that outlives the loop, to look at the coverage the
    // report was staged with.
    Door d = open(plain_setup(deletions()));
    ASSERT_TRUE(d.door->read_previous_report());
    ASSERT_TRUE(d.door->read_change_set());
    ASSERT_EQ(call(d, report), "{\"write_disposition\":\"staged_pending_terminal\"}");
    const auto staged = d.door->staged_report();
    ASSERT_TRUE(staged);
    // The report rests on the inherited deep reads, as the commit requires.
    EXPECT_EQ(staged->coverage.deep_item_refs,
              (std::vector<std::string>{ref('a'), ref('b'), ref('c'), ref('d'), ref('e')}));
    EXPECT_EQ(staged->coverage.failed_item_refs, std::vector<std::string>{ref('f')});
}

TEST(WriteTool, CoverageFollowsWhatWasReadAndWhatWasInherited) {
    Door full = open(plain_setup());
    // In a full round one deep read is enough to write. The coverage then puts a in the deep list,
    // while b, which was only searched, and the untouched c, d and e count as summaries; none of
    // them ends up unread. The excluded f goes to the failed list.
    full.door->on_read({source('a'), "起诉状", 10, true});
    full.door->on_read({source('b'), "借条", 10, false});  // only searched
    EXPECT_EQ(call(full, Json{{"markdown", "# r"}}), "{\"write_disposition\":\"staged_pending_terminal\"}");
    auto staged = full.door->staged_report();
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->coverage.deep_item_refs, std::vector<std::string>{ref('a')});
    EXPECT_EQ(staged->coverage.summary_item_refs, (std::vector<std::string>{ref('b'), ref('c'), ref('d'), ref('e')}));
    EXPECT_EQ(staged->coverage.failed_item_refs, std::vector<std::string>{ref('f')});
    EXPECT_EQ(staged->coverage.cumulative_input_tokens, 40u);

    // Gives the incremental items four different fates, so each coverage list has a distinct
    // source: a is read now, c is inherited as deep, d as summary and e as unread. By its
    // disposition b would have to be read, but its original has changed.
    auto setup = plain_setup(basis("## 一、案件要素"));
    setup.incremental->items[3].disposition = ItemDisposition::inherited_summary;  // d
    setup.incremental->items[4].disposition = ItemDisposition::inherited_unread;   // e
    setup.original_changed = {source('b')};
    Door inc = open(std::move(setup));
    ASSERT_TRUE(inc.door->read_previous_report());
    ASSERT_TRUE(inc.door->read_change_set());
    // The door refuses to open b, and the write below still succeeds after a alone was read. A
    // changed original is thus not held against the round as a missing read; it is reported as
    // unread and as changed.
    EXPECT_EQ(inc.door->before_read(source('b'))->reason_code, "original_changed");
    inc.door->on_read({source('a'), "起诉状", 10, true});
    EXPECT_EQ(call(inc, Json{{"markdown", "## 一、案件要素"}}), "{\"write_disposition\":\"staged_pending_terminal\"}");
    staged = inc.door->staged_report();
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->coverage.deep_item_refs, (std::vector<std::string>{ref('a'), ref('c')}));
    EXPECT_EQ(staged->coverage.summary_item_refs, std::vector<std::string>{ref('d')});
    EXPECT_EQ(staged->coverage.unread_item_refs, (std::vector<std::string>{ref('b'), ref('e')}));
    EXPECT_EQ(staged->coverage.original_changed_item_refs, std::vector<std::string>{ref('b')});
    EXPECT_EQ(staged->coverage.failed_item_refs, std::vector<std::string>{ref('f')});

    // A material left out because its text is too large is refused and
    // counted for that reason; nothing tells the agent its original changed.
    auto big = plain_setup();
    // b stands in both sets on purpose: the size has to win over the changed original, in the
    // refusal as well as in the coverage. Unlike the untouched files of a full round, b counts as
    // unread and not as a summary.
    big.original_changed = {source('b')};
    big.too_large = {source('b')};
    Door large = open(std::move(big));
    const auto refusal = large.door->before_read(source('b'));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->reason_code, "too_large");
    EXPECT_EQ(refusal->message.find("原件"), std::string::npos) << refusal->message;
    large.door->on_read({source('a'), "起诉状", 10, true});
    EXPECT_EQ(call(large, Json{{"markdown", "# r"}}), "{\"write_disposition\":\"staged_pending_terminal\"}");
    staged = large.door->staged_report();
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->coverage.unread_item_refs, std::vector<std::string>{ref('b')});
    EXPECT_EQ(staged->coverage.too_large_item_refs, std::vector<std::string>{ref('b')});
    EXPECT_TRUE(staged->coverage.original_changed_item_refs.empty());
}

// before_read() answers with a refusal or with nothing, and nothing means the read may go ahead.
// That is why permitted reads are checked with EXPECT_FALSE in this test.
TEST(FrontDoor, GateKeepsTheBudgetAndStepsAnIncrementalRoundToItsChanges) {
    auto budget_setup = plain_setup();
    // The gate compares what has already been read with the budget and does not predict the size
    // of the next text. With a budget of 100, a read of 150 characters is let through and
    // recorded, and the next request is refused.
    budget_setup.read_budget = 100;
    Door b = open(std::move(budget_setup));
    EXPECT_FALSE(b.door->before_read(source('a')));
    b.door->on_read({source('a'), "x", 150, true});  // the read that crosses the budget completes
    EXPECT_EQ(b.door->before_read(source('b'))->reason_code, "budget_exhausted");
    EXPECT_FALSE(b.door->before_read("case-source:unknown"));  // the tool reports that one itself

    // A material the lawyer excluded is listed but never read.
    auto excluded_setup = plain_setup();
    // Position 2 is c, as plain_setup() lists the readable entries in letter order. The catalog
    // entry stays "ready"; the flag on the current material alone is what blocks the read.
    excluded_setup.current_materials[2].excluded = true;
    Door x = open(std::move(excluded_setup));
    const auto refused = x.door->before_read(source('c'));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason_code, "excluded");
    EXPECT_NE(refused->message.find("已被排除"), std::string::npos);
    EXPECT_FALSE(x.door->before_read(source('a')));

    // Adds g as a fourth unchanged material, one more than the gate lets through for checking. It
    // has to be in both the catalog and the basis, so that the door knows the item and what became
    // of it.
    auto setup = plain_setup(basis("## 一"));
    setup.catalog.entries.push_back(entry(6, 'g', "ready", "补充.pdf"));
    setup.incremental->items.push_back(
        {ref('g'), std::string(64, '1'), ref('g'), std::string(64, '1'), ItemDisposition::inherited_deep});
    Door inc = open(std::move(setup));
    // While a and b are still to be read, an unchanged material is held back and the message gives
    // the number left, here 2. Recording both reads lifts this block.
    auto refusal = inc.door->before_read(source('c'));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->reason_code, "unchanged_material");
    EXPECT_NE(refusal->message.find("本轮还有 2 份变化材料没读"), std::string::npos);
    inc.door->on_read({source('a'), "x", 1, true});
    inc.door->on_read({source('b'), "x", 1, true});
    // The permission itself uses up one of the three places: no read is recorded for c, d or e,
    // and g is refused all the same. Asking for c again costs nothing, because it already holds a
    // place.
    for (char c : {'c', 'd', 'e'}) EXPECT_FALSE(inc.door->before_read(source(c))) << c;
    EXPECT_FALSE(inc.door->before_read(source('c')));  // re-reading a verified one
    auto fourth = inc.door->before_read(source('g'));
    ASSERT_TRUE(fourth);
    EXPECT_NE(fourth->message.find("最多 3 份未变化材料"), std::string::npos);

    // Outside an incremental round both readers answer with an explanation instead of an empty
    // snapshot, so the caller can tell "not applicable" from "nothing changed".
    Door full = open(plain_setup());
    EXPECT_EQ(full.door->read_previous_report().error(), "本轮不是增量分析，没有上一版快照");
    EXPECT_EQ(full.door->read_change_set().error(), "本轮不是增量分析，没有变化清单");
}

TEST(FrontDoor, ChapterHeadingsAreSecondLevelLinesWithText) {
    // Two of the seven lines count. Spaces around the line are trimmed, so the indented heading is
    // found and the trailing space is dropped. The first-level and third-level lines, "##三"
    // without a space and the heading without text are passed over. Chapters of the previous
    // report are matched by such texts.
    EXPECT_EQ(chapter_headings("# 总\n## 一、要素 \n  ## 二、焦点\n### 小节\n##三\n## \n"),
              (std::vector<std::string>{"一、要素", "二、焦点"}));
}

// A case-document tool that answers what the test gives it.
class CannedTool final : public host_tools::HostTool {
public:
    CannedTool(std::string name, Json answer) : name_(std::move(name)), answer_(std::move(answer)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return name_; }
    Json input_schema() const override { return Json::object(); }
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json&, const host_tools::ToolCallContext&) const override {
        // Counts the calls that really arrive, which lets a test tell an answer given by the door
        // from one given by the tool behind it. The counter is mutable because call() is const in
        // the interface.
        ++calls;
        return host_tools::ToolOutput{core::to_json_text(answer_), {}, 0, false};
    }
    mutable int calls = 0;

private:
    std::string name_;
    Json answer_;
};

// Places the door around three canned tools and checks what it learns from their answers. The door
// records reads by looking at the tools' names, arguments and JSON, so the canned answers carry
// the fields "content", "hits" and "context".
TEST(FrontDoor, ObservesTheCaseDocumentToolsItIsAttachedTo) {
    auto setup = plain_setup();
    setup.original_changed = {source('c')};
    Door d = open(std::move(setup));
    host_tools::ToolSet raw;
    raw.push_back(std::make_unique<CannedTool>("list_case_docs", Json{{"docs", Json::array()}}));
    raw.push_back(std::make_unique<CannedTool>("read_case_doc", Json{{"content", "借款十万元"}, {"title", "借条"}}));
    raw.push_back(std::make_unique<CannedTool>("find_in_document",
                                               Json{{"hits", Json::array({Json{{"context", "十万"}}})}, {"title", "流水"}}));
    // Takes the address before the set is moved away. The pointer stays usable because the wrapped
    // tool keeps its address and lives on inside the attached set, which has to outlive the last
    // use of the counter.
    auto* read_inner = static_cast<CannedTool*>(raw[1].get());
    auto tools = attach_front_door(std::move(raw), d.door);
    const host_tools::ToolCallContext ctx;
    ASSERT_TRUE(tools[1]->call(Json{{"doc_id", source('b')}}, ctx));
    ASSERT_TRUE(tools[2]->call(Json{{"doc_id", source('d')}}, ctx));
    // Only the tool that returns the full text makes a deep read. "借款十万元" has five characters and
    // the search hit "十万" two, so deep reading stands at 5 and reading as a whole at 7. Counting
    // bytes would have given 15 and 21.
    EXPECT_EQ(d.door->deep_read_set(), std::set<std::string>{source('b')});
    EXPECT_EQ(d.door->deep_read_characters(), 5u);
    EXPECT_EQ(d.door->read_characters(), 7u);
    // Reads are recorded under the document id, not the material's title.
    EXPECT_EQ(d.door->recorded_reads_of(source('d')), 1u);
    EXPECT_EQ(d.door->recorded_reads_of(source('b')), 1u);
    EXPECT_EQ(d.door->recorded_reads_of("借条"), 0u);
    ASSERT_TRUE(tools[0]->call(Json::object(), ctx));
    // A refused read comes back as a successful tool result whose JSON explains the refusal, so
    // the agent gets a structured answer with the reason and the document id and not a failed
    // call.
    auto refused = tools[1]->call(Json{{"doc_id", source('c')}}, ctx);
    ASSERT_TRUE(refused);
    auto answer = core::parse_json(refused->content);
    EXPECT_EQ((*answer)["original_changed"], true);
    EXPECT_EQ((*answer)["doc_id"], source('c'));
    EXPECT_EQ(read_inner->calls, 1);  // the refused read never reached the tool
    EXPECT_EQ(d.door->recorded_reads_of(source('c')), 0u);
}

// --- the commit against the real schema -----------------------------------------------------

class ReportCommitTest : public materials::testing::SourceViewFixture {
protected:
    // Builds the rows from the outside in. The base fixture comes first because it supplies the
    // data space, principal, case and material root that the inserts below name.
    void SetUp() override {
        SourceViewFixture::SetUp();
        dir = fs::temp_directory_path() / ("qm-overview-report-" + core::new_uuid_v4());
        fs::create_directories(dir);
        // The database object belongs to the shared test support, while the code under test wants
        // a shared pointer. The deleter does nothing; an ordinary one would destroy the object
        // that other tests still use.
        database = std::shared_ptr<const db::V5Database>(&db::testing::shared_business_database(),
                                                         [](const db::V5Database*) {});
        // The quotes are part of the value, so it can be spliced straight into the SQL text.
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        task = core::new_uuid_v4();
        capability = core::new_uuid_v4();
        skills = core::new_uuid_v4();
        // The job created next refers to these three rows by id, so they have to exist first. The
        // skill set is inserted open and then sealed by a separate update.
        exec("INSERT INTO agent_tasks (id, data_space_id, title, state, created_at, updated_at) VALUES ('" + task +
             "', '" + space + "', '案件分析', 'pending', " + t + ", " + t + ");"
             "INSERT INTO capability_snapshots (id, data_space_id, schema_version, capabilities_json, "
             "model_capability_json, content_hash, created_at) VALUES ('" + capability + "', '" + space +
             "', 1, '{}', '{\"provider_id\":\"deepseek\",\"model_id\":\"deepseek-chat\",\"supports_text\":true,"
             "\"supports_images\":false,\"supports_tools\":true,\"supports_strict_schema\":false,"
             "\"context_window_tokens\":64000}', '" + std::string(64, 'c') + "', " + t +
             ");"
             "INSERT INTO skill_set_snapshots (id, data_space_id, entry_count, content_digest, created_at) VALUES ('" +
             skills + "', '" + space + "', 0, '" + std::string(64, 'd') + "', " + t + ");"
             "UPDATE skill_set_snapshots SET sealed_at = " + t + " WHERE id = '" + skills + "'");
        job_id = new_running_job();
        {
            // The workspace is created in its own transaction, closed by this block before the
            // views are added. If an assertion fails in between, the function returns without
            // reaching the commit.
            auto txn = db::begin_immediate_transaction(database->pool());
            ASSERT_TRUE(txn);
            auto ws = workbench::create_workbench_workspace(txn->conn(), "案件", space, principal,
                                                            workbench::WorkspaceScope::for_case(case_id));
            ASSERT_TRUE(ws) << ws.error().text();
            workspace = ws->id;
            ASSERT_TRUE(txn->commit());
        }
        // Two readable materials and one the lawyer excluded.
        for (const auto& [name, c] : std::vector<std::pair<std::string, char>>{{"起诉状.pdf", 'a'}, {"借条.pdf", 'b'}}) {
            // For each file the id, revision and content version of its active view are fetched as
            // one text and cut at the first and last bar. The catalog rows need these exact values
            // to point at the view. The letter ties the file to its references.
            const std::string link = add_active_view(dir / "views", dir / "files", "一审/" + name, "正文 " + name);
            auto view = text("SELECT id || '|' || revision || '|' || content_version_id FROM source_views WHERE "
                             "document_link_id = '" + link + "' AND state = 'active'");
            auto p1 = view.find('|'), p2 = view.rfind('|');
            views.push_back({name, c, view.substr(0, p1), view.substr(p1 + 1, p2 - p1 - 1), view.substr(p2 + 1)});
        }
        // The order counts: the catalog names the views and the job, the authorization copies the
        // hashes of the catalog, and starting the run writes the session id into that
        // authorization. Requests built before the last step would lack the session.
        catalog = freeze_catalog(job_id, 1);
        auth = authorization_for(job_id, catalog);
        binding = start_run(job_id, catalog, auth);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The revision stays a text because it is only spliced into an insert, unquoted, as a number.
    struct View {
        std::string name;
        char c;
        std::string id, revision, content_version;
    };

    // Inserts a job and claims it into the analyzing phase, so it is held by a running analysis
    // when the reporter writes. The calls use EXPECT and not ASSERT, since a fatal assertion
    // cannot be used in a function that returns a value.
    std::string new_running_job() {
        analysis_jobs::NewAnalysisJob j;
        j.id = core::new_uuid_v4();
        j.data_space_id = space;
        j.agent_task_id = task;
        j.owner_kind = "case_file";
        j.owner_id = case_id;
        j.material_root_id = root_id;
        j.goal = "initial_case_analysis";
        j.skill_set_snapshot_id = skills;
        j.scan_generation = 1;
        j.capability_snapshot_id = capability;
        j.model.provider_id = "deepseek";
        j.model.model_id = "deepseek-chat";
        j.model.model_name = "DeepSeek Chat";
        j.model.model_api = "openai-completions";
        j.model.supports_tool_calls = true;
        j.model.context_window_tokens = 64000;
        j.model.max_tokens = 8192;
        j.model.catalog_revision = "catalog-r1";
        {
            // The connection goes back to the pool at the end of this block, before the claim
            // takes its own from the same pool.
            auto conn = database->acquire();
            EXPECT_TRUE(conn);
            auto r = analysis_jobs::insert_analysis_job(conn->get(), j);
            EXPECT_TRUE(r) << r.error().text();
        }
        auto claimed = analysis_jobs::claim_analysis_job(database->pool(), j.id, space, 0, "initial-analysis",
                                                         analysis_jobs::AnalysisPhase::analyzing);
        EXPECT_TRUE(claimed) << claimed.error().text();
        return j.id;
    }

    // Derives the set id and both hashes from the job id. Two jobs thus get separate catalogs over
    // the same files, while a second call for one job would produce the same id again, whatever
    // revision is passed.
    JobSourceSet freeze_catalog(const std::string& job, int revision) {
        JobSourceSet set;
        set.source_set_id = "case-source-set:" + core::sha256_hex(job).substr(0, 40);
        set.source_manifest_sha256 = core::sha256_hex("source" + job);
        set.catalog_manifest_sha256 = core::sha256_hex("catalog" + job);
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        // Holds the first seven values shared by the three inserts, from the set id to the catalog
        // hash. Their column lists have to begin in this same order. The entry count of 3 written
        // below stands for the two views and the excluded picture.
        const std::string cols = "'" + set.source_set_id + "', '" + space + "', '" + job + "', '" + case_id + "', '" +
                                 root_id + "', '" + set.source_manifest_sha256 + "', '" + set.catalog_manifest_sha256 + "'";
        exec("INSERT INTO case_overview_material_catalogs (id, data_space_id, analysis_job_id, case_file_id, "
             "material_root_id, source_manifest_sha256, catalog_manifest_sha256, catalog_revision, entry_count, "
             "created_at) VALUES (" + cols + ", " + std::to_string(revision) + ", 3, " + t + ")");
        int ordinal = 0;
        for (const auto& v : views)
            exec("INSERT INTO case_overview_material_catalog_entries (catalog_id, data_space_id, analysis_job_id, "
                 "case_file_id, material_root_id, source_manifest_sha256, catalog_manifest_sha256, ordinal, "
                 "catalog_item_ref, source_ref, source_view_id, source_view_revision, content_version_id, file_name, "
                 "material_type, controlled_summary, processing_status, page_count, token_estimate, created_at) "
                 "VALUES (" + cols + ", " + std::to_string(ordinal++) + ", '" + ref(v.c) + "', '" + source(v.c) +
                 "', '" + v.id + "', " + v.revision + ", '" + v.content_version + "', '" + v.name +
                 "', 'pdf', '受控摘要', 'ready', 1, 10, " + t + ")");
        // The excluded file takes ordinal 2 after the two views. Its column list leaves out the
        // source, view and content version, as there is no readable text to point to.
        exec("INSERT INTO case_overview_material_catalog_entries (catalog_id, data_space_id, analysis_job_id, "
             "case_file_id, material_root_id, source_manifest_sha256, catalog_manifest_sha256, ordinal, "
             "catalog_item_ref, file_name, material_type, controlled_summary, processing_status, page_count, "
             "token_estimate, created_at) VALUES (" + cols + ", 2, '" + ref('c') +
             "', '无关.jpg', 'jpg', '律师已排除', 'excluded', 0, 0, " + t + ")");
        // Reads the catalog back through the production loader, so the tests work with the entries
        // as they are stored. If loading fails, the expectation is recorded and the bare set,
        // which has no entries, is returned.
        std::optional<JobSourceSet> loaded;
        {
            auto conn = database->acquire();
            auto r = load_catalog_on(conn->get(), space, set.source_set_id);
            EXPECT_TRUE(r && *r);
            if (r && *r) loaded = **r;
        }
        return loaded.value_or(set);
    }

    // Copies the identity of job, case, workspace, root and catalog into one value that commits
    // and receipts are checked against. The session id is not known yet and is filled in by
    // start_run().
    JobSourceSetAuthorization authorization_for(const std::string& job, const JobSourceSet& set) {
        JobSourceSetAuthorization a;
        a.analysis_job_id = job;
        a.case_id = case_id;
        a.workspace_id = workspace;
        a.material_root_id = root_id;
        a.source_set_id = set.source_set_id;
        a.source_manifest_sha256 = set.source_manifest_sha256;
        a.catalog_manifest_sha256 = set.catalog_manifest_sha256;
        a.capability_snapshot_id = capability;
        // The revision is read from the row and not assumed, because claiming the job may have
        // changed it since the insert.
        a.analysis_job_revision = std::stoll(text("SELECT revision FROM analysis_jobs WHERE id = '" + job + "'"));
        a.data_space_id = space;
        return a;
    }

    // A reporter session on the catalog and a running reporter run in it.
    ReporterRuntimeBinding start_run(const std::string& job, const JobSourceSet& set, JobSourceSetAuthorization& a) {
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        ReporterRuntimeBinding b;
        b.session_id = core::new_uuid_v4();
        b.run_id = core::new_uuid_v4();
        b.assistant_id = "quillmark.case-overview-reporter.v1";
        b.material_job_id = job;
        b.capability_snapshot_id = capability;
        b.provider_id = "deepseek";
        b.model_id = "deepseek-chat";
        b.source_set_ids = {set.source_set_id};
        // Writes the new session into the caller's authorization, so that it and the binding name
        // the same session. The rows follow in order of reference: the session, its link to the
        // catalog, then the run that belongs to it.
        a.session_id = b.session_id;
        exec("INSERT INTO agent_sessions (id, data_space_id, state, created_at, updated_at) VALUES ('" + b.session_id +
             "', '" + space + "', 'active', " + t + ", " + t + ");"
             "INSERT INTO case_overview_reporter_sessions (session_id, data_space_id, analysis_job_id, catalog_id, "
             "case_file_id, material_root_id, source_manifest_sha256, catalog_manifest_sha256, created_at) VALUES ('" +
             b.session_id + "', '" + space + "', '" + job + "', '" + set.source_set_id + "', '" + case_id + "', '" +
             root_id + "', '" + set.source_manifest_sha256 + "', '" + set.catalog_manifest_sha256 + "', " + t + ");"
             "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
             "envelope_json, state, created_at, updated_at) VALUES ('" + b.run_id + "', '" + space + "', '" +
             principal + "', '" + b.session_id + "', '" + capability +
             "', '{\"invocation\":{\"kind\":\"material_background\",\"material_job_id\":\"" + job +
             "\"}}', 'running', " + t + ", " + t + ")");
        return b;
    }

    // The lambda looks at the fixture's members when it is called, not when it is made. A test can
    // therefore change the answer after the request or the door exists. A refusal comes first,
    // then live_auth, then the authorization from SetUp. It holds the fixture's address, so it
    // must not outlive the fixture.
    ReporterAuthorizer authorizer() {
        return [this](db::Connection&, std::string_view, const ReporterRuntimeBinding&)
                   -> ReportResult<JobSourceSetAuthorization> {
            if (refusal) return std::unexpected(*refusal);
            return live_auth.value_or(auth);
        };
    }

    Door open_bound() {
        CaseOverviewFrontDoor::Setup s;
        s.catalog = catalog;
        for (const auto& e : catalog.entries)
            if (e.source_ref) s.current_materials.push_back({*e.source_ref, e.file_name, "pdf", "受控摘要", "verified"});
        // This binding is what separates the door from the ones made with plain_setup(): the write
        // tool commits to the database and answers "durable" instead of staging the report.
        s.host_binding = FrontDoorHostBinding{database, space, auth, binding, authorizer()};
        return open(std::move(s));
    }

    // Matches the three rows of freeze_catalog(): a read in depth, b known by its summary and c
    // failed because it is excluded. A change to the catalog rows has to be followed here, or
    // commits are refused for incomplete coverage.
    ReportReadCoverage coverage() const {
        ReportReadCoverage c;
        c.deep_item_refs = {ref('a')};
        c.summary_item_refs = {ref('b')};
        c.failed_item_refs = {ref('c')};
        c.cumulative_input_tokens = 40;
        return c;
    }

    // Runs one commit in a transaction of its own and makes it durable only on success. After a
    // refusal the transaction ends uncommitted, and the tests that count rows afterwards rely on
    // that.
    ReportResult<CommittedReport> commit(ReportCommitRequest r) {
        auto txn = db::begin_immediate_transaction(database->pool());
        EXPECT_TRUE(txn);
        auto out = commit_case_overview_report(txn->conn(), r);
        if (out) EXPECT_TRUE(txn->commit());
        return out;
    }
    // Takes the authorization and binding as they stand now. Tests change the returned value, and
    // set live_auth alongside when the altered authorization has to get past the drift check.
    ReportCommitRequest request(std::string markdown = "## 一、案件要素\n原告：张三") {
        ReportCommitRequest r;
        r.data_space_id = space;
        r.authorization = auth;
        r.binding = binding;
        r.markdown = std::move(markdown);
        r.coverage = coverage();
        r.authorize = authorizer();
        return r;
    }

    // Separates two outcomes: an error of the check fails the test here, while an empty result
    // means that no receipt holds and is left to the caller to judge.
    std::optional<VerifiedReportReceipt> verify() {
        auto v = verify_case_overview_receipt(*database, space, auth, binding, authorizer());
        EXPECT_TRUE(v) << v.error().text();
        return v ? *v : std::nullopt;
    }

    // Loads the row afresh each time, so a call after a commit sees the job's present state.
    analysis_jobs::AnalysisJob job() {
        auto conn = database->acquire();
        return analysis_jobs::load_analysis_job(conn->get(), job_id, space).value();
    }

    fs::path dir;
    std::shared_ptr<const db::V5Database> database;
    std::string task, capability, skills, job_id, workspace;
    std::vector<View> views;
    JobSourceSet catalog;
    JobSourceSetAuthorization auth;
    // Stands in for the authorization found at the moment of the check. Set to something other
    // than the request's own, it plays a drift; set to the same altered value, it lets the request
    // through to the later checks. It stays set until reset.
    std::optional<JobSourceSetAuthorization> live_auth;
    std::optional<ReportError> refusal;  // what the authorizer answers instead, when set
    ReporterRuntimeBinding binding;
};

// A job interrupted under the reporter is told to the agent in the fixed
// answer alone; any other refusal of the authorization keeps its prefix,
// even one worded like that answer.
TEST_F(ReportCommitTest, AnInterruptedJobIsAnsweredWithTheFixedAnswerAlone) {
    const std::string answer(kInterruptedJobAnswer);
    struct Case {
        ReportError refusal;
        std::string text;
    };
    // Both cases carry the same words and differ in the kind of error. The interrupted kind is
    // passed on bare, and the invalid-input kind keeps its prefix, so the kind decides and not the
    // text.
    const Case cases[] = {
        {{ReportError::Kind::JobInterrupted, answer}, "内部错误:" + answer},
        {ReportError::invalid_input(answer), "内部错误:AnalysisJob manager 输入无效：" + answer},
    };
    for (const Case& c : cases) {
        refusal = c.refusal;
        Door d = open_bound();
        d.door->on_read({source('a'), "起诉状", 10, true});
        EXPECT_EQ(call(d, Json{{"markdown", "## 一、案件要素\n原告：张三"}}), c.text);
    }
}

TEST_F(ReportCommitTest, WriteToolCommitsAndTheReceiptVerifiesUntilTheBodyChanges) {
    Door d = open_bound();
    d.door->on_read({source('a'), "起诉状", 10, true});
    EXPECT_EQ(call(d, Json{{"markdown", "## 一、案件要素\n原告：张三"}}), "{\"write_disposition\":\"durable\"}");
    // After the first commit the head is at report version 1 but already at its own revision 2. It
    // is current and not projected, as a commit alone does not publish to the board.
    EXPECT_EQ(text("SELECT current_report_version || '|' || revision || '|' || freshness_state || '|' || "
                   "projection_state FROM case_overview_report_heads WHERE case_file_id = '" + case_id + "'"),
              "1|2|current|not_projected");
    EXPECT_EQ(text("SELECT title FROM workbench_documents d JOIN case_overview_report_heads h ON h.document_id = d.id "
                   "WHERE h.case_file_id = '" + case_id + "'"),
              "案件总览");
    // The document is written through the workbench's document store, with its trail.
    EXPECT_EQ(text("SELECT group_concat(a.action || ' ' || a.detail_json, ' | ') FROM (SELECT e.* FROM "
                   "workbench_audit_events e JOIN case_overview_report_heads h ON h.document_id = e.subject_id WHERE "
                   "h.case_file_id = '" + case_id + "' ORDER BY e.id) a"),
              "created {} | version_saved {\"document_kind\":\"workbench_document\",\"revision\":2,\"version\":1}");
    EXPECT_EQ(text("SELECT v.source_run_id || '|' || v.source_session_id FROM workbench_document_versions v JOIN "
                   "case_overview_report_heads h ON h.document_id = v.document_id WHERE h.case_file_id = '" + case_id +
                   "' AND v.version = 1"),
              binding.run_id + "|" + binding.session_id);
    auto receipt = verify();
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->report_version, 1);
    EXPECT_EQ(receipt->writer_run_id, binding.run_id);
    // The hashes are worked out again from stored data. The body hash covers the whole document
    // with its generated header, not just the Markdown handed to the tool. The coverage hash
    // covers the four encoded lists and the token count of 40.
    const std::string body =
        text("SELECT current_body FROM workbench_documents WHERE id = '" + receipt->workbench_document_id + "'");
    EXPECT_TRUE(body.starts_with("# 案件总览\n\n> Host 覆盖口径：总计 3 份；深读 1 份；目录摘要 1 份；未读 0 份；失败/排除 1 份。"));
    EXPECT_EQ(receipt->body_sha256, core::sha256_hex(body));
    EXPECT_EQ(receipt->coverage_sha256,
              case_overview_report_coverage_sha256("[\"" + ref('a') + "\"]", "[\"" + ref('b') + "\"]", "[]",
                                                   "[\"" + ref('c') + "\"]", 40));

    // A second write of the same run is the next version; only its receipt verifies.
    EXPECT_EQ(call(d, Json{{"markdown", "## 一、案件要素\n原告：张三（更正）"}}), "{\"write_disposition\":\"durable\"}");
    // The same run may write again. The newest version gets a receipt of its own, and verify() now
    // returns that one and no longer the first.
    auto second = verify();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->report_version, 2);
    EXPECT_NE(second->receipt_id, receipt->receipt_id);

    // A body changed behind the receipt's back no longer verifies.
    exec("UPDATE workbench_documents SET current_body = current_body || '改' WHERE id = '" +
         second->workbench_document_id + "'");
    EXPECT_FALSE(verify());

    // An authorization that drifted is refused outright.
    live_auth = auth;
    // Raises the revision by one on the live side only. The function is called directly because
    // verify() would count the expected error as a failure.
    live_auth->analysis_job_revision += 1;
    auto drifted = verify_case_overview_receipt(*database, space, auth, binding, authorizer());
    ASSERT_FALSE(drifted);
    EXPECT_EQ(drifted.error().text(), "AnalysisJob manager 输入无效：Reporter receipt authorization 已漂移");
}

TEST_F(ReportCommitTest, CommitRefusalsLeaveNothingBehind) {
    struct Case {
        std::string name;
        std::function<void(ReportCommitRequest&)> change;
        std::string error;
    };
    // Most changes touch the request or the live authorization. For the foreign catalog both are
    // changed alike; otherwise the drift check would answer first and the catalog check would not
    // be reached. The last two change rows, and nothing puts these back within the loop, so a new
    // case that needs a running run and an uncancelled job belongs before them.
    const std::vector<Case> cases{
        {"authorization drifted", [this](ReportCommitRequest&) { live_auth = auth, live_auth->model_id = "other"; },
         "AnalysisJob manager 输入无效：Reporter write authorization 已漂移"},
        {"no authorization check", [](ReportCommitRequest& r) { r.authorize = nullptr; },
         "AnalysisJob manager 内部状态无效：Reporter 授权检查未接入，无法落盘案件总览"},
        {"catalog of another scope",
         [this](ReportCommitRequest& r) {
             r.authorization.source_set_id = "case-source-set:" + std::string(40, '0');
             live_auth = r.authorization;
         },
         "AnalysisJob manager 输入无效：Reporter write catalog scope 已漂移"},
        {"coverage misses an entry", [](ReportCommitRequest& r) { r.coverage.summary_item_refs.clear(); },
         "AnalysisJob manager 输入无效：案件总览覆盖集合不完整或重复"},
        {"run no longer running",
         [this](ReportCommitRequest&) { exec("UPDATE agent_runs SET state = 'failed' WHERE id = '" + binding.run_id + "'"); },
         "AnalysisJob publication fence 已关闭或取消"},
        {"job cancelled",
         [this](ReportCommitRequest&) {
             exec("INSERT INTO analysis_job_cancel_requests (id, data_space_id, analysis_job_id, expected_job_revision, "
                  "requested_by_principal_id, reason_code, requested_at) VALUES ('" + core::new_uuid_v4() + "', '" +
                  space + "', '" + job_id + "', " + std::to_string(auth.analysis_job_revision) + ", '" + principal +
                  "', 'user_requested', '2026-01-01T00:00:00+00:00')");
         },
         "AnalysisJob publication fence 已关闭或取消"},
    };
    for (const auto& c : cases) {
        ReportCommitRequest r = request();
        r.authorization = auth;
        c.change(r);
        auto out = commit(r);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error().text(), c.error) << c.name;
        // live_auth belongs to the fixture and would otherwise spoil the next case with a drift
        // error.
        live_auth.reset();
        r.authorization.source_set_id = auth.source_set_id;
    }
    // Counting once after the loop covers all the cases: a single one that left a head or a
    // document behind would make the sum differ from zero.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_overview_report_heads WHERE case_file_id = '" + case_id + "'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workbench_documents WHERE workspace_id = '" + workspace + "'"), 0);
}

TEST_F(ReportCommitTest, ReportStoreRecoversAReportCommittedButNeverPublished) {
    auto store = make_report_store(database, {});
    // value() demands that the lookup itself worked; the false inside says there is no receipt
    // yet. Having nothing to recover is thus an ordinary answer and not an error.
    EXPECT_FALSE(store->job_has_report_write_receipt(job()).value());
    EXPECT_FALSE(store->recover_case_overview_report_receipt(job()).value());
    auto committed = commit(request());
    ASSERT_TRUE(committed) << committed.error().text();
    EXPECT_TRUE(store->job_has_report_write_receipt(job()).value());
    auto recovered = store->recover_case_overview_report_receipt(job());
    ASSERT_TRUE(recovered && *recovered) << (recovered ? "none" : recovered.error().text());
    EXPECT_EQ((*recovered)->receipt_id, committed->receipt_id);
    EXPECT_EQ((*recovered)->coverage_sha256, verify()->coverage_sha256);
    {
        // An immediate transaction holds SQLite's write lock until it ends. The block closes it
        // before the head is changed below.
        auto txn = db::begin_immediate_transaction(database->pool());
        auto version = store->verify_report_receipt(txn->conn(), job(), **recovered);
        ASSERT_TRUE(version) << version.error().text();
        EXPECT_EQ(version->report_version_id, committed->report_version_id);
        EXPECT_EQ(version->body_sha256, version->declared_body_sha256);
        auto cov = store->load_report_read_coverage(txn->conn(), *version);
        ASSERT_TRUE(cov && *cov);
        EXPECT_EQ((*cov)->deep_count, 1);
        EXPECT_EQ((*cov)->cumulative_input_tokens, 40);
        // The store was made without a projection, so projecting gives an error with a fixed text,
        // and the head still does not count as projected at this version.
        EXPECT_EQ(store->project_report(job(), *version, core::CancelToken::never(), {}).error(),
                  "案件总览投影未接入，报告已落库但无法投影看板");
        EXPECT_FALSE(store->report_head_projected_at_version(*version));
    }
    // A stale head no longer publishes.
    exec("UPDATE case_overview_report_heads SET freshness_state = 'stale', stale_reason = "
         "'material_observation_changed', stale_at = '2026-01-02T00:00:00+00:00', revision = revision + 1 WHERE "
         "id = '" + committed->report_head_id + "'");
    // Uses the receipt recovered earlier, which has not changed itself. It is refused because
    // verification looks at the head again and finds it stale.
    auto txn = db::begin_immediate_transaction(database->pool());
    auto refused = store->verify_report_receipt(txn->conn(), job(), **recovered);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().detail.find("已不再对应当前材料 head/catalog/version"), std::string::npos);
}

TEST_F(ReportCommitTest, RecoveryRefusesReceiptsItCannotTrust) {
    auto store = make_report_store(database, {});
    auto first = commit(request());
    ASSERT_TRUE(first) << first.error().text();
    // A newer version of the head written by another job leaves this job's
    // receipt without a current version.
    const std::string other_job = new_running_job();
    // The second job gets its own catalog over the same files and its own session and run. The
    // authorization is not const, as start_run() has to enter the session.
    const JobSourceSet other_catalog = freeze_catalog(other_job, 1);
    JobSourceSetAuthorization other_auth = authorization_for(other_job, other_catalog);
    const ReporterRuntimeBinding other_binding = start_run(other_job, other_catalog, other_auth);
    ReportCommitRequest r = request("## 一、案件要素\n重写");
    r.authorization = other_auth;
    r.binding = other_binding;
    // Captures the other authorization by value. The fixture's authorizer would answer with the
    // first job's and the commit would be refused as drifted.
    r.authorize = [other_auth](db::Connection&, std::string_view, const ReporterRuntimeBinding&)
        -> ReportResult<JobSourceSetAuthorization> { return other_auth; };
    auto second = commit(r);
    ASSERT_TRUE(second) << second.error().text();
    // The first job does have a receipt, but the head has moved on to the second job's version.
    // Recovery reports an error here, unlike the empty answer for a job that has not written.
    auto older = store->recover_case_overview_report_receipt(job());
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error().detail, "恢复收口要求该 job 的当前报告 head 恰有一份案件总览 report receipt");
}

TEST_F(ReportCommitTest, RecoveryRefusesAStoredReportWhoseReadingOrBodyNoLongerHolds) {
    auto store = make_report_store(database, {});
    // Stored rows the guards would refuse today (written by an older version,
    // or by hand): each change runs with its table's guard taken away for it alone.
    auto exec_without_trigger = [&](const std::string& trigger, const std::string& sql) {
        const std::string create =
            text("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = '" + trigger + "'");
        ASSERT_FALSE(create.empty()) << trigger;
        exec("BEGIN IMMEDIATE; DROP TRIGGER " + trigger + "; " + sql + "; " + create + "; COMMIT");
    };
    struct Case {
        std::string name, trigger, change, error;
    };
    // Each change stops right before the version id, which the loop appends. The list '[1]' is
    // valid JSON but holds no text, so it counts as unreadable, whereas a blank or missing
    // reference counts as missing deep reading. The empty list is stored with a count of 0, so the
    // two columns agree.
    const std::vector<Case> cases{
        {"deep refs that are not texts", "case_overview_report_read_coverages_no_update",
         "UPDATE case_overview_report_read_coverages SET deep_item_refs_json = '[1]' WHERE report_version_id = ",
         "恢复收口 receipt 的深读覆盖无法解析"},
        {"a blank deep ref", "case_overview_report_read_coverages_no_update",
         "UPDATE case_overview_report_read_coverages SET deep_item_refs_json = '[\" \"]' WHERE report_version_id = ",
         "恢复收口 receipt 缺少有效的受治理正文深读覆盖"},
        {"no deep reading", "case_overview_report_read_coverages_no_update",
         "UPDATE case_overview_report_read_coverages SET deep_item_refs_json = '[]', deep_count = 0 WHERE "
         "report_version_id = ",
         "恢复收口 receipt 缺少有效的受治理正文深读覆盖"},
        {"a body changed after the commit", "workbench_document_versions_no_update",
         "UPDATE workbench_document_versions SET body = body || '改' WHERE (document_id, version) IN (SELECT "
         "workbench_document_id, workbench_document_version FROM case_overview_report_versions WHERE id = ",
         "恢复收口 receipt 的 Workbench 正文 hash 不匹配"},
    };
    int round = 0;
    for (const auto& c : cases) {
        // Each case on the head's newest version, written by the same run.
        auto committed = commit(request("## 一、案件要素\n原告：张三（第 " + std::to_string(++round) + " 稿）"));
        ASSERT_TRUE(committed) << c.name << ": " << committed.error().text();
        // Proves that the report can be recovered before the change, so the refusal afterwards
        // comes from the change alone.
        ASSERT_TRUE(store->recover_case_overview_report_receipt(job()).value()) << c.name;
        // The change to the body selects its row through a subquery left open in the table, so it
        // needs a closing parenthesis after the id; the others end with the id.
        const bool nested = c.change.find("IN (SELECT") != std::string::npos;
        exec_without_trigger(c.trigger, c.change + "'" + committed->report_version_id + "'" + (nested ? ")" : ""));
        auto refused = store->recover_case_overview_report_receipt(job());
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().detail, c.error) << c.name;
    }
}

TEST_F(ReportCommitTest, IncrementalCommitRecordsItsLineageAndProofs) {
    auto first = commit(request());
    ASSERT_TRUE(first) << first.error().text();
    const std::string change_set = core::new_uuid_v4(), manifest = core::sha256_hex("changes");
    // The lineage has to point at a change set of this same case with the matching hash, so a real
    // row is stored first.
    exec("INSERT INTO case_material_change_sets (id, data_space_id, case_file_id, material_root_id, "
         "baseline_scan_generation, scan_generation, added_count, modified_count, moved_count, missing_count, "
         "ambiguous_count, manifest_sha256, created_at) VALUES ('" + change_set + "', '" + space + "', '" + case_id +
         "', '" + root_id + "', 1, 2, 1, 0, 0, 0, 0, '" + manifest + "', '2026-01-01T00:00:00+00:00')");
    // Builds a basis on report version 1 in which a is read now and c failed, while the caller
    // chooses what happens to b. The base hash matters only when b is inherited: an item read now
    // names no base item, and base_hash is then ignored.
    auto basis_for = [&](ItemDisposition second, std::string base_hash) {
        IncrementalReportBasis b;
        b.base = {first->report_version_id, 1, first->body_sha256, auth.source_set_id, auth.catalog_manifest_sha256, ""};
        b.change_set_id = change_set;
        b.change_set_manifest_sha256 = manifest;
        const std::string h = core::sha256_hex("content");
        b.items.push_back({ref('a'), h, std::nullopt, std::nullopt, ItemDisposition::current_deep_read});
        if (second == ItemDisposition::current_deep_read)
            b.items.push_back({ref('b'), h, std::nullopt, std::nullopt, second});
        else
            b.items.push_back({ref('b'), h, ref('b'), base_hash, second});
        b.items.push_back({ref('c'), h, std::nullopt, std::nullopt, ItemDisposition::failed});
        return b;
    };
    struct Case {
        std::string name;
        IncrementalReportBasis basis;
        std::string error;  // a part of the database text; empty: committed
    };
    // The first three are turned down by the database itself, so a part of its message is
    // compared. They are: a base hash other than the current one, a change set id with a foreign
    // hash, and a repeated reference. The last one has equal hashes and is accepted.
    std::vector<Case> cases{
        {"inherited content differs", basis_for(ItemDisposition::inherited_summary, core::sha256_hex("old")), "CHECK"},
        {"change set of another case",
         [&] {
             auto b = basis_for(ItemDisposition::inherited_summary, core::sha256_hex("content"));
             b.change_set_manifest_sha256 = core::sha256_hex("another");
             return b;
         }(),
         "incremental lineage must reference this case's own change set"},
        {"same ref read twice",
         [&] {
             auto b = basis_for(ItemDisposition::current_deep_read, "");
             b.items[1].catalog_item_ref = ref('a');
             return b;
         }(),
         "UNIQUE"},
        {"inherited unchanged", basis_for(ItemDisposition::inherited_summary, core::sha256_hex("content")), ""},
    };
    for (auto& c : cases) {
        ReportCommitRequest r = request("## 一、案件要素\n增量");
        r.incremental = c.basis;
        auto out = commit(r);
        if (!c.error.empty()) {
            ASSERT_FALSE(out) << c.name;
            EXPECT_NE(out.error().text().find(c.error), std::string::npos) << c.name << ": " << out.error().text();
            continue;
        }
        ASSERT_TRUE(out && out->lineage_id) << c.name << ": " << (out ? "no lineage" : out.error().text());
        // The three refused attempts used up no number, so the accepted one follows version 1
        // directly.
        EXPECT_EQ(out->report_version, 2);
        // The lineage names base version 1, one item read now (a) and one inherited (b). The
        // failed c is in neither count but still has its own proof row, as the next check shows.
        EXPECT_EQ(text("SELECT base_report_version || '|' || current_deep_read_count || '|' || inherited_count FROM "
                       "case_overview_incremental_report_lineages WHERE id = '" + *out->lineage_id + "'"),
                  "1|1|1");
        EXPECT_EQ(text("SELECT group_concat(disposition, ',') FROM (SELECT disposition FROM "
                       "case_overview_incremental_coverage_proofs WHERE lineage_id = '" + *out->lineage_id +
                       "' ORDER BY catalog_item_ref)"),
                  "current_deep_read,inherited_summary,failed");
    }
    // Every refused attempt left the head at version 2 of the one accepted.
    EXPECT_EQ(scalar("SELECT current_report_version FROM case_overview_report_heads WHERE case_file_id = '" + case_id +
                     "'"),
              2);
    // A basis with nothing read now writes no lineage.
    auto all_inherited = basis_for(ItemDisposition::inherited_deep, core::sha256_hex("content"));
    // Turns a into an inherited item as well, with the same reference and hash on both sides, so
    // no item of this round is marked as read now.
    all_inherited.items[0] = {ref('a'), core::sha256_hex("content"), ref('a'), core::sha256_hex("content"),
                              ItemDisposition::inherited_deep};
    // The head has moved on since the first basis was built, so the base is now version 2, with
    // its id and body hash read from the stored row.
    all_inherited.base = {text("SELECT id FROM case_overview_report_versions WHERE report_version = 2 AND "
                               "case_file_id = '" + case_id + "'"),
                          2,
                          text("SELECT body_sha256 FROM case_overview_report_versions WHERE report_version = 2 AND "
                               "case_file_id = '" + case_id + "'"),
                          auth.source_set_id,
                          auth.catalog_manifest_sha256,
                          ""};
    ReportCommitRequest r = request("## 一、案件要素\n沿用");
    r.coverage.deep_item_refs.clear();
    // The deep list still names a, whose deep read is inherited, and so the rule of at least one
    // deep reference holds. The commit succeeds and the lineage id stays empty.
    r.coverage.deep_item_refs = {ref('a')};
    r.incremental = all_inherited;
    auto out = commit(r);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_FALSE(out->lineage_id);
}

// --- the case overview document --------------------------------------------------------------

// The lawyer's save of the overview document between two commits.
void hand_save(const std::shared_ptr<const db::V5Database>& database, const std::string& space,
               const std::string& principal, const std::string& document, const std::string& body) {
    // Saving needs the document's present revision, read here on a connection that is given back
    // before the write transaction begins. A failed assertion returns only from this helper.
    int64_t revision = 0;
    {
        auto conn = database->acquire();
        ASSERT_TRUE(conn);
        auto st = conn->get().query("SELECT revision FROM workbench_documents WHERE id = ?", document);
        ASSERT_TRUE(st && st->step().value_or(false));
        revision = st->column_int64(0);
    }
    auto txn = db::begin_immediate_transaction(database->pool());
    ASSERT_TRUE(txn);
    // The last two values are the run and session of origin. Left empty, they mark the version as
    // saved by a person, which the version check in the next test depends on.
    auto saved = workbench::save_workbench_document_version(
        txn->conn(), {space, document, revision, body, principal, std::nullopt, std::nullopt});
    ASSERT_TRUE(saved) << saved.error().text();
    ASSERT_TRUE(txn->commit());
}

TEST_F(ReportCommitTest, EachReportVersionNamesTheDocumentVersionThatHoldsIt) {
    auto first = commit(request());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->report_version, 1);
    EXPECT_EQ(first->workbench_document_version, 1);
    const std::string document = first->workbench_document_id;
    EXPECT_EQ(text("SELECT title || '|' || workspace_id || '|' || current_version || '|' || revision FROM "
                   "workbench_documents WHERE id = '" + document + "'"),
              "案件总览|" + workspace + "|1|2");
    // The overview is tied to its case through the report head and gets no row in the table of
    // material workspace documents.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM material_workspace_documents WHERE document_id = '" + document + "'"), 0);

    // Two versions saved by hand, then the next commit: document version 4
    // holds report version 2.
    hand_save(database, space, principal, document, "# 案件总览\n\n律师改过一次");
    hand_save(database, space, principal, document, "# 案件总览\n\n律师改过两次");
    auto second = commit(request("## 一、案件要素\n原告：张三（复核）"));
    ASSERT_TRUE(second) << second.error().text();
    // Report versions and document versions count separately. The two saves by hand took document
    // versions 2 and 3, so the second report is stored as document version 4.
    EXPECT_EQ(second->report_version, 2);
    EXPECT_EQ(second->workbench_document_version, 4);
    EXPECT_EQ(second->workbench_document_id, document);
    EXPECT_EQ(text("SELECT group_concat(report_version || '>' || workbench_document_version, ',') FROM (SELECT * FROM "
                   "case_overview_report_versions WHERE case_file_id = '" + case_id + "' ORDER BY report_version)"),
              "1>1,2>4");
    EXPECT_EQ(text("SELECT current_report_version || '|' || document_id FROM case_overview_report_heads WHERE "
                   "case_file_id = '" + case_id + "'"),
              "2|" + document);
    // The reporter's versions carry its run and session; the lawyer's none.
    EXPECT_EQ(text("SELECT group_concat(version || ':' || coalesce(source_run_id = '" + binding.run_id +
                   "' AND source_session_id = '" + binding.session_id + "', 0), ',') FROM (SELECT * FROM "
                   "workbench_document_versions WHERE document_id = '" + document + "' ORDER BY version)"),
              "1:1,2:0,3:0,4:1");
    EXPECT_EQ(text("SELECT body FROM workbench_document_versions WHERE document_id = '" + document + "' AND version = 4"),
              text("SELECT current_body FROM workbench_documents WHERE id = '" + document + "'"));
    // The creation event has no document kind, so coalesce replaces the missing value with an
    // empty text; without it the NULL would drop the event from the joined list. Five events
    // remain: one creation and four saves.
    EXPECT_EQ(text("SELECT group_concat(action || coalesce(' ' || json_extract(detail_json, '$.document_kind'), ''), ',') FROM "
                   "(SELECT * FROM workbench_audit_events WHERE subject_id = '" + document + "' ORDER BY id)"),
              "created,version_saved workbench_document,version_saved workbench_document,version_saved "
              "workbench_document,version_saved workbench_document");
}

TEST_F(ReportCommitTest, TheDocumentSideRefusesAndLeavesNothingBehind) {
    // Adds the common prefix and goes through commit(), so a refused request ends with its
    // transaction uncommitted.
    auto refuse = [&](const std::string& name, ReportCommitRequest r, const std::string& error) {
        auto out = commit(std::move(r));
        ASSERT_FALSE(out) << name;
        EXPECT_EQ(out.error().text(), "AnalysisJob manager 输入无效：" + error) << name;
    };
    auto nothing_written = [&](const std::string& name) {
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_overview_report_heads WHERE case_file_id = '" + case_id + "'"), 0)
            << name;
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM workbench_documents WHERE workspace_id = '" + workspace + "'"), 0) << name;
    };
    const std::string no_deep = "案件总览写入前必须至少深读一份受治理正文";
    ReportCommitRequest r = request();
    // Moves a from the deep list to the unread one. Every item is still covered once, so the
    // complaint is about deep reading and not about an incomplete coverage.
    r.coverage.deep_item_refs.clear();
    r.coverage.unread_item_refs = {ref('a')};
    refuse("no deep read", r, no_deep);
    // An incremental round needs an inherited item; a current or failed one is not enough.
    IncrementalReportBasis basis;
    basis.items.push_back({ref('a'), core::sha256_hex("x"), std::nullopt, std::nullopt, ItemDisposition::current_deep_read});
    basis.items.push_back({ref('c'), core::sha256_hex("x"), std::nullopt, std::nullopt, ItemDisposition::failed});
    r.incremental = basis;
    refuse("incremental without inherited items", r, no_deep);
    // An inherited item passes the commit's own gate; the document still
    // needs one deep read of this round.
    r.incremental->items.push_back({ref('b'), core::sha256_hex("x"), ref('b'), core::sha256_hex("x"),
                                    ItemDisposition::inherited_summary});
    refuse("incremental with an inherited summary", r, no_deep);
    nothing_written("deep reads");

    ReportCommitRequest other_ws = request();
    // The live authorization gets the same malformed id. Otherwise the drift check would refuse
    // first and the form of the id would not be looked at.
    other_ws.authorization.workspace_id = "ws-1";
    live_auth = other_ws.authorization;
    refuse("workspace id", other_ws, "Reporter Workspace ID 无效");
    live_auth.reset();

    // The first commit into a workspace archived meanwhile creates neither document nor head.
    exec("UPDATE workbench_workspaces SET archived_at = '2026-01-02T00:00:00+00:00' WHERE id = '" + workspace + "'");
    refuse("archived workspace", request(), "创建案件总览专用文档失败：workbench 对象已归档,拒绝写入");
    nothing_written("archived workspace");
    // Lifts the archiving again, because the checks below need a first commit that succeeds.
    exec("UPDATE workbench_workspaces SET archived_at = NULL WHERE id = '" + workspace + "'");

    auto first = commit(request());
    ASSERT_TRUE(first) << first.error().text();
    // A reporter in another workspace than the head's is refused before the document is read.
    std::string elsewhere;
    {
        auto txn = db::begin_immediate_transaction(database->pool());
        ASSERT_TRUE(txn);
        // A second workspace of the same case, so the scope fits and only the binding of the
        // existing document to its first workspace stands in the way.
        auto ws = workbench::create_workbench_workspace(txn->conn(), "另一个", space, principal,
                                                        workbench::WorkspaceScope::for_case(case_id));
        ASSERT_TRUE(ws) << ws.error().text();
        elsewhere = ws->id;
        ASSERT_TRUE(txn->commit());
    }
    ReportCommitRequest moved = request();
    moved.authorization.workspace_id = elsewhere;
    live_auth = moved.authorization;
    refuse("other workspace", moved, "案件总览专用文档已绑定其他 Workspace");
    live_auth.reset();
    // The lawyer archived the overview document: every later commit fails.
    exec("UPDATE workbench_documents SET archived_at = '2026-01-02T00:00:00+00:00' WHERE id = '" +
         first->workbench_document_id + "'");
    refuse("archived document", request(), "案件总览专用 Workbench 文档不可用");
    // After the refusals there is still the one report version, and the document is still at
    // version 1, so neither side advanced without the other.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM case_overview_report_versions WHERE case_file_id = '" + case_id + "'"), 1);
    EXPECT_EQ(scalar("SELECT current_version FROM workbench_documents WHERE id = '" + first->workbench_document_id + "'"),
              1);
}

}  // namespace
}  // namespace qm::overview_report
