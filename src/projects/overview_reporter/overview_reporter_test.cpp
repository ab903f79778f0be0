// The catalog builder, the round decision and the reporter's small checks.
#include <gtest/gtest.h>

#include <algorithm>

#include <climits>
#include <filesystem>
#include <functional>
#include <set>

#include "agent/agent_store/runs.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "fs_test_support.h"
#include "projects/overview_report/overview_report.h"
#include "projects/overview_reporter/activity.h"
#include "projects/overview_reporter/catalog.h"
#include "projects/overview_reporter/overview_reporter.h"
#include "projects/overview_reporter/provider_advice.h"
#include "projects/overview_reporter/reporter_model.h"
#include "projects/overview_reporter/round_decision.h"
#include "projects/overview_reporter/round_tools.h"
#include "projects/overview_reporter/run_request.h"
#include "projects/overview_reporter/runtime_runner.h"
#include "projects/overview_reporter/sessions.h"
#include "projects/overview_reporter/run_rows.h"
#include "foundation/settings/box_profile.h"
#include "report_refusals_test_support.h"

namespace qm::overview_reporter {
namespace {

// Sixty-four lower-case characters that are also hex digits, so they pass as SHA-256 digests. The
// letter case matters: the builder refuses the same length written in upper case, as
// RefusesWhatCannotBeFrozen checks.
const std::string kHashA(64, 'a'), kHashB(64, 'b'), kHashC(64, 'c');

// Builds a candidate the catalog accepts as readable: status ready with a view id, a view revision
// and a content version bound to it. The refusal tests start from it and break one thing at a
// time, so a field dropped here would make them fail for another reason. A test with several
// readable files passes a different view id for each.
CatalogCandidate ready(std::string name, std::string text, std::string view = "view-1", int64_t revision = 1) {
    CatalogCandidate c;
    c.file_name = std::move(name);
    c.material_type_raw = "pdf";
    c.source_sha256 = kHashA;
    c.access_state = "accessible";
    c.processing_status = "ready";
    c.source_view_id = std::move(view);
    c.source_view_revision = revision;
    c.content_version_id = "cv-1";
    c.text = std::move(text);
    return c;
}

// Builds a candidate without text. View id, view revision and content version stay unset on
// purpose, because a failed or excluded material bound to content is refused by the builder. The
// status and the optional reason are what the summary of such an entry is made from.
CatalogCandidate unreadable(std::string status, std::optional<std::string> reason) {
    CatalogCandidate c;
    c.file_name = "照片.jpg";
    c.material_type_raw = "jpg";
    c.source_sha256 = kHashB;
    c.access_state = "missing";
    c.processing_status = std::move(status);
    c.reason_code = std::move(reason);
    return c;
}

// Fixes the four scope ids, so that two builds in one test can differ through their candidates
// alone. The hash comparisons below depend on that.
ManagerResult<FrozenCatalogDraft> build(const std::vector<CatalogCandidate>& c) {
    return build_case_overview_catalog("space-1", "job-1", "case-1", "root-1", c);
}

TEST(CatalogBuilder, SummariesSayWhatTheReporterMayRelyOn) {
    // Longer than the summary's limit of 800 characters, so the cut shows: 900 go in and 800 come
    // out behind the prefix.
    const std::string long_text = std::string(900, 'x');
    // Readable text is trimmed and each run of white space becomes one blank, the ideographic
    // space U+3000 included. A reason code is lower-cased and keeps no blank or punctuation: "
    // Access Denied! " becomes accessdenied. When nothing of the reason is left, as with a Chinese
    // one, or none was given, a default by status takes its place: processing_failed for failed,
    // excluded for excluded.
    struct Case {
        const char* what;
        CatalogCandidate candidate;
        std::string summary;
    } cases[] = {
        {"ready text, white space collapsed", ready("a.pdf", "  借款\n\n合同\u3000第一条  "), "抽取正文摘要：借款 合同 第一条"},
        {"blank text", ready("a.pdf", " \n\t "), "受管文本视图为空；必须按未完整读取处理。"},
        {"ready text cut to 800", ready("a.pdf", long_text), "抽取正文摘要：" + std::string(800, 'x')},
        {"failed with reason", unreadable("failed", "missing"), "材料处理失败；原因代码：missing。目录不包含原文或本机路径。"},
        {"failed without reason", unreadable("failed", std::nullopt),
         "材料处理失败；原因代码：processing_failed。目录不包含原文或本机路径。"},
        {"excluded without reason", unreadable("excluded", std::nullopt),
         "材料已排除；原因代码：excluded。目录不包含原文或本机路径。"},
        {"excluded, reason only non-ASCII", unreadable("excluded", "用户排除"),
         "材料已排除；原因代码：excluded。目录不包含原文或本机路径。"},
        {"reason lower-cased, punctuation dropped", unreadable("failed", " Access Denied! "),
         "材料处理失败；原因代码：accessdenied。目录不包含原文或本机路径。"},
    };
    for (auto& c : cases) {
        auto partial = c.candidate;
        auto d = build({c.candidate});
        ASSERT_TRUE(d) << c.what << ": " << d.error().text();
        EXPECT_EQ(d->entries[0].controlled_summary, c.summary) << c.what;
    }
    // A partly extracted material goes through the same text path as a ready one but gets its own
    // prefix, which tells the reporter that the text is incomplete. Its view binding is accepted
    // just as for ready.
    auto p = ready("a.pdf", "正文");
    p.processing_status = "partial";
    EXPECT_EQ(build({p})->entries[0].controlled_summary, "部分抽取摘要：正文");
}

// One readable and one failed material in the same catalog. Both get an entry, so the failed one
// stays visible to the reporter, but it offers no source reference, no view and no pages to read
// from.
TEST(CatalogBuilder, EntriesCarryReferencesOnlyWhereReadable) {
    auto d = build({ready("证据/借条.PDF", "借条"), unreadable("failed", "missing")});
    ASSERT_TRUE(d) << d.error().text();
    ASSERT_EQ(d->entries.size(), 2u);
    const auto& r = d->entries[0];
    // The directory part is dropped while the extension keeps its case; what the catalog shows is
    // the bare file name, not where the file lies.
    EXPECT_EQ(r.file_name, "借条.PDF");
    EXPECT_EQ(r.material_type, "pdf");
    EXPECT_TRUE(r.catalog_item_ref.starts_with("case-material:"));
    ASSERT_TRUE(r.source_ref);
    EXPECT_TRUE(r.source_ref->starts_with("case-source:"));
    EXPECT_EQ(r.page_count, 1);  // no page hashes: still one page
    const auto& f = d->entries[1];
    EXPECT_FALSE(f.source_ref);
    EXPECT_FALSE(f.source_view_id);
    EXPECT_EQ(f.page_count, 0);
    // The set id is the prefix and the first 40 of the manifest's 64 hex digits. It therefore
    // moves with any change of the catalog manifest, a changed text included.
    EXPECT_EQ(d->source_set_id, "case-source-set:" + d->catalog_manifest_sha256.substr(0, 40));
    EXPECT_NE(d->catalog_manifest_sha256, d->source_manifest_sha256);
    // Equal input, byte-identical output.
    auto again = build({ready("证据/借条.PDF", "借条"), unreadable("failed", "missing")});
    EXPECT_EQ(again->entries, d->entries);
    EXPECT_EQ(again->catalog_manifest_sha256, d->catalog_manifest_sha256);
}

// Pins what each of the two manifests covers. The source manifest stands for the materials'
// identity and versions, the catalog manifest also for the text behind the summaries. Moving a
// field from one to the other changes which stored references survive a rebuild, so these
// expectations must be read before touching either hash.
TEST(CatalogBuilder, WhichChangesMoveWhichHash) {
    const auto base = build({ready("a.pdf", "甲"), ready("b.pdf", "乙", "view-2")});
    ASSERT_TRUE(base);
    // Only a text: same source manifest, another catalog.
    const auto text = build({ready("a.pdf", "甲"), ready("b.pdf", "丙", "view-2")});
    // The text of b.pdf went from one character to another under the same view, revision and
    // content version, which is why the source manifest stays put.
    EXPECT_EQ(text->source_manifest_sha256, base->source_manifest_sha256);
    EXPECT_NE(text->catalog_manifest_sha256, base->catalog_manifest_sha256);
    EXPECT_NE(text->source_set_id, base->source_set_id);
    // A view revision: another source manifest, so every item ref moves.
    const auto revision = build({ready("a.pdf", "甲"), ready("b.pdf", "乙", "view-2", 2)});
    EXPECT_NE(revision->source_manifest_sha256, base->source_manifest_sha256);
    // The revision of the second file changed, yet the reference compared here is the first
    // file's. An item reference depends on the whole source set, so one cannot be carried over
    // from an older catalog by looking at its own file alone.
    EXPECT_NE(revision->entries[0].catalog_item_ref, base->entries[0].catalog_item_ref);
    // A file in front shifts every ordinal.
    const auto front = build({ready("0.pdf", "零", "view-0"), ready("a.pdf", "甲"), ready("b.pdf", "乙", "view-2")});
    // Ordinals count from zero in candidate order. a.pdf was entry 0 in the base and is entry 1
    // here, and its reference moves with it.
    EXPECT_EQ(front->entries[1].ordinal, 1);
    EXPECT_NE(front->entries[1].catalog_item_ref, base->entries[0].catalog_item_ref);
}

// Each candidate is the valid one from ready with one thing broken, so every refusal can be traced
// to that change. The status and the view binding are checked against each other in both
// directions: readable needs a view, failed must not have one.
TEST(CatalogBuilder, RefusesWhatCannotBeFrozen) {
    auto bad_hash = ready("a.pdf", "甲");
    // A digest is accepted in lower case alone. The builder refuses upper case instead of
    // converting it, so that one file cannot enter the hashes under two spellings.
    bad_hash.source_sha256 = std::string(64, 'A');
    auto readable_without_view = ready("a.pdf", "甲");
    // Both halves of the view reference go together here, while the status still claims the
    // material is ready.
    readable_without_view.source_view_id.reset();
    readable_without_view.source_view_revision.reset();
    auto failed_with_content = ready("a.pdf", "甲");
    // The reverse case: the status says failed, but view, revision and content version from ready
    // are still bound.
    failed_with_content.processing_status = "failed";
    auto unknown_status = ready("a.pdf", "甲");
    // A status outside the known set ends in the same refusal as a wrong binding. A new status
    // must therefore be given its binding rule in the builder before a candidate may carry it.
    unknown_status.processing_status = "pending";
    auto blank_name = ready("  ", "甲");
    struct Case {
        const char* what;
        std::vector<CatalogCandidate> candidates;
        std::string error;
    } cases[] = {
        {"no candidates", {}, "案件总览目录冻结 scope 无效"},
        {"upper-case hash", {bad_hash}, "案件总览来源内容身份无效"},
        {"readable without view", {readable_without_view}, "案件总览目录状态与 SourceView 绑定不一致"},
        {"failed with bound content", {failed_with_content}, "案件总览目录状态与 SourceView 绑定不一致"},
        {"unknown status", {unknown_status}, "案件总览目录状态与 SourceView 绑定不一致"},
        {"blank name", {blank_name}, "案件总览文件名无效"},
    };
    for (const auto& c : cases) {
        auto d = build(c.candidates);
        ASSERT_FALSE(d) << c.what;
        // The error's text puts a fixed prefix before the reason, so the table holds the reason
        // alone.
        EXPECT_EQ(d.error().text(), "AnalysisJob manager 输入无效：" + c.error) << c.what;
    }
    // Scope ids are refused, not repaired: a slash inside one and a blank before one both end the
    // build, although the candidate itself is valid.
    EXPECT_FALSE(build_case_overview_catalog("space/1", "job-1", "case-1", "root-1", {ready("a.pdf", "甲")}));
    EXPECT_FALSE(build_case_overview_catalog("space-1", " job-1", "case-1", "root-1", {ready("a.pdf", "甲")}));
}

// Both slash and backslash separate directories, and a drive prefix is cut when a name follows it.
// "C:  " is trimmed first, which leaves nothing behind the colon, so "C:" itself stays as the
// name.
TEST(CatalogBuilder, FileNamesAndCodes) {
    struct Case {
        const char* in;
        const char* out;
    } names[] = {
        {"C:借条.pdf", "借条.pdf"}, {"材料/证据/借条.pdf", "借条.pdf"}, {"a\\b\\c.txt", "c.txt"}, {"C:  ", "C:"},
        {"  起诉状.docx ", "起诉状.docx"},
    };
    // A refused name appears as "<error>" in the comparison, so one bad row is reported and the
    // remaining rows still run.
    for (const auto& n : names) EXPECT_EQ(normalize_catalog_file_name(n.in).value_or("<error>"), n.out) << n.in;
    EXPECT_FALSE(normalize_catalog_file_name(".."));
    // The last part is blank after trimming. The name is refused; the builder does not fall back
    // to the directory's name.
    EXPECT_FALSE(normalize_catalog_file_name("dir/ "));
    EXPECT_EQ(normalize_catalog_code("PDF"), "pdf");
    // A code keeps ASCII characters alone. With none left the result is the word unknown, so the
    // field is not empty.
    EXPECT_EQ(normalize_catalog_code("中文"), "unknown");
    // Codes are cut at 64 characters: 70 go in and 64 come out, without an error.
    EXPECT_EQ(normalize_catalog_code(std::string(70, 'a')), std::string(64, 'a'));
}

TEST(Hashes, LabelsAndLengthsAreHashedAsWritten) {
    // The label, a zero byte and the content are hashed together. The expected string is built
    // with its length of 3, because a construction from the bare literal would stop at the zero
    // byte and hash "L" alone.
    EXPECT_EQ(domain_sha256_hex("L", "x"), core::sha256_hex(std::string("L\0x", 3)));
    // The label comes last, each part behind its 8-byte big-endian length.
    std::string bytes;
    // Builds the expected bytes by hand. For "ab" the size is 2, so the inner loop writes seven
    // zero bytes and then 02, followed by the two letters; for "L" it writes seven zero bytes, 01
    // and the letter. The shift runs from 56 bits down to 0, which puts the highest byte first.
    for (const std::string p : {"ab", "L"}) {
        for (int i = 7; i >= 0; --i) bytes += static_cast<char>((p.size() >> (8 * i)) & 0xff);
        bytes += p;
    }
    EXPECT_EQ(length_prefixed_sha256_hex({"ab"}, "L"), core::sha256_hex(bytes));
    // Joined without lengths, both lists would give the same bytes "ab" before the label. The
    // length in front of each part keeps them apart, so text cannot move from one field to the
    // next without changing the hash.
    EXPECT_NE(length_prefixed_sha256_hex({"a", "b"}, "L"), length_prefixed_sha256_hex({"ab", ""}, "L"));
}

// --- the decision --------------------------------------------------------------------

JobSourceSet catalog_of(int readable, int failed = 0) {
    // Makes a frozen catalog by hand, without the builder. The readable entries come first and the
    // failed ones after them, and with_changed and the tests rely on that order. The view,
    // revision and content version are unique per ordinal, so every readable entry has an identity
    // of its own.
    JobSourceSet s;
    for (int i = 0; i < readable + failed; ++i) {
        JobSourceSetEntry e;
        e.ordinal = i;
        // The item references say "now" where base_of says "base". The two sets never match by
        // reference, which forces the decision to pair materials by their content identity, as it
        // must when references move from round to round.
        e.catalog_item_ref = "case-material:now-" + std::to_string(i);
        e.file_name = "材料" + std::to_string(i) + ".pdf";
        if (i < readable) {
            e.processing_status = "ready";
            e.source_ref = "case-source:" + std::to_string(i);
            e.source_view_id = "view-" + std::to_string(i);
            e.source_view_revision = 1;
            e.content_version_id = "cv-" + std::to_string(i);
        } else {
            // A failed entry carries no view and no content version; base_of recognises it by the
            // missing view.
            e.processing_status = "failed";
        }
        s.entries.push_back(e);
    }
    return s;
}

// A base report that read every one of the first `readable` materials deeply.
BaseReadCoverage base_of(const JobSourceSet& s) {
    // Describes what an earlier report had read, derived from a catalog of that time. Calling it
    // with the catalog before the change is what makes the changed entries of the later catalog
    // unknown to the base.
    BaseReadCoverage b;
    for (const auto& e : s.entries) {
        // A material without a view had no text to read, so the base holds no coverage for it.
        if (!e.source_view_id) continue;
        const std::string ref = "case-material:base-" + std::to_string(e.ordinal);
        // The key is the hash over view, view revision and content version. The value is the
        // reference under which the base report knew the material, and the coverage lists deep,
        // summary and unread are kept by that reference.
        b.item_ref_by_identity[case_overview_material_identity(e.source_view_id, e.source_view_revision,
                                                               e.content_version_id)] = ref;
        b.deep.insert(ref);
    }
    return b;
}

// `n` materials re-recognised after a change: new content versions.
JobSourceSet with_changed(JobSourceSet s, int n) {
    // Changes the first n entries, so n must not exceed the number of readable ones. The view and
    // its revision stay as they were; a new content version is enough to give a material another
    // identity and so take it out of the base coverage.
    for (int i = 0; i < n; ++i) s.entries[i].content_version_id = "cv-new-" + std::to_string(i);
    return s;
}

// Two limits send a round back to reading everything: the number of changed materials and their
// share. Six of a hundred is a small share but too many, while five of twenty-five passes both.
// The share of one in five still allows an incremental round, whereas one in four does not.
TEST(RoundDecision, TheDecisionTable) {
    using K = OverviewRoundDecision::Kind;
    MaterialChangeSummary none, missing;
    // A removed material leaves the identities of the others untouched, so no entry differs from
    // the base. The flag alone turns what would be no model call into an incremental round, in
    // which nothing is read again.
    missing.has_missing = true;
    struct Case {
        const char* what;
        int readable, changed;
        MaterialChangeSummary changes;
        K kind;
        std::string reason;
    } cases[] = {
        {"nothing changed", 3, 0, none, K::NoModelCall, "no_content_change"},
        {"only a removed material", 3, 0, missing, K::Incremental, ""},
        {"six changed", 100, 6, none, K::Full, "too_many_changed_materials"},
        {"five of twenty", 20, 5, none, K::Full, "changed_ratio_above_threshold"},
        {"five of twenty-five", 25, 5, none, K::Incremental, ""},
        {"one of three", 3, 1, none, K::Full, "changed_ratio_above_threshold"},
        {"one of five", 5, 1, none, K::Incremental, ""},
    };
    for (const auto& c : cases) {
        // One failed material is added behind the readable ones in each row, so the table also
        // shows that it neither triggers a round nor counts as a change.
        const auto before = catalog_of(c.readable, 1);
        // The base comes from the catalog before the change and the decision from the one after
        // it. Exactly c.changed entries then have an identity the base does not know.
        const auto d = decide_dispositions(with_changed(before, c.changed), c.changes, base_of(before));
        EXPECT_EQ(d.kind, c.kind) << c.what;
        EXPECT_EQ(d.reason_code, c.reason) << c.what;
        if (d.kind == K::Incremental) {
            ASSERT_TRUE(d.plan) << c.what;
            int rereads = 0;
            // Counts the entries planned for a new deep read. The number must equal the changed
            // materials: fewer would leave a change unread, more would read again what the base
            // already covers.
            for (const auto& x : d.plan->dispositions) rereads += x.disposition == Disposition::current_deep_read;
            EXPECT_EQ(rereads, c.changed) << c.what;
            // catalog_of puts the failed material last, and it must keep its own disposition
            // instead of being planned for a read.
            EXPECT_EQ(d.plan->dispositions.back().disposition, Disposition::failed) << c.what;
        }
    }
    // Two failed materials and nothing readable: a separate reason, decided although the base
    // coverage is empty too.
    EXPECT_EQ(decide_dispositions(catalog_of(0, 2), none, {}).reason_code, "no_readable_material");
}

TEST(RoundDecision, InheritedReadsFollowTheBaseCoverage) {
    // Twenty-five materials leave room for the one re-read this test provokes: one in twenty-five
    // is far below the allowed share. With three materials the same re-read would turn the round
    // into a full one and there would be no plan to look at.
    const auto now = catalog_of(25);
    auto base = base_of(now);
    // The second material was only summarised, the third left unread, the
    // fourth is not in any coverage list (a base column that did not parse).
    base.deep.erase("case-material:base-1");
    base.summary.insert("case-material:base-1");
    base.deep.erase("case-material:base-2");
    base.unread.insert("case-material:base-2");
    // The identity map still knows this material, but none of the coverage lists does. What the
    // base did with it is unknown, so the plan reads it again instead of inheriting anything.
    base.deep.erase("case-material:base-3");
    const auto d = decide_dispositions(now, {}, base);
    ASSERT_EQ(d.kind, OverviewRoundDecision::Kind::Incremental) << d.reason_code;
    const auto& x = d.plan->dispositions;
    EXPECT_EQ(x[0].disposition, Disposition::inherited_deep);
    EXPECT_EQ(x[0].base_catalog_item_ref, "case-material:base-0");
    // Inheritance holds because the two identities are equal. The plan records both the base
    // reference and the base identity, so a reader of the plan can tell which earlier reading
    // stands behind the entry.
    EXPECT_EQ(x[0].base_content_identity, x[0].content_identity);
    EXPECT_EQ(x[1].disposition, Disposition::inherited_summary);
    EXPECT_EQ(x[2].disposition, Disposition::inherited_unread);
    EXPECT_EQ(x[3].disposition, Disposition::current_deep_read);
    // A re-read names no base material; a reference here would claim an inherited reading that the
    // decision had just rejected.
    EXPECT_FALSE(x[3].base_catalog_item_ref);

    // A changed file whose text view was not renewed cannot be inherited.
    MaterialChangeSummary changed;
    // The scan says the file changed, while its view, revision and content version still equal the
    // base's. By identity alone it would be inherited, and the report would then rest on the text
    // from before the change. The decision gives a reason of its own for this contradiction.
    changed.changed_relative_paths.insert("证据/材料0.pdf");
    EXPECT_EQ(decide_dispositions(now, changed, base_of(now)).reason_code, "changed_material_identity_not_refreshed");
}

TEST(RoundDecision, ChangeSummaryAndIdentities) {
    // The four values are the kind of change, the source reference, the present path and the
    // former path. Added and moved_modified count as new content. A plain move does not, since the
    // content is the same under another path, and an ambiguous entry is left out of both sets.
    // Missing sets the flag alone.
    const auto s = summarize_material_changes({{"added", "s1", "a.pdf", {}},
                                               {"moved", "s2", "b.pdf", "old/b.pdf"},
                                               {"moved_modified", "s3", "c.pdf", "old/c.pdf"},
                                               {"missing", "s4", {}, "d.pdf"},
                                               {"ambiguous", "s5", "e.pdf", {}}});
    EXPECT_EQ(s.changed_source_refs, (std::set<std::string>{"s1", "s3"}));
    EXPECT_EQ(s.changed_relative_paths, (std::set<std::string>{"a.pdf", "c.pdf"}));
    EXPECT_TRUE(s.has_missing);
    // The identity hashes a label, the view id, the revision in decimal and the content version,
    // with zero bytes between them: 34 characters of label and 6 more make the 40 given. The
    // literal is split before the 2 because "\02" would be read as one octal escape and lose a
    // byte.
    EXPECT_EQ(case_overview_material_identity("v", 2, "c"),
              core::sha256_hex(std::string("case-overview-material-identity-v1\0v\0" "2\0c", 40)));
    // Absent parts are not skipped: the ids count as empty and the revision as 0, so the
    // separators stay in place. That gives 34 + 4 = 38 bytes. All materials without a view
    // therefore share this one identity, and it cannot tell them apart.
    EXPECT_EQ(case_overview_material_identity(std::nullopt, std::nullopt, std::nullopt),
              core::sha256_hex(std::string("case-overview-material-identity-v1\0\0" "0\0", 38)));
    // An incremental round is granted two tools more than a full one, six against four, with the
    // reader of the change set as the last. The exit gate later insists that such a round really
    // read it.
    EXPECT_EQ(round_tool_grant(false).size(), 4u);
    EXPECT_EQ(round_tool_grant(true).size(), 6u);
    EXPECT_EQ(round_tool_grant(true).back(), "read_case_overview_change_set");
}

TEST(RoundDecision, ACaseWithoutAReportGetsAFullRound) {
    // The database is shared between tests, so the round is asked for under two fresh random ids
    // that no other test has written a report for. The full round then follows from the missing
    // base and not from the two materials in the catalog.
    auto& database = db::testing::shared_business_database();
    const auto d = decide_case_overview_round(database.pool(), core::new_uuid_v4(), core::new_uuid_v4(), catalog_of(2));
    EXPECT_EQ(d.kind, OverviewRoundDecision::Kind::Full);
    EXPECT_EQ(d.reason_code, "no_consumable_base_report");
}

// --- small checks --------------------------------------------------------------------

TEST(ReporterChecks, IdentitiesAnswersAndModelCapability) {
    // The case type is compared exactly. "Criminal" with a capital, like no type at all, gets the
    // general reporter and no error, so a misspelt type would show up only in which assistant ran.
    EXPECT_EQ(case_overview_reporter_identity(std::string("criminal")), kCriminalReporterAssistant);
    EXPECT_EQ(case_overview_reporter_identity(std::string("Criminal")), kReporterAssistant);
    EXPECT_EQ(case_overview_reporter_identity(std::nullopt), kReporterAssistant);
    EXPECT_TRUE(is_case_overview_reporter_assistant(kCriminalReporterAssistant));
    // The projector and the refill assistant are not reporters. The exit gate treats the refill
    // assistant differently as well, so adding either to this check would have effects beyond it.
    EXPECT_FALSE(is_case_overview_reporter_assistant(kProjectorAssistant));
    EXPECT_FALSE(is_case_overview_reporter_assistant(kProjectionRefillAssistant));

    // The fixed answer needs both the status failed and the restart code. A job that failed for
    // another reason, or one still running with the code set, gives no answer.
    EXPECT_EQ(interrupted_job_answer("failed", std::string("worker_restart_interrupted")),
              "这次分析已经中断，请点重新分析。不要再次调用本工具。");
    EXPECT_FALSE(interrupted_job_answer("failed", std::string("material_execution_failed")));
    EXPECT_FALSE(interrupted_job_answer("running", std::string("worker_restart_interrupted")));

    // The check refuses a model that states it has no tool support. Text that is not JSON states
    // nothing and passes.
    EXPECT_TRUE(require_tool_capable_model("not json"));
    EXPECT_TRUE(require_tool_capable_model(R"({"model_id":"m","supports_tools":true})"));
    // The refusal names the model id from the JSON and tells the user where to verify it again,
    // since the case analysis cannot run without tool calls.
    auto refused = require_tool_capable_model(R"({"model_id":"qwen-local","supports_tools":false})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "当前模型 qwen-local 未确认支持工具调用，案件分析需要该能力。请到「设置 → AI」重新验证该模型；"
              "若验证后仍不支持，请改用云端模型做案件分析。");
}

// --- provider advice -----------------------------------------------------------------

// A failed headless run as the caller reports it: the runtime process dying
// is transient, a provider's refusal is told with its advice and status.
TEST(ProviderAdvice, AFailedHeadlessRunIsReportedByWhatEndedIt) {
    using E = agent_run::AgentLlmError;
    // Used inside an expected message and repeated in the advice table below; the two must change
    // together.
    const std::string key = "API Key 无效或已失效：请到「设置 → AI」重新填写并点验证";
    // The message takes one of four forms. Most failures get the prefix that no usable report came
    // out, followed by the advice with the HTTP status, or by the provider's own refusal when
    // there is no advice. Text containing the refill code gets the refill prefix instead. The
    // sentence that the report was written but the board was not is passed on unchanged, unless
    // that code is in it too.
    struct Case {
        const char* name;
        E error;
        std::optional<std::string> provider, base_url;
        uint16_t status;
        const char* code;
        std::string message;
        // False by default, so the rows that end with true stand out: they are the ones where the
        // runtime process itself exited. These also carry status 503 and the exit code string,
        // whereas the others carry 502.
        bool transient = false;
    } cases[] = {
        {"provider refuses the key", E::provider_rejected("invalid_api_key", "bad key", 401, false), "deepseek",
         std::nullopt, 502, "case_overview_headless_session_failed",
         "案件总览分析未产出可用报告：" + key + "（模型供应商返回 HTTP 401）"},
        {"refusal without advice", E::provider_rejected("teapot", "no", 418, false), "deepseek", std::nullopt, 502,
         "case_overview_headless_session_failed",
         "案件总览分析未产出可用报告：LLM Provider 拒绝 HTTP 418/teapot（retryable=false）：no"},
        // The user-defined endpoint's family comes from its base URL: a Zhipu
        // host makes 1113 an exhausted balance, not a rate limit.
        {"own endpoint on a Zhipu host", E::provider_rejected("1113", "余额不足", 429, false), "quillmark-custom",
         "https://open.bigmodel.cn/api/paas/v4", 502, "case_overview_headless_session_failed",
         "案件总览分析未产出可用报告：账户余额不足或免费额度已用完：请到该模型供应商的控制台充值（或等额度重置）后再试"
         "（模型供应商返回 HTTP 429）"},
        {"runtime died after output", E::runtime_exit("Pi Sidecar 在已有部分输出后意外退出（exit code 9）"), "deepseek",
         std::nullopt, 503, "case_overview_sidecar_process_exit",
         "案件总览分析未产出可用报告：回答未完成:Pi Sidecar 在已有部分输出后意外退出（exit code 9）", true},
        {"runtime died before output", E::runtime_exit("Pi Sidecar 在完成前意外退出（exit code 1）"), "deepseek",
         std::nullopt, 503, "case_overview_sidecar_process_exit",
         "案件总览分析未产出可用报告：回答未完成:Pi Sidecar 在完成前意外退出（exit code 1）", true},
        // The runtime's mark decides, not the words: the same sentence
        // without it is an ordinary failure.
        {"worded like a dead runtime", E::incomplete("Pi Sidecar 在完成前意外退出（exit code 1）"), "deepseek",
         std::nullopt, 502, "case_overview_headless_session_failed",
         "案件总览分析未产出可用报告：回答未完成:Pi Sidecar 在完成前意外退出（exit code 1）"},
        {"other incomplete answer", E::incomplete("超过轮次上限"), "deepseek", std::nullopt, 502,
         "case_overview_headless_session_failed", "案件总览分析未产出可用报告：回答未完成:超过轮次上限"},
        {"refill gate with the written-report text",
         E::incomplete("case_overview_projection_refill_failed:报告已写出，但看板数据没有提交完成"), "deepseek",
         std::nullopt, 502, "case_overview_headless_session_failed",
         "看板补填未成功：回答未完成:case_overview_projection_refill_failed:报告已写出，但看板数据没有提交完成"},
        {"report written, board not", E::runtime_unavailable("报告已写出，但看板数据没有提交完成"), "deepseek",
         std::nullopt, 502, "case_overview_headless_session_failed", "报告已写出，但看板数据没有提交完成"},
        {"sidecar exit keeps its code under the refill text",
         E::runtime_exit("Pi Sidecar 在完成前意外退出（exit code 1） case_overview_projection_refill_failed"), "deepseek",
         std::nullopt, 503, "case_overview_sidecar_process_exit",
         "看板补填未成功：回答未完成:Pi Sidecar 在完成前意外退出（exit code 1） case_overview_projection_refill_failed",
         true},
    };
    for (const auto& c : cases) {
        // The provider and base URL matter for a refusal alone: they select the provider family,
        // and with it which advice a numeric code means.
        const ReporterRunError e = headless_run_failure(c.error, c.provider, c.base_url);
        EXPECT_EQ(e.status, c.status) << c.name;
        EXPECT_EQ(e.code, c.code) << c.name;
        EXPECT_EQ(e.message, c.message) << c.name;
        EXPECT_EQ(is_transient(e), c.transient) << c.name;
    }
}

TEST(ProviderAdvice, TheAdviceTable) {
    using F = ProviderFamily;
    // The two longest pieces of advice recur in several rows. Which one a 429 gets is the main
    // question of the table: waiting helps with the rate limit, not with an empty balance.
    const std::string balance = "账户余额不足或免费额度已用完：请到该模型供应商的控制台充值（或等额度重置）后再试";
    const std::string rate = "请求过于频繁，供应商临时限流：稍等一两分钟再试；持续出现说明并发或当日额度到顶";
    // The same code can mean different things. 1113 means an empty balance for Zhipu but falls
    // back to the rate-limit advice for an unknown family, while 1313 gets its Zhipu advice even
    // there. A leading plus on a code is ignored. A 402 needs no known code, a 400 must name a
    // quota problem in any letter case, and a 404 distinguishes a missing model from a bare HTTP
    // error. No match gives no advice.
    struct Case {
        uint16_t status;
        const char* code;
        F family;
        std::optional<std::string> advice;
    } cases[] = {
        {429, "1113", F::Zhipu, balance},
        {429, "+1309", F::Zhipu, "GLM Coding Plan 套餐已到期：请到智谱官网续订套餐后再试，等待不会恢复"},
        {429, "1309", F::Other, rate},
        {429, "1113", F::Unknown, rate},
        {429, "1313", F::Unknown, "智谱判定使用频率超出公平使用策略：请到智谱控制台「编程套餐总览」申请解除限制"},
        {429, "99999", F::Zhipu, rate},
        {402, "anything", F::Other, balance},
        {402, "x", F::ChatGptSubscription,
         "ChatGPT 订阅额度已用完：请到 https://chatgpt.com/codex/settings/usage 查看用量后再试"},
        {400, "insufficient_QUOTA", F::Other, balance},
        {400, "bad_request", F::Other, std::nullopt},
        {404, "MODEL_NOT_FOUND", F::Other, "模型 ID 不存在或已下线：请到「设置 → AI」检查模型名"},
        {404, "provider_http_404", F::Other,
         "接口地址或路径不对，或模型 ID 不存在：请检查接口地址是否填到 /v1 为止，并到「设置 → AI」核对模型名"},
        {401, "invalid_api_key", F::Other, "API Key 无效或已失效：请到「设置 → AI」重新填写并点验证"},
        {418, "teapot", F::Other, std::nullopt},
        {503, "provider_http_503", F::Other, "模型供应商服务端暂时不可用：稍后重试即可，不是本机配置问题"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(provider_error_user_message(c.status, c.code, c.family), c.advice) << c.status << " " << c.code;

    EXPECT_EQ(classify_provider_family(std::string("zai"), std::nullopt), F::Zhipu);
    // The provider id is trimmed before it is compared.
    EXPECT_EQ(classify_provider_family(std::string(" openai-codex "), std::nullopt), F::ChatGptSubscription);
    EXPECT_EQ(classify_provider_family(std::nullopt, std::nullopt), F::Unknown);
    // The user's own endpoint says nothing about who runs it. Without a base URL the family stays
    // unknown, which is not the same as Other: the advice table treats code 1313 differently from
    // a code tied to a known family.
    EXPECT_EQ(classify_provider_family(std::string("quillmark-custom"), std::nullopt), F::Unknown);
    // The host is taken out of the URL before the comparison: surrounding blanks, user info, port
    // and letter case do not count.
    EXPECT_EQ(classify_provider_family(std::string("quillmark-custom"),
                                       std::string(" https://user:pw@OPEN.BigModel.CN:443/api/paas/v4")),
              F::Zhipu);
    // The host begins with the Zhipu domain but ends in another one. The match must be made at the
    // end of the host name, so this one is Other.
    EXPECT_EQ(classify_provider_family(std::string("quillmark-custom"), std::string("https://bigmodel.cn.evil.com/v1")),
              F::Other);
    // A named provider needs no URL to be classified.
    EXPECT_EQ(classify_provider_family(std::string("deepseek"), std::nullopt), F::Other);
}

// --- the exit gate -------------------------------------------------------------------

// A reporter's round as the gate sees it: whether it is incremental, what it
// read, and how many deep reads and unread must-read changes it has.
static ExitGateRound reporter_round(bool incremental, bool read_previous, bool read_change_set, size_t unread_must,
                                    size_t deep) {
    // Fills what the gate judges and leaves the three callbacks for the receipt, the staged report
    // and the commit unset. A test whose round is refused can do without them, because the gate
    // reaches them after its checks; a round that passes needs them set by the caller.
    ExitGateRound round;
    round.assistant_id = std::string(kReporterAssistant);
    round.incremental = incremental;
    round.read_previous_report = read_previous;
    round.read_change_set = read_change_set;
    round.unread_must_read_items = unread_must;
    round.deep_read_count = deep;
    return round;
}

TEST(ExitGate, RefusalsOfARound) {
    // A record holds the tool, whether the call succeeded and, for a refusal, the optional error
    // text. The two refused writes differ in that text so that the table can show which of several
    // refusals the gate reports.
    const ToolCallRecord read{"read_case_doc", true, {}}, wrote{"write_case_overview_report", true, {}};
    const ToolCallRecord refused{"write_case_overview_report", false, std::string("参数错误: 报告为空")};
    const ToolCallRecord refused_silently{"write_case_overview_report", false, std::nullopt};
    const std::string gate = "case_overview_exit_gate_failed:";
    // The records and the counters are judged together. A written report needs a successful read
    // among the records and also a deep read count above zero; either one missing gives the same
    // refusal. With several refused writes the last one is quoted, and one accepted write makes
    // earlier refusals irrelevant. The checks on the previous report, the change set and unread
    // changes apply to an incremental round.
    struct Case {
        const char* what;
        std::vector<ToolCallRecord> records;
        bool incremental = false, previous = true, change_set = true;
        size_t unread_must = 0, deep = 1;
        std::string error;  // empty: the gate passes
    } cases[] = {
        {"never wrote", {read}, false, true, true, 0, 1, gate + "本轮从未调用 write_case_overview_report，没有产出报告"},
        {"refused twice then accepted", {read, refused, refused, wrote}, false, true, true, 0, 1, ""},
        {"last refusal without text", {read, refused, refused_silently}, false, true, true, 0, 1,
         gate + "写入案件总览报告被拒：工具未返回错误原因"},
        {"last refusal with text", {read, refused_silently, refused}, false, true, true, 0, 1,
         gate + "写入案件总览报告被拒：参数错误: 报告为空"},
        {"wrote without reading", {wrote}, false, true, true, 0, 1, gate + "本轮没有成功读取任何材料原文，报告不可信"},
        {"read returned nothing deep", {read, wrote}, false, true, true, 0, 0,
         gate + "本轮没有成功读取任何材料原文，报告不可信"},
        {"incremental without previous report", {read, wrote}, true, false, true, 0, 1,
         gate + "增量轮没有读取上一版案件总览，无法说明继承了什么"},
        {"incremental without change set", {read, wrote}, true, true, false, 0, 1,
         gate + "增量轮没有读取材料变化清单，无法说明这轮该重读什么"},
        {"incremental with one unread change", {read, wrote}, true, true, true, 1, 1,
         gate + "增量轮有 1 份变化材料没有被真实读取，本轮结论没有依据"},
    };
    for (const auto& c : cases) {
        int commits = 0;
        ExitGateRound round = reporter_round(c.incremental, c.previous, c.change_set, c.unread_must, c.deep);
        // No receipt yet, so a round that passes the checks must go on to take the staged report
        // and commit it. That is what makes the commit count of 1 below meaningful.
        round.receipt_exists = [] { return std::expected<bool, std::string>(false); };
        round.take_staged_report = [] { return std::optional<std::string>("# 报告"); };
        round.commit = [&](const std::string&) -> std::expected<void, std::string> {
            ++commits;
            return {};
        };
        auto r = run_case_overview_exit_gate(round, c.records);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << r.error();
            EXPECT_EQ(commits, 1) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
            EXPECT_EQ(commits, 0) << c.what;  // nothing durable before the checks pass
        }
    }
}

// A refused round reaches the lawyer as the gate's failure: its code first,
// then the cause, which the front end names by the list both sides read.
// The write tool's own refusal travels inside it as the tool wrote it.
TEST(ExitGate, EveryRefusalCarriesTheGateCodeAndACauseTheFrontEndNames) {
    // The list of refusal causes lives in a data file that the build names through a macro. A
    // wrong path or a file that does not parse to an object ends the test here, before any lookup
    // could mislead.
    const auto list = qm::testing::report_refusal_list(QM_REPORT_REFUSALS_FILE);
    ASSERT_TRUE(list.is_object()) << QM_REPORT_REFUSALS_FILE;
    const std::string code = list["gateCode"].get<std::string>() + ":";
    auto named = [&](std::string_view refusal) { return qm::testing::refusal_causes_named(list, refusal); };
    // Uses the real tool over a front door with an empty setup and hands it a report of one
    // heading. The refusal text therefore comes from the tool itself, so a change of its wording
    // is noticed here.
    auto door = std::make_shared<overview_report::CaseOverviewFrontDoor>(overview_report::CaseOverviewFrontDoor::Setup{});
    auto tool = overview_report::make_write_case_overview_report_tool(door);
    auto written = tool->call(nlohmann::json{{"markdown", "## 一、案件要素"}}, host_tools::ToolCallContext{});
    ASSERT_FALSE(written);
    const ToolCallRecord read{"read_case_doc", true, {}}, wrote{"write_case_overview_report", true, {}};
    const ToolCallRecord refused{"write_case_overview_report", false, written.error().text()};
    // The defaults describe a full round that read one material deeply, so a row states just what
    // departs from it. The first row sends the tool's own refusal through the gate; the others
    // trigger the gate's own checks one by one.
    struct Case {
        std::string cause;
        std::vector<ToolCallRecord> records;
        bool incremental = false, previous = true, change_set = true;
        size_t unread_must = 0, deep = 1;
    } cases[] = {
        {"no_deep_read", {refused}},
        {"never_written", {read}},
        {"nothing_read", {wrote}, false, true, true, 0, 0},
        {"previous_report_unread", {read, wrote}, true, false, true},
        {"change_set_unread", {read, wrote}, true, true, false},
        {"changes_unread", {read, wrote}, true, true, true, 2},
    };
    std::set<std::string> produced;
    for (const auto& c : cases) {
        // The callbacks stay unset, since every row is refused before the durable step.
        ExitGateRound round = reporter_round(c.incremental, c.previous, c.change_set, c.unread_must, c.deep);
        auto r = run_case_overview_exit_gate(round, c.records);
        ASSERT_FALSE(r) << c.cause;
        EXPECT_TRUE(r.error().starts_with(code)) << r.error();
        // The refusal must match exactly one cause. Wording that fitted two entries of the list
        // would leave the front end without a clear name for it, and this comparison would fail.
        EXPECT_EQ(named(r.error()), std::vector<std::string>{c.cause}) << r.error();
        // The list says whether the lawyer is told a report was handed in:
        // so it was exactly when the round holds a successful write.
        const bool handed_in = std::ranges::any_of(c.records, [](const ToolCallRecord& t) {
            return t.tool == "write_case_overview_report" && t.success;
        });
        // Compares the list's own statement with the records. The tool's refusal has no successful
        // write and counts as not handed in; a round that wrote but read nothing counts as handed
        // in.
        for (const auto& entry : list["causes"])
            if (entry["cause"] == c.cause && entry["from"] == "exit_gate")
                EXPECT_EQ(entry["handedIn"].get<bool>(), handed_in) << c.cause;
        if (c.cause == "no_deep_read") {
            // The tool's refusal must still be recognisable inside the gate's message, by the
            // words the list gives for it.
            EXPECT_NE(r.error().find(list["refusedWords"].get<std::string>()), std::string::npos);
        }
        produced.insert(c.cause);
    }
    // The loop above showed that each refusal has a name; this one goes the other way and asks
    // that each cause the list assigns to the exit gate was produced by a row. A cause added to
    // the list needs a row here as well.
    for (const auto& c : list["causes"]) {
        if (c["from"] == "exit_gate") {
            EXPECT_TRUE(produced.contains(c["cause"].get<std::string>())) << c["cause"];
        }
    }
}

// Walks one round through the durable step, changing a callback at a time. The slot and the commit
// count are shared between the steps, so their order matters: the slot emptied by the first step
// is what makes the second one find nothing.
TEST(ExitGate, CommitsOnceAndReportsTheDurableStep) {
    const std::vector<ToolCallRecord> ok{{"read_case_doc", true, {}}, {"write_case_overview_report", true, {}}};
    std::optional<std::string> slot = "# 报告";
    int commits = 0;
    ExitGateRound round;
    round.deep_read_count = 1;
    // Hands out the staged report once and leaves the slot empty, so a second take gets nothing.
    // The test reads the slot afterwards to see whether the gate took it.
    round.take_staged_report = [&] { return std::exchange(slot, std::nullopt); };
    round.commit = [&](const std::string&) -> std::expected<void, std::string> {
        ++commits;
        return {};
    };
    // A receipt already there: no second commit, and the slot is emptied.
    round.receipt_exists = [] { return std::expected<bool, std::string>(true); };
    EXPECT_TRUE(run_case_overview_exit_gate(round, ok));
    EXPECT_EQ(commits, 0);
    // The report is taken although nothing is committed. A text left in the slot after an existing
    // receipt could otherwise be mistaken for new output later.
    EXPECT_FALSE(slot);
    // No receipt and nothing staged any more.
    round.receipt_exists = [] { return std::expected<bool, std::string>(false); };
    EXPECT_EQ(run_case_overview_exit_gate(round, ok).error(), "case_overview_staged_report_missing");
    // The receipt check and the commit failing are durable-step failures.
    round.receipt_exists = [] { return std::expected<bool, std::string>(std::unexpected("回执损坏")); };
    // The slot is still empty at this point, yet the error is about the receipt and not about a
    // missing report. A receipt that cannot be checked therefore stops the gate before the staged
    // report matters.
    EXPECT_EQ(run_case_overview_exit_gate(round, ok).error(), "case_overview_durable_commit_failed:回执损坏");
    // Filled again because the first step took the report; without it the gate would stop at the
    // missing report and never reach the failing commit.
    slot = "# 报告";
    round.receipt_exists = [] { return std::expected<bool, std::string>(false); };
    round.commit = [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("已关闭"); };
    EXPECT_EQ(run_case_overview_exit_gate(round, ok).error(), "case_overview_durable_commit_failed:已关闭");

    // A refill round only asks for an accepted board.
    ExitGateRound refill;
    refill.assistant_id = std::string(kProjectionRefillAssistant);
    EXPECT_EQ(run_case_overview_exit_gate(refill, {}).error(),
              "case_overview_projection_refill_failed:本轮没有成功提交看板 JSON");
    refill.last_projection_rejection = "参数错误: 联系人表缺少 name";
    EXPECT_EQ(run_case_overview_exit_gate(refill, {}).error(),
              "case_overview_projection_refill_failed:参数错误: 联系人表缺少 name");
    // The earlier rejection is still set, but an accepted board outweighs it.
    refill.has_staged_projection = true;
    EXPECT_TRUE(run_case_overview_exit_gate(refill, {}));
}


// --- the activity record --------------------------------------------------------------

agent_run::PiRunEvent activity_event(agent_run::ActivityItem::What what, std::string tool = {}, uint32_t turn = 0,
                                     std::string call = {}) {
    // Builds the events that mark a run's steps. Turn 0 stands for an event that names no turn;
    // the mapper then shows the turn it last saw begin.
    agent_run::PiRunEvent e;
    e.kind = agent_run::PiRunEvent::Kind::Activity;
    e.activity.what = what;
    e.activity.tool = std::move(tool);
    e.activity.model_turn = turn;
    e.activity.host_call_id = std::move(call);
    return e;
}

// A tool's result travels in an event of its own and reaches the mapper before the event that the
// call finished. The shared call id joins the two, and the document id is found in the result's
// arguments.
agent_run::PiRunEvent tool_result(std::string tool, std::string call, bool success, std::string doc_id = "") {
    agent_run::PiRunEvent e;
    e.kind = agent_run::PiRunEvent::Kind::ToolProgress;
    e.tool_result = agent_run::RunToolResult{};
    e.tool_result->tool = std::move(tool);
    e.tool_result->host_call_id = std::move(call);
    e.tool_result->success = success;
    // Without a document id the arguments are an empty object, which gives the case of a read that
    // names no material.
    e.tool_result->arguments = doc_id.empty() ? core::Json::object() : core::Json{{"doc_id", doc_id}};
    return e;
}

// A run's events in order, with what each one shows on the case page.
TEST(ReporterActivity, EventsMapToControlledCodes) {
    using What = agent_run::ActivityItem::What;
    using K = agent_run::PiRunEvent::Kind;
    // The events are mapped after the whole run: the front door already
    // recorded every read of it, one of doc-1 (a second one was refused).
    const std::map<std::string, uint64_t> recorded{{"doc-1", 1}};
    ActivityFrontDoorView door;
    door.recorded_reads = [&](const std::string& doc) { return recorded.contains(doc) ? recorded.at(doc) : 0; };
    // One material read out of three. The numbers appear in the steps of read_case_doc and nowhere
    // else, not even for find_in_document.
    door.counts = [] { return std::pair<size_t, size_t>{1, 3}; };
    // Every such event carries the model's raw text. The expected strings below hold codes and
    // numbers, so the text must not find its way into the activity.
    auto delta = [](K kind) {
        agent_run::PiRunEvent e;
        e.kind = kind;
        e.text = "模型正在思考的原文";
        return e;
    };
    // One expected string stands for all eight shown fields, so a field that appears where it
    // should be empty fails the step as well.
    struct Step {
        agent_run::PiRunEvent event;
        std::string shown;  // kind/status/summary/tool/turn/doc/read/total, or "-" for none
    };
    // A result alone shows nothing; it is remembered until its call finishes. A started read has
    // no document yet, since that comes with the result. For a finished read the reported success
    // is not enough: doc-1 has one recorded read, so call c2 counts as completed and call c6 as
    // failed. Call c5 finishes without any result and counts as completed.
    const std::vector<Step> steps{
        {activity_event(What::RunStarted), "run/started/waiting_provider/-/-/-/-/-"},
        {activity_event(What::TurnStarted, "", 1), "turn/started/reasoning/-/1/-/-/-"},
        {delta(K::ReasoningDelta), "reasoning/started/reasoning/-/1/-/-/-"},
        {activity_event(What::ToolCallStarted, "list_case_docs", 0, "c1"), "tool/started/reading_catalog/list_case_docs/1/-/-/-"},
        {tool_result("list_case_docs", "c1", true), "-"},
        {activity_event(What::ToolCallFinished, "list_case_docs", 0, "c1"), "tool/completed/reading_catalog/list_case_docs/1/-/-/-"},
        {activity_event(What::TurnStarted, "", 2), "turn/started/reasoning/-/2/-/-/-"},
        {activity_event(What::ToolCallStarted, "read_case_doc", 0, "c2"), "tool/started/reading_material/read_case_doc/2/-/1/3"},
        {tool_result("read_case_doc", "c2", true, "doc-1"), "-"},
        // A read the front door recorded names its material...
        {activity_event(What::ToolCallFinished, "read_case_doc", 0, "c2"), "tool/completed/reading_material/read_case_doc/2/doc-1/1/3"},
        // ...one it did not record counts as failed.
        {tool_result("find_in_document", "c3", true, "doc-2"), "-"},
        {activity_event(What::ToolCallFinished, "find_in_document", 0, "c3"), "tool/failed/reading_material/find_in_document/2/-/-/-"},
        // ...as does a second read of a material read once, and a read naming none.
        {tool_result("read_case_doc", "c6", true, "doc-1"), "-"},
        {activity_event(What::ToolCallFinished, "read_case_doc", 0, "c6"), "tool/failed/reading_material/read_case_doc/2/-/1/3"},
        {tool_result("read_case_doc", "c7", true), "-"},
        {activity_event(What::ToolCallFinished, "read_case_doc", 0, "c7"), "tool/failed/reading_material/read_case_doc/2/-/1/3"},
        {tool_result("write_case_overview_report", "c4", false), "-"},
        {activity_event(What::ToolCallFinished, "write_case_overview_report", 0, "c4"), "tool/failed/writing_report/write_case_overview_report/2/-/-/-"},
        {activity_event(What::ToolCallFinished, "submit_case_overview_projection", 0, "c5"), "tool/completed/submitting_projection/submit_case_overview_projection/2/-/-/-"},
        {activity_event(What::ToolCallStarted, "read_previous_case_overview_report"), "tool/started/tool_activity/read_previous_case_overview_report/2/-/-/-"},
        {delta(K::TextDelta), "output/started/composing_report/-/2/-/-/-"},
        {delta(K::QuestionCard), "turn/started/waiting_input/-/2/-/-/-"},
        {delta(K::Heartbeat), "-"},
        {activity_event(What::RunSettled), "run/completed/finalizing_report/-/2/-/-/-"},
        {activity_event(What::RuntimeError), "run/failed/runtime_failed/-/2/-/-/-"},
    };
    // One state serves the whole run. It carries the current turn, the results waiting for their
    // finish and the reads already counted per material, so a fresh state per event would lose all
    // three.
    ReporterActivityState state;
    auto text = [](const std::optional<std::string>& v) { return v.value_or("-"); };
    auto number = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
    for (const auto& step : steps) {
        auto a = map_reporter_activity(step.event, state, door);
        const std::string shown = a ? a->kind + "/" + a->status + "/" + a->summary_code + "/" + text(a->tool_id) + "/" +
                                          number(a->turn) + "/" + text(a->document_link_id) + "/" +
                                          number(a->read_material_count) + "/" + number(a->total_material_count)
                                    : "-";
        EXPECT_EQ(shown, step.shown);
    }
    // Tool, turn and run events are steps; reasoning and output are not, although they are mapped
    // to an activity like the others.
    EXPECT_TRUE(is_step_kind("tool") && is_step_kind("turn") && is_step_kind("run"));
    EXPECT_FALSE(is_step_kind("reasoning") || is_step_kind("output"));
}

TEST(ReporterActivity, WriteErrorsAreClassified) {
    // The class is read from the wording of the error. The two scope messages are the activity
    // table's own, the others are SQLite's. A missing table and a missing column are told apart,
    // CHECK and NOT NULL failures count as a rejected payload, and whatever fits nothing ends in
    // the general database failure.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"case overview runtime activity crosses run/job/case scope", "activity_scope_rejected"},
        {"case overview runtime activity update is not exact", "activity_scope_rejected"},
        {"FOREIGN KEY constraint failed", "activity_identity_missing"},
        {"database is locked", "activity_database_busy"},
        {"no such table: case_overview_runtime_activity", "activity_schema_missing"},
        {"no such column: output_chars", "activity_schema_invalid"},
        {"CHECK constraint failed: tool_id", "activity_payload_rejected"},
        {"NOT NULL constraint failed: kind", "activity_payload_rejected"},
        {"disk I/O error", "activity_database_failed"},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(classify_activity_write_error(text), code) << text;
}


// --- the start checks -----------------------------------------------------------------

TEST(ReporterStart, ReadingBudgetAndFrozenCapability) {
    // The budget is nine tenths of the window, counted in whole hundreds: 131072 gives 1310 × 90 =
    // 117900 and not 117964. A window below one hundred therefore leaves no budget at all.
    EXPECT_EQ(reporter_read_budget_chars(131072), 117900u);
    EXPECT_EQ(reporter_read_budget_chars(99), 0u);
    EXPECT_EQ(reporter_read_budget_chars(64000), 57600u);

    // Image input and strict sampling are not set here, while the frozen side states both as
    // false. The two sides match that way, which makes the pair the baseline for the differences
    // below.
    JobSourceSetAuthorization authorized;
    authorized.provider_id = "deepseek";
    authorized.model_id = "deepseek-chat";
    authorized.supports_text_input = true;
    authorized.supports_tool_calls = true;
    authorized.context_window_tokens = 64000;
    authorized.catalog_revision = "catalog-7";
    analysis_worker::JobCapabilityBinding frozen;
    frozen.provider_id = "deepseek";
    frozen.model_id = "deepseek-chat";
    frozen.supports_text_input = true;
    frozen.supports_image_input = false;
    frozen.supports_tool_calls = true;
    frozen.supports_strict_tool_sampling = false;
    frozen.context_window_tokens = 64000;
    frozen.capability_catalog_revision = "catalog-7";
    EXPECT_TRUE(check_reporter_capability(authorized, frozen));
    using Change = std::function<void(analysis_worker::JobCapabilityBinding&)>;
    // Each change touches one field of the frozen side. Resetting the image flag counts as a
    // difference from false: an unstated capability is not taken as an absent one.
    const std::vector<std::pair<const char*, Change>> differences{
        {"provider", [](auto& f) { f.provider_id = "zhipu"; }},
        {"model", [](auto& f) { f.model_id = "deepseek-reasoner"; }},
        {"text input", [](auto& f) { f.supports_text_input = false; }},
        {"image input unstated", [](auto& f) { f.supports_image_input.reset(); }},
        {"tool calls", [](auto& f) { f.supports_tool_calls = false; }},
        {"strict sampling", [](auto& f) { f.supports_strict_tool_sampling = true; }},
        {"context window", [](auto& f) { f.context_window_tokens = 128000; }},
        {"catalog revision", [](auto& f) { f.capability_catalog_revision = "catalog-8"; }},
    };
    for (const auto& [name, change] : differences) {
        auto changed = frozen;
        change(changed);
        auto r = check_reporter_capability(authorized, changed);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "Reporter capability 必须逐字段等于 AnalysisJob 冻结模型能力") << name;
    }
    // The job's capability must state its window.
    authorized.context_window_tokens = 0;
    frozen.context_window_tokens = 0;
    EXPECT_FALSE(check_reporter_capability(authorized, frozen));
}


// --- the reporter's model and the start's smaller checks ------------------------------

analysis_jobs::FrozenPiCatalogModel frozen_deepseek() {
    // A complete record that passes check_frozen_model_rules; the tests of this section copy it
    // and change single fields. No reasoning and no levels keep it valid for the user's own
    // endpoint as well, where levels are refused.
    analysis_jobs::FrozenPiCatalogModel m;
    m.provider_id = "deepseek";
    m.model_id = "deepseek-chat";
    m.model_name = "DeepSeek Chat";
    m.model_api = "openai-completions";
    m.reasoning = false;
    m.thinking_levels = {};
    m.supports_text_input = true;
    m.supports_tool_calls = true;
    m.context_window_tokens = 64000;
    m.max_tokens = 8192;
    m.catalog_revision = "catalog-7";
    m.input_tokenizer_id = "o200k_base";
    m.input_tokenizer_version = "js-tiktoken@1.0.21";
    m.input_tokenizer_sha256 = kHashC;
    m.input_token_safety_strategy = "utf8_byte_ceiling_v1";
    return m;
}

// Derives the authorization a job would have frozen from this model. Call it on the model before
// changing it: the difference between the two is what the tests check.
JobSourceSetAuthorization authorized_as(const analysis_jobs::FrozenPiCatalogModel& m) {
    JobSourceSetAuthorization a;
    a.provider_id = m.provider_id;
    a.model_id = m.model_id;
    a.supports_text_input = m.supports_text_input;
    a.supports_image_input = m.supports_image_input;
    a.supports_tool_calls = m.supports_tool_calls;
    a.supports_strict_tool_sampling = m.supports_strict_tool_sampling;
    a.context_window_tokens = m.context_window_tokens;
    a.max_output_tokens = m.max_tokens;
    a.catalog_revision = m.catalog_revision;
    a.input_tokenizer_id = m.input_tokenizer_id;
    a.input_tokenizer_version = m.input_tokenizer_version;
    a.input_tokenizer_sha256 = m.input_tokenizer_sha256;
    a.input_token_safety_strategy = m.input_token_safety_strategy;
    // The hash takes in the fields that have no counterpart in the authorization, such as the
    // name, the api, reasoning and the thinking levels. It is the sole thing that notices when one
    // of those changes.
    a.catalog_entry_sha256 = frozen_model_exact_hash(m);
    return a;
}

TEST(ReporterModel, TheExactHashCoversEveryFieldOfTheFrozenRecord) {
    const auto m = frozen_deepseek();
    const std::string hash = frozen_model_exact_hash(m);
    EXPECT_TRUE(core::is_sha256_hex(hash));
    // The hash is taken over the record's JSON form, so a change to that form, such as another
    // field or another order of fields, changes the hash of each frozen model and makes stored
    // authorizations stop matching.
    EXPECT_EQ(hash, core::sha256_hex(analysis_jobs::frozen_catalog_model_json(m)));
    const auto a = authorized_as(m);
    EXPECT_TRUE(frozen_model_matches(m, a));
    using Change = std::function<void(analysis_jobs::FrozenPiCatalogModel&)>;
    // Fields the check compares, and those that enter only through the hash.
    const std::vector<std::pair<const char*, Change>> changes{
        {"model name only", [](auto& x) { x.model_name = "DeepSeek Chat V3"; }},
        {"api only", [](auto& x) { x.model_api = "anthropic-messages"; }},
        {"reasoning only", [](auto& x) { x.reasoning = true; }},
        {"thinking levels only", [](auto& x) { x.thinking_levels = {"off"}; }},
        {"max tokens", [](auto& x) { x.max_tokens = 4096; }},
        {"image input", [](auto& x) { x.supports_image_input = true; }},
        {"catalog revision", [](auto& x) { x.catalog_revision = "catalog-8"; }},
        {"tokenizer digest", [](auto& x) { x.input_tokenizer_sha256 = kHashA; }},
        {"safety strategy", [](auto& x) { x.input_token_safety_strategy = "none"; }},
    };
    // The live record is changed and the authorization kept, as when the runtime's catalog moves
    // on after a job was frozen.
    for (const auto& [name, change] : changes) {
        auto live = m;
        change(live);
        EXPECT_FALSE(frozen_model_matches(live, a)) << name;
    }
}

TEST(ReporterModel, RecordsThatCannotBeFrozen) {
    // Shows that the unchanged record passes, so each refusal below comes from the one change made
    // to it.
    EXPECT_TRUE(check_frozen_model_rules(frozen_deepseek()));
    using Change = std::function<void(analysis_jobs::FrozenPiCatalogModel&)>;
    // The output budget must be above 0 and at most the window: 64001 is one more than the
    // record's 64000. Levels must be unique and not blank. A model of the user's own endpoint must
    // also speak the one accepted api and list no thinking levels, which is why those two rows
    // change the provider together with the broken field.
    const std::vector<std::pair<const char*, Change>> broken{
        {"duplicate level", [](auto& x) { x.thinking_levels = {"low", "high", "low"}; }},
        {"blank level", [](auto& x) { x.thinking_levels = {"low", " "}; }},
        {"no output budget", [](auto& x) { x.max_tokens = 0; }},
        {"output above the window", [](auto& x) { x.max_tokens = 64001; }},
        {"blank name", [](auto& x) { x.model_name = "  "; }},
        {"no text input", [](auto& x) { x.supports_text_input = false; }},
        {"blank catalog revision", [](auto& x) { x.catalog_revision = ""; }},
        {"custom endpoint of another api",
         [](auto& x) {
             x.provider_id = "quillmark-custom";
             x.model_api = "anthropic-messages";
         }},
        {"custom endpoint with levels",
         [](auto& x) {
             x.provider_id = "quillmark-custom";
             x.thinking_levels = {"low"};
         }},
    };
    for (const auto& [name, change] : broken) {
        auto m = frozen_deepseek();
        change(m);
        EXPECT_FALSE(check_frozen_model_rules(m)) << name;
    }
}

TEST(ReporterModel, TheCloudModelRoute) {
    struct Case {
        std::optional<std::string> backend, model;
        std::string route_model;
        uint64_t max_tokens;
    };
    // The two backends custom and reradivi take the model from the settings, trimmed, and fall
    // back to gpt-3.5-turbo when it is absent or blank. With any other backend, or none, the
    // configured model is ignored and the route is deepseek-flash with the larger output limit.
    const std::vector<Case> cases{
        {"custom", "  qwen-box  ", "qwen-box", 32768},
        {"custom", std::nullopt, "gpt-3.5-turbo", 32768},
        {"custom", "   ", "gpt-3.5-turbo", 32768},
        {"reradivi", "qwen-box", "qwen-box", 32768},
        {std::nullopt, "qwen-box", "deepseek-flash", 384000},
        {"deepseek", std::nullopt, "deepseek-flash", 384000},
    };
    for (const auto& c : cases) {
        settings::Settings s;
        s.cloud_llm_backend = c.backend;
        s.custom_llm_model = c.model;
        const CloudModelRoute r = resolve_cloud_model_route(s);
        EXPECT_EQ(r.model, c.route_model) << c.backend.value_or("none");
        EXPECT_EQ(r.max_tokens, c.max_tokens) << c.backend.value_or("none");
        EXPECT_DOUBLE_EQ(r.temperature, 0.3);
    }
}

TEST(ReporterModel, TheLiveCatalogAgainstTheJobsGrant) {
    analysis_worker::JobCapabilityBinding grant;
    grant.provider_id = "deepseek";
    grant.model_id = "deepseek-chat";
    grant.supports_text_input = true;
    grant.supports_image_input = false;
    grant.supports_tool_calls = true;
    grant.supports_strict_tool_sampling = true;
    grant.context_window_tokens = 64000;
    grant.capability_catalog_revision = "catalog-7";
    auto listed = frozen_deepseek();
    // The listed entry gets a revision and a tool flag that disagree with the grant. Both are
    // replaced during the check, so a match shows that neither was compared as listed.
    listed.catalog_revision = "whatever-the-catalog-says";
    listed.supports_tool_calls = false;
    settings::Settings cloud;

    // The catalog, the revision from the runtime's provenance, the job's grant and the current
    // settings come together here. The result is the record to freeze, not a copy of the listed
    // entry.
    auto live = check_live_catalog("deepseek", "deepseek-chat", {listed}, "catalog-7", grant, cloud, std::nullopt);
    ASSERT_TRUE(live) << live.error().message;
    // Frozen at the provenance's revision, with the grant's tool capability.
    EXPECT_EQ(live->catalog_revision, "catalog-7");
    EXPECT_TRUE(live->supports_tool_calls);
    EXPECT_TRUE(live->supports_strict_tool_sampling);

    // For the user's own endpoint, three more things must name the same model: the cloud route
    // from the settings, the endpoint record and the grant. The negative cases below take them
    // away one at a time.
    auto custom = frozen_deepseek();
    custom.provider_id = "quillmark-custom";
    custom.model_id = "qwen-box";
    settings::Settings boxed;
    boxed.cloud_llm_backend = "custom";
    boxed.custom_llm_model = "qwen-box";
    auto custom_grant = grant;
    custom_grant.provider_id = "quillmark-custom";
    custom_grant.model_id = "qwen-box";
    const CustomEndpointRecord endpoint{"本地盒子", "qwen-box", "http://127.0.0.1:8000/v1"};
    auto custom_live = check_live_catalog("quillmark-custom", "qwen-box", {custom}, "catalog-7", custom_grant, boxed,
                                          endpoint);
    EXPECT_TRUE(custom_live) << (custom_live ? "" : custom_live.error().message);

    struct Case {
        const char* name;
        std::string provider, model;
        std::vector<analysis_jobs::FrozenPiCatalogModel> catalog;
        analysis_worker::JobCapabilityBinding grant;
        settings::Settings settings;
        std::optional<CustomEndpointRecord> endpoint;
        std::string code, message;
    };
    auto wider = grant;
    wider.context_window_tokens = 128000;
    auto imaging = grant;
    imaging.supports_image_input = true;
    // The endpoint, the catalog and the grant still name qwen-box; the settings alone have moved
    // to another model.
    settings::Settings other_route = boxed;
    other_route.custom_llm_model = "llama-box";
    // Each refusal has status 409, as the request itself is fine but the present state no longer
    // fits. A window or an image flag that differs from the grant is a capability mismatch. For
    // the user's own endpoint a wrong route, a missing endpoint record and a grant of another
    // provider share one code.
    const std::vector<Case> cases{
        {"not listed", "deepseek", "deepseek-reasoner", {listed}, grant, cloud, std::nullopt,
         "live_catalog_model_missing", "冻结 Reporter 模型不在当前 Pi catalog"},
        {"another window", "deepseek", "deepseek-chat", {listed}, wider, cloud, std::nullopt,
         "live_catalog_capability_mismatch", "当前 Pi catalog capability 与 Reporter grant 不一致"},
        {"image input", "deepseek", "deepseek-chat", {listed}, imaging, cloud, std::nullopt,
         "live_catalog_capability_mismatch", "当前 Pi catalog capability 与 Reporter grant 不一致"},
        {"route to another model", "quillmark-custom", "qwen-box", {custom}, custom_grant, other_route, endpoint,
         "live_custom_model_route_mismatch", "当前 cloud model route 与冻结 Reporter 模型不一致"},
        {"no endpoint record", "quillmark-custom", "qwen-box", {custom}, custom_grant, boxed, std::nullopt,
         "live_custom_model_route_mismatch", "当前 cloud model route 与冻结 Reporter 模型不一致"},
        {"grant of another provider", "quillmark-custom", "qwen-box", {custom}, [&] {
             auto g = custom_grant;
             g.provider_id = "deepseek";
             return g;
         }(), boxed, endpoint, "live_custom_model_route_mismatch", "当前 cloud model route 与冻结 Reporter 模型不一致"},
    };
    for (const auto& c : cases) {
        auto r = check_live_catalog(c.provider, c.model, c.catalog, "catalog-7", c.grant, c.settings, c.endpoint);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().status, 409) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
}

TEST(ReporterModel, TheRunsModelAgainstTheFrozenOneAtStart) {
    // The job froze the model as the catalog listed it, under catalog-7.
    auto frozen = frozen_deepseek();
    frozen.catalog_revision = "catalog-7";
    frozen.supports_tool_calls = true;
    frozen.supports_strict_tool_sampling = false;
    // Taken from the frozen record before any case changes the live side; each case works on its
    // own copy of the unchanged catalog.
    const auto authorized = authorized_as(frozen);
    analysis_worker::JobCapabilityBinding grant;
    grant.provider_id = frozen.provider_id;
    grant.model_id = frozen.model_id;
    grant.supports_text_input = true;
    grant.supports_image_input = frozen.supports_image_input;
    grant.supports_tool_calls = true;
    grant.supports_strict_tool_sampling = false;
    grant.context_window_tokens = frozen.context_window_tokens;
    grant.capability_catalog_revision = "catalog-7";
    LiveModelCatalog unchanged;
    unchanged.models = {frozen};
    unchanged.catalog_revision = "catalog-7";
    // The settings must select the frozen model too. check_run_model resolves this selection
    // before it compares catalog entries, so without these two lines even the unchanged catalog
    // would be refused.
    unchanged.settings.pi_provider_id = frozen.provider_id;
    unchanged.settings.pi_model_id = frozen.model_id;

    auto same = check_run_model(unchanged, authorized, grant);
    ASSERT_TRUE(same) << same.error().code;
    // The model returned by the check hashes to exactly what the authorization froze, so the run
    // goes on with the same record and not just with one of the same name.
    EXPECT_EQ(frozen_model_exact_hash(*same), authorized.catalog_entry_sha256);

    using Change = std::function<void(LiveModelCatalog&)>;
    struct Case {
        const char* name;
        Change change;
        std::string code, message;
        uint16_t status = 409;
    };
    const std::string revision = "当前 Pi catalog revision 与 Reporter 冻结 revision 不一致";
    const std::string entry = "当前 Pi catalog entry 与 Reporter 冻结 exact hash 不一致";
    const std::string capability = "当前 Pi catalog capability 与 Reporter grant 不一致";
    // The order of the checks decides the code. A model no longer listed fails the selection with
    // 400. What the grant covers comes next, and a changed window, image input or an output limit
    // of 0 is a capability mismatch. What remains is found by the exact hash: a limit of 8191
    // where 8192 was frozen is still usable but is another entry.
    const std::vector<Case> cases{
        {"another runtime revision", [](auto& l) { l.catalog_revision = "catalog-8"; },
         "frozen_catalog_revision_mismatch", revision},
        // The settings still choose the frozen model: a catalog without it
        // fails the selection before the catalog is compared.
        {"model gone", [](auto& l) { l.models.clear(); }, "pi_selection_invalid", "provider 不在当前 Ru Zezaduv 目录", 400},
        {"only another model of the provider", [](auto& l) { l.models.at(0).model_id = "deepseek-reasoner"; },
         "pi_selection_invalid", "模型不在当前 Ru Zezaduv 目录，可能已下线；请到设置或 Agent 模型菜单重新选择模型", 400},
        {"only another provider's model", [](auto& l) { l.models.at(0).provider_id = "moonshot"; },
         "pi_selection_invalid", "provider 不在当前 Ru Zezaduv 目录", 400},
        {"larger window", [](auto& l) { l.models.at(0).context_window_tokens *= 2; }, "live_catalog_capability_mismatch",
         capability},
        {"takes images now", [](auto& l) { l.models.at(0).supports_image_input = true; },
         "live_catalog_capability_mismatch", capability},
        {"no output limit", [](auto& l) { l.models.at(0).max_tokens = 0; }, "live_catalog_capability_mismatch",
         capability},
        {"smaller output limit", [](auto& l) { l.models.at(0).max_tokens -= 1; }, "frozen_catalog_entry_mismatch", entry},
        {"renamed", [](auto& l) { l.models.at(0).model_name = "DeepSeek Chat V4"; }, "frozen_catalog_entry_mismatch",
         entry},
        {"reasons now", [](auto& l) { l.models.at(0).reasoning = true; }, "frozen_catalog_entry_mismatch", entry},
        {"another tokenizer", [](auto& l) { l.models.at(0).input_tokenizer_version = "js-tiktoken@1.0.22"; },
         "frozen_catalog_entry_mismatch", entry},
    };
    for (const auto& c : cases) {
        auto live = unchanged;
        c.change(live);
        auto r = check_run_model(live, authorized, grant);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().status, c.status) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
        // The code and the status are written into the message text, because a failed round is
        // passed on as text. The worker looks for the code in it, so the format is a contract
        // between the two and not mere wording.
        const std::string carried = reporter_run_error_text(r.error());
        EXPECT_EQ(carried, fmt::format("{}（code={} status={}）", c.message, c.code, c.status)) << c.name;
        // The worker's failure recording finds the frozen-authority codes in
        // the text a round fails with and tells the lawyer what to do.
        const bool frozen = c.code.starts_with("frozen_");
        EXPECT_EQ(analysis_worker::frozen_authority_stale_message(carried).has_value(), frozen) << c.name;
    }

    // The tool flags come from the job's grant, not from how the live
    // catalog lists them: the same entry listed without tools still matches.
    auto listed_without_tools = unchanged;
    listed_without_tools.models.at(0).supports_tool_calls = false;
    EXPECT_TRUE(check_run_model(listed_without_tools, authorized, grant));
}

// The runtime's protocol carries the output budget in 32 bits: a frozen
// budget one above its range is refused after every other check passed.
TEST(ReporterModel, TheFrozenOutputBudgetMustFitTheRuntimeProtocol) {
    // The largest value of 32 bits and the one after it: 4294967295 still fits, 4294967296 needs a
    // 33rd bit and would come out as 0 if it were cut.
    for (const uint64_t max_tokens : {uint64_t{4294967295}, uint64_t{4294967296}}) {
        auto frozen = frozen_deepseek();
        // The window is 2 to the power of 33, so that both budgets stay below it. With the usual
        // window the rule that output may not exceed the window would refuse the record first, and
        // the protocol limit would not be tested.
        frozen.context_window_tokens = uint64_t{1} << 33;
        frozen.max_tokens = max_tokens;
        const auto authorized = authorized_as(frozen);
        analysis_worker::JobCapabilityBinding grant;
        grant.provider_id = frozen.provider_id;
        grant.model_id = frozen.model_id;
        grant.supports_text_input = true;
        grant.supports_tool_calls = true;
        grant.context_window_tokens = frozen.context_window_tokens;
        grant.capability_catalog_revision = frozen.catalog_revision;
        LiveModelCatalog live;
        live.models = {frozen};
        live.catalog_revision = frozen.catalog_revision;
        live.settings.pi_provider_id = frozen.provider_id;
        live.settings.pi_model_id = frozen.model_id;
        auto r = check_run_model(live, authorized, grant);
        if (max_tokens == 4294967295) {
            EXPECT_TRUE(r) << r.error().code;
            continue;
        }
        ASSERT_FALSE(r);
        // Status 400 although the code begins with frozen_: the frozen value itself cannot be
        // used, rather than having drifted from the live catalog.
        EXPECT_EQ(r.error().status, 400);
        EXPECT_EQ(reporter_run_error_text(r.error()), "Reporter 冻结输出预算超出 Pi 协议（code=frozen_output_budget_overflow status=400）");
    }
}

// What the settings select now, resolved against the live catalog, must be
// the frozen provider and model.
TEST(ReporterModel, TheSettingsSelectionAgainstTheFrozenModel) {
    auto listed = frozen_deepseek();
    // The second model belongs to the user's own endpoint. Both are listed, so a case can freeze
    // either one and let the settings point to the other.
    auto own = listed;
    own.provider_id = "quillmark-custom";
    own.model_id = "qwen-local";
    LiveModelCatalog live;
    live.models = {listed, own};
    live.catalog_revision = listed.catalog_revision;
    using Choose = std::function<void(settings::Settings&)>;
    // Returns the change for a selection of the user's own endpoint. The model can be named
    // outright or left to the endpoint's profile, and the two arguments cover both. The inner
    // lambda captures by copy, because it is called long after these parameters are gone.
    auto custom = [](std::optional<std::string> model, std::optional<std::string> profile_model) {
        return [=](settings::Settings& s) {
            s.pi_provider_id = "quillmark-custom";
            s.pi_model_id = model;
            s.custom_llm_model = profile_model;
        };
    };
    struct Case {
        const char* name;
        analysis_jobs::FrozenPiCatalogModel frozen;
        Choose choose;
        std::string code;  // empty: the selection holds
        uint16_t status = 0;
    };
    // The resolution has its own failures before anything is compared. An endpoint whose profile
    // names no model, or a blank one, is unselected, and a model without its provider or outside
    // the catalog is an invalid selection. With nothing chosen at all the user's own endpoint is
    // taken, so its model is compared with the frozen one and found different.
    const std::vector<Case> cases{
        {"the frozen listed model", listed,
         [](auto& s) {
             s.pi_provider_id = "deepseek";
             s.pi_model_id = "deepseek-chat";
         },
         ""},
        {"the user's own endpoint, its profile naming the model", own, custom(std::nullopt, "qwen-local"), ""},
        {"the user's own endpoint, named outright", own, custom("qwen-local", std::nullopt), ""},
        {"the profile names another model", own, custom(std::nullopt, "qwen-large"),
         "frozen_model_selection_mismatch", 409},
        {"the profile names no model", own, custom(std::nullopt, std::nullopt), "custom_model_unselected", 400},
        {"the profile's model is blank", own, custom(std::nullopt, "  "), "custom_model_unselected", 400},
        {"a model the runtime does not list", listed,
         [](auto& s) {
             s.pi_provider_id = "deepseek";
             s.pi_model_id = "deepseek-flash";
         },
         "pi_selection_invalid", 400},
        {"a model without its provider", listed, [](auto& s) { s.pi_model_id = "deepseek-chat"; },
         "pi_selection_invalid", 400},
        {"nothing chosen: the own endpoint's model", listed, [](auto& s) { s.custom_llm_model = "qwen-local"; },
         "frozen_model_selection_mismatch", 409},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto now = live;
        c.choose(now.settings);
        auto r = check_run_model_selection(now, authorized_as(c.frozen));
        if (c.code.empty()) {
            EXPECT_TRUE(r) << (r ? "" : r.error().code);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().status, c.status);
        EXPECT_FALSE(r.error().message.empty());
        // The wording is fixed for the mismatch alone; for the other codes it is enough that there
        // is some message to show.
        if (c.code == "frozen_model_selection_mismatch") {
            EXPECT_EQ(r.error().message, "当前 Pi provider/model 与 Reporter 冻结选择不一致");
        }
    }
}

TEST(ReporterModel, TheThinkingLevelOverrideAndItsChoice) {
    qm::testing::TempDir dir;
    // The file holds one level, and white space around it is trimmed. The match is exact: HIGH,
    // xhigh and two words in one file are all ignored as if there were no file, without an error.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> files{
        {"high\n", "high"}, {"  low \r\n", "low"}, {"off", "off"}, {"medium", "medium"}, {"xhigh", std::nullopt},
        {"HIGH", std::nullopt}, {"", std::nullopt}, {"high low", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const auto& [content, level] : files) {
        // The file is removed before each row. The last row writes none, and without this step it
        // would read what an earlier row had left behind.
        std::filesystem::remove(dir.path() / "overview-thinking-level");
        if (content) qm::testing::write_file(dir.path() / "overview-thinking-level", *content);
        EXPECT_EQ(read_thinking_level_override(dir.path()), level) << content.value_or("(no file)");
    }

    // A box profile that names its default level, probed at the stored endpoint.
    settings::Settings boxed;
    boxed.cloud_llm_backend = "custom";
    boxed.custom_llm_endpoint = "http://127.0.0.1:8000/v1";
    settings::BoxProfile profile;
    profile.thinking.default_level = " medium ";
    // The profile is stored together with the endpoint and the model it was probed with. Both
    // equal the ones used below, so the profile applies to this model.
    boxed.custom_llm_box_profile = settings::box_profile_probe_to_json(profile, "http://127.0.0.1:8000/v1", "qwen-box");
    struct Case {
        const char* name;
        std::string provider;
        std::optional<std::string> override_level;
        bool refill;
        std::optional<std::string> level;
        ThinkingLevelSource source;
    };
    // The override file comes first, then the box profile's default, then the policy of the lowest
    // level. A refill skips the profile but not the override. The lowest-level policy leaves the
    // level itself empty, as it can be filled in only once the model's levels are known.
    const std::vector<Case> cases{
        {"override wins", "quillmark-custom", "high", false, "high", ThinkingLevelSource::override_file},
        {"profile default", "quillmark-custom", std::nullopt, false, "medium", ThinkingLevelSource::box_profile_default},
        {"refill ignores the profile", "quillmark-custom", std::nullopt, true, std::nullopt,
         ThinkingLevelSource::policy_lowest},
        {"refill keeps an override", "quillmark-custom", "low", true, "low", ThinkingLevelSource::override_file},
        {"a cloud provider has no profile", "deepseek", std::nullopt, false, std::nullopt,
         ThinkingLevelSource::policy_lowest},
    };
    for (const auto& c : cases) {
        const auto choice = choose_thinking_level(boxed, c.provider, "qwen-box", c.override_level, c.refill);
        EXPECT_EQ(choice.level, c.level) << c.name;
        EXPECT_EQ(choice.source, c.source) << c.name;
    }
    EXPECT_EQ(to_text(ThinkingLevelSource::override_file), "override");

    // The chosen level is clamped to what the model supports.
    agent_protocol::PiModelSummary model;
    model.reasoning = true;
    model.thinking_levels = {"low", "medium"};
    // high is not among low and medium, so the nearest level below it is used. With no level
    // chosen the result is the model's lowest.
    EXPECT_EQ(apply_thinking_level({"high", ThinkingLevelSource::override_file}, model), "medium");
    EXPECT_EQ(apply_thinking_level({"low", ThinkingLevelSource::override_file}, model), "low");
    EXPECT_EQ(apply_thinking_level({std::nullopt, ThinkingLevelSource::policy_lowest}, model), "low");
}

TEST(RunRequest, SignedDecimalsAndTheRuntimeReference) {
    // One sign at most, then digits to the end: blanks, letters and a second sign give no value.
    // Leading zeros are accepted. Both ends of the 64-bit range parse, and one above the largest
    // gives no value instead of wrapping round.
    const std::vector<std::pair<std::string, std::optional<int64_t>>> numbers{
        {"3", 3}, {"+3", 3}, {"-1", -1}, {"0", 0}, {"007", 7}, {"+", std::nullopt}, {"-", std::nullopt},
        {"", std::nullopt}, {"3a", std::nullopt}, {" 3", std::nullopt}, {"+-3", std::nullopt},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& [text, value] : numbers) EXPECT_EQ(parse_signed_decimal(text), value) << text;

    agent_protocol::ExactRuntimeProvenance p;
    p.runtime_version = "1.4.0";
    p.pi_sdk_version = "0.9.2";
    p.protocol_version = 3;
    p.projection_schema_version = 2;
    auto ref = runtime_build_reference(p);
    ASSERT_TRUE(ref) << ref.error().text();
    // The prefix pi-runtime- has 11 characters, which leaves 40 for the part that identifies the
    // build.
    EXPECT_EQ(ref->runtime_id.size(), 51u);
    EXPECT_TRUE(ref->runtime_id.starts_with("pi-runtime-"));
    auto changed = p;
    // The source commit is not visible in the id, but another commit gives another id. Two builds
    // of the same version are therefore not taken for one runtime.
    changed.source_commit = "abc";
    auto other = runtime_build_reference(changed);
    ASSERT_TRUE(other);
    EXPECT_NE(other->runtime_id, ref->runtime_id);
    auto blank = p;
    // A blank counts as empty. The refusal names the field, so the message can be traced to the
    // part of the provenance that is not filled in.
    blank.runtime_version = " ";
    auto refused = runtime_build_reference(blank);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, "Ru zezaduv provenance 无效：runtime_version 为空");

    agent_store::RunEnvelopeRegistry registry;
    // The registry keeps one space per job id. A second registration of the same job replaces the
    // first without an error, so the last caller decides which space the job belongs to.
    register_material_job(registry, "job-1", "space-a");
    register_material_job(registry, "job-1", "space-b");
    EXPECT_EQ(registry.material_jobs.at("job-1"), "space-b");
}

TEST(ReporterStart, TheUserDefinedEndpointsBudgetBoundsTheReadingWindow) {
    settings::Settings cloud;
    settings::Settings stated;
    stated.cloud_llm_backend = "custom";
    stated.custom_llm_context_window = 32000;
    settings::Settings unstated;
    unstated.cloud_llm_backend = "custom";
    struct Case {
        const char* name;
        std::string provider;
        uint64_t window;
        const settings::Settings& settings;
        uint64_t tokens;
        std::string source;
    };
    // A catalog model keeps its frozen window, whatever the settings say about the user's own
    // endpoint. For that endpoint a stated window counts three quarters: 32000 gives 24000.
    // Without one, 120000 is assumed. The frozen window is the upper bound, so a window of 64000
    // stays 64000 and is not raised to the assumed value.
    const std::vector<Case> cases{
        {"catalog model", "deepseek", 131072, stated, 131072, "catalog"},
        {"stated window, three quarters", "quillmark-custom", 131072, stated, 24000, "probed_margin"},
        {"nothing known", "quillmark-custom", 131072, unstated, 120000, "fallback_unprobed"},
        {"never above the frozen window", "quillmark-custom", 64000, unstated, 64000, "fallback_unprobed"},
        {"custom provider outside the custom backend", "quillmark-custom", 64000, cloud, 64000, "fallback_unprobed"},
    };
    for (const auto& c : cases) {
        const auto w = reporter_budget_window(c.provider, c.window, c.settings);
        EXPECT_EQ(w.tokens, c.tokens) << c.name;
        EXPECT_EQ(w.source, c.source) << c.name;
    }
}

TEST(ReporterStart, AFrontDoorThatFailsOnAnOriginalAsksForARescan) {
    // The code before the colon decides. The stale, source and root codes become one instruction
    // to scan the materials again, with the code kept in brackets; the detail behind the colon,
    // such as the file name, is dropped. The root code comes without a detail and matches as well.
    // Any other error, another case_material_access code included, is passed on word for word.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"case_material_access_stale:文件类型或大小已变化（起诉状.pdf）",
         "材料原件已变化或不在原位，请到材料页重新扫描后再分析（case_material_access_stale）"},
        {"case_material_access_source_unavailable:原件不存在",
         "材料原件已变化或不在原位，请到材料页重新扫描后再分析（case_material_access_source_unavailable）"},
        {"case_material_access_root_unavailable",
         "材料原件已变化或不在原位，请到材料页重新扫描后再分析（case_material_access_root_unavailable）"},
        {"案件总览正门 ToolRegistry 与 ExecutionGrant 不闭合", "案件总览正门 ToolRegistry 与 ExecutionGrant 不闭合"},
        {"case_material_access_denied:x", "case_material_access_denied:x"},
    };
    for (const auto& [error, told] : cases) EXPECT_EQ(detail::front_door_start_error(error), told) << error;
}

}  // namespace
}  // namespace qm::overview_reporter
