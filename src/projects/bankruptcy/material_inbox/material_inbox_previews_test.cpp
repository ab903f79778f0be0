/*
 * Tests the preview store, its budget, the selection of items and the building of a preview. The
 * fixture gives each test a store on a manual clock, so ages are reached by advancing it and not
 * by waiting. Files are really written to protected temporary folders, which lets the tests see a
 * folder vanish when its preview ends. Most checks compare the exact answer text, so rewording a
 * message in the store means changing it here too.
 */
#include "projects/bankruptcy/material_inbox/material_inbox_previews.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"

namespace qm::bankruptcy {
namespace {

constexpr std::uint64_t kMiB = 1'048'576;

// A store of the test's own, on a clock the test moves.
struct InboxPreviews : ::testing::Test {
    // Declared before the store, which keeps a reference to it, so the clock is also destroyed
    // after the store.
    core::ManualClock clock;
    InboxPreviewStore store{clock};

    // A finished preview of files with these contents (the recorded size
    // of each is its content's, unless given).
    InboxPendingPreview preview(const std::string& owner, const std::vector<std::string>& contents, bool with_scope = true,
                                std::optional<std::uint64_t> recorded = std::nullopt) {
        auto folder = create_protected_read_dir();
        EXPECT_TRUE(folder);
        // The reservation stays empty, so these previews take nothing from the budget unless a
        // test moves one in.
        InboxPendingPreview p;
        p.owner = owner;
        p.project_id = "lp1";
        // Having a scope at all makes this an inbox preview that can be confirmed; without one it
        // counts as a review preview.
        if (with_scope) p.scope = InboxAccessScope{core::Json::object(), "/"};
        p.folder = std::make_shared<ProtectedReadDir>(std::move(*folder));
        // insert does not stamp the time, so it has to be set here for the age to start at zero.
        p.created = clock.steady_now();
        for (std::size_t i = 0; i < contents.size(); ++i) {
            InboxPreviewFile f;
            // Predictable handles, such as "h0-inst-a" for the first file of inst-a, let the tests
            // name files directly.
            f.handle = "h" + std::to_string(i) + "-" + owner;
            f.item.size = recorded.value_or(contents[i].size());
            // Describes the real content, while item.size above may be given another value.
            f.digest = {contents[i].size(), core::sha256_hex(contents[i])};
            // The temporary stream closes at the end of the statement, so the content is on disk
            // before anything reads it.
            std::ofstream(p.folder->path() / f.handle, std::ios::binary) << contents[i];
            p.files.push_back(std::move(f));
        }
        return p;
    }
};

TEST_F(InboxPreviews, TheBudgetHoldsOneGibibyteAcrossPreviews) {
    struct Case {
        std::uint64_t current, requested;
        bool ok;
    };
    // Exactly full is accepted and one byte more is not: 600 + 424 MiB is 1024 MiB and fits. The
    // UINT64_MAX case would wrap if the check added first.
    const std::vector<Case> cases = {
        {0, kInboxPreviewBudget, true},
        {0, kInboxPreviewBudget + 1, false},
        {1, kInboxPreviewBudget, false},
        {600 * kMiB, 424 * kMiB, true},
        {600 * kMiB, 600 * kMiB, false},
        {0, UINT64_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.current) + " + " + std::to_string(c.requested));
        auto checked = InboxPreviewBudget::check(c.current, c.requested);
        EXPECT_EQ(checked.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(checked.error(), "临时附件总大小超过1 GiB，请少选几个或先确认已有预览。");
        }
    }
    // A second 600 MiB preview waits until the first one ends.
    auto first = store.budget().reserve(600 * kMiB);
    ASSERT_TRUE(first);
    // The refused attempt must leave the counter as it was, or the last lines of this test would
    // not reach zero.
    EXPECT_FALSE(store.budget().reserve(600 * kMiB));
    {
        auto p = preview("inst-a", {"x"});
        // Hands the 600 MiB to the preview. `first` is empty afterwards, so the claim now ends
        // with the preview.
        p.reservation = std::move(*first);
        auto id = store.insert(std::move(p));
        ASSERT_TRUE(id);
        EXPECT_FALSE(store.budget().reserve(600 * kMiB));
        // The taken preview is not kept, so it is destroyed within this statement and its 600 MiB
        // return to the budget.
        ASSERT_TRUE(store.take(*id, "inst-a"));
    }
    // This reservation is a temporary and is given back at once, which is why the counter reads 0
    // next.
    EXPECT_TRUE(store.budget().reserve(600 * kMiB));
    EXPECT_EQ(store.budget().reserved(), 0u);
}

TEST_F(InboxPreviews, AConfirmationIdWorksOnceForItsOwnComputerWithinFiveMinutes) {
    struct Case {
        const char* name;
        std::chrono::seconds age;
        std::string taker;
        bool with_scope;
        std::optional<std::string> answer;  // none: taken
    };
    // The lifetime ends between 299 and 300 seconds. Owner and scope are varied on a fresh
    // preview, so each refusal has one cause.
    const std::vector<Case> cases = {
        {"fresh", std::chrono::seconds(0), "inst-a", true, std::nullopt},
        {"299 seconds", std::chrono::seconds(299), "inst-a", true, std::nullopt},
        {"300 seconds", std::chrono::seconds(300), "inst-a", true, "材料预览已过期或不属于当前设备，请重新选择并预览。"},
        {"another computer", std::chrono::seconds(0), "inst-b", true, "材料预览已过期或不属于当前设备，请重新选择并预览。"},
        {"a review preview", std::chrono::seconds(0), "inst-a", false, "审查附件仅供临时预览，不能确认为案件收件。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = preview("inst-a", {"abc"}, c.with_scope);
        // Copied before the move, since `p` no longer has a folder afterwards.
        const auto folder = p.folder->path();
        auto id = store.insert(std::move(p));
        ASSERT_TRUE(id);
        // The clock keeps adding up over the cases, but each preview is stamped with the time then
        // current, so only `c.age` counts.
        clock.advance(c.age);
        auto taken = store.take(*id, c.taker);
        if (c.answer) {
            ASSERT_FALSE(taken);
            EXPECT_EQ(taken.error(), *c.answer);
            EXPECT_FALSE(std::filesystem::exists(folder));  // ended with its files
        } else {
            ASSERT_TRUE(taken) << taken.error();
            EXPECT_EQ(taken->confirmation_id, *id);
        }
        // Finds nothing in each case, because the first take removed the entry even where it
        // refused.
        auto again = store.take(*id, c.taker);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "材料预览已使用或已失效，请重新预览。");
    }
}

TEST_F(InboxPreviews, AtMostTwentyPreviewsWait) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kInboxPendingLimit; ++i) {
        auto id = store.insert(preview("inst-a", {"x"}));
        ASSERT_TRUE(id);
        ids.push_back(*id);
    }
    const auto full = store.check_room();
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "待确认材料过多，请稍后重新预览。");
    // insert refuses on its own, without relying on an earlier check_room.
    EXPECT_FALSE(store.insert(preview("inst-a", {"x"})));
    // Leaves 19 pending, which is one free place.
    ASSERT_TRUE(store.take(ids.front(), "inst-a"));
    EXPECT_TRUE(store.check_room());
    // Expired ones make room as well.
    clock.advance(std::chrono::seconds(300));
    // The 19 left over have expired. Without the sweep the second of these inserts would be
    // refused, as the first would already make 20.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(store.insert(preview("inst-a", {"x"})));
}

TEST_F(InboxPreviews, OneFileIsReadVerifiedAndOnlyByItsComputer) {
    // Exactly 20 MiB, the largest size that may still be viewed.
    const std::string exact(kInboxPreviewReadLimit, 'a');
    auto p = preview("inst-a", {"abc", exact, "big", "abc"});
    p.files[2].item.size = kInboxPreviewReadLimit + 1;  // recorded above the viewing limit
    // Taken before the move, so the test can reach into the folder once the store owns it.
    const auto changed = p.folder->path() / p.files[3].handle;
    ASSERT_TRUE(store.insert(std::move(p)));
    // As long as the "abc" it replaces, so only the hash can tell them apart.
    std::ofstream(changed, std::ios::binary) << "abd";
    struct Case {
        std::string handle, installation;
        std::expected<std::string, std::string> answer;
    };
    // The file "h2-inst-a" holds just three bytes; its recorded size alone gets it refused. The
    // same handle h0 is answered for inst-a and refused for inst-b.
    const std::vector<Case> cases = {
        {"h0-inst-a", "inst-a", std::string("abc")},
        {"h1-inst-a", "inst-a", exact},
        {"h2-inst-a", "inst-a", std::unexpected("单个附件预览最多20 MiB，请确认接收后用系统工具打开。")},
        {"h3-inst-a", "inst-a", std::unexpected("临时附件已变化，请重新预览。")},
        {"h0-inst-a", "inst-b", std::unexpected("材料预览已过期或不属于当前设备，请重新选择并预览。")},
        {"nothing", "inst-a", std::unexpected("附件预览不存在或已过期，请重新预览。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle + " by " + c.installation);
        auto read = store.read_file(c.handle, c.installation);
        ASSERT_EQ(read.has_value(), c.answer.has_value());
        // Compared inside EXPECT_TRUE, so a mismatch does not print up to 20 MiB of text.
        if (read) EXPECT_TRUE(*read == *c.answer);
        else EXPECT_EQ(read.error(), c.answer.error());
    }
    clock.advance(std::chrono::seconds(300));
    // read_file sweeps before it searches, so an expired preview is answered as missing here,
    // where take would call it expired.
    auto late = store.read_file("h0-inst-a", "inst-a");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "附件预览不存在或已过期，请重新预览。");
}

TEST_F(InboxPreviews, TheRemovalTaskEndsOnlyAnExpiredPreview) {
    auto p = preview("inst-a", {"x"});
    const auto folder = p.folder->path();
    auto id = store.insert(std::move(p));
    ASSERT_TRUE(id);
    // Still fresh, so the call must leave the preview and its folder in place.
    store.expire(*id);
    EXPECT_TRUE(std::filesystem::exists(folder));
    clock.advance(std::chrono::seconds(300));
    store.expire(*id);
    EXPECT_FALSE(std::filesystem::exists(folder));
}

InboxCatalogItem catalog_item(const std::string& id, std::uint64_t size) {
    InboxCatalogItem item;
    item.id = id;
    item.name = id + ".pdf";
    item.size = size;
    return item;
}

TEST_F(InboxPreviews, TheSelectionIsOneToAHundredDistinctListedIds) {
    const std::vector<InboxCatalogItem> catalog = {catalog_item("a", 1), catalog_item("b", 2), catalog_item("c", 3)};
    std::vector<std::string> many;
    // 101 ids, all different, so the count is what fails. None is in the catalog, but the count is
    // tested first.
    for (int i = 0; i < 101; ++i) many.push_back("id" + std::to_string(i));
    struct Case {
        std::vector<std::string> ids;
        std::expected<std::vector<std::string>, std::string> chosen;
    };
    // Asking for c before a gives a before c: the catalog decides the order.
    const std::vector<Case> cases = {
        {{"c", "a"}, std::vector<std::string>{"a", "c"}},
        {{}, std::unexpected("请选择1至100个不同附件。")},
        {{"a", "a"}, std::unexpected("请选择1至100个不同附件。")},
        {many, std::unexpected("请选择1至100个不同附件。")},
        {{"a", "gone"}, std::unexpected("附件已变化或不可读取，请重新选择。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ids));
        auto chosen = select_inbox_items(catalog, c.ids);
        ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
        if (chosen) {
            std::vector<std::string> ids;
            for (const auto& i : *chosen) ids.push_back(i.id);
            EXPECT_EQ(ids, *c.chosen);
        } else {
            EXPECT_EQ(chosen.error(), c.chosen.error());
        }
    }
}

TEST_F(InboxPreviews, APreviewIsStoredWholeOrNotAtAll) {
    // The stand-in download writes `size` bytes, or what the case says.
    std::map<std::string, std::optional<std::string>> written;  // id → content; none: the download fails
    // Called from several threads at once. They only read `written`, which is reassigned between
    // builds and never during one.
    const InboxAttachmentDownload download = [&](const InboxCatalogItem& item, const std::filesystem::path& folder,
                                                 const std::string& name, std::uint64_t limit) -> std::expected<void, std::string> {
        EXPECT_EQ(limit, item.size);
        const auto& content = written.at(item.id);
        // An empty error text makes build_inbox_preview put its own general message in place.
        if (!content) return std::unexpected(std::string());
        std::ofstream(folder / name, std::ios::binary) << *content;
        return {};
    };
    const auto request = [](std::vector<InboxCatalogItem> items) {
        return InboxPreviewRequest{"inst-a", "lp1", InboxAccessScope{core::Json::object(), "/"}, std::move(items)};
    };
    struct Case {
        const char* name;
        std::map<std::string, std::optional<std::string>> contents;
        std::optional<std::string> recheck_failure;
        std::string answer;
    };
    // All fail after the budget was claimed. In the first two, b fails in the first batch of four,
    // so e is never fetched; in the third all sizes match and only the recheck refuses.
    const std::vector<Case> cases = {
        {"a download fails", {{"a", "x"}, {"b", std::nullopt}, {"c", "zzz"}, {"d", "d"}, {"e", "e"}}, std::nullopt,
         "附件下载失败，请核对权限后重试。"},
        {"another size than the record's", {{"a", "x"}, {"b", "yyy"}, {"c", "zzz"}, {"d", "d"}, {"e", "e"}}, std::nullopt,
         "下载大小与附件记录不一致，未存入案件。"},
        {"the access changed meanwhile", {{"a", "x"}, {"b", "yy"}, {"c", "zzz"}, {"d", "d"}, {"e", "e"}},
         "项目连接、账号或关联材料文件夹已变化，请重新选择并预览。", "项目连接、账号或关联材料文件夹已变化，请重新选择并预览。"},
    };
    // The sizes add up to 1 + 2 + 3 + 1 + 1 = 8 bytes, and five items at four a time need a second
    // batch.
    const std::vector<InboxCatalogItem> items = {catalog_item("a", 1), catalog_item("b", 2), catalog_item("c", 3),
                                                 catalog_item("d", 1), catalog_item("e", 1)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        written = c.contents;
        auto built = build_inbox_preview(
            store, request(items), download,
            [&]() -> std::expected<void, std::string> {
                if (c.recheck_failure) return std::unexpected(*c.recheck_failure);
                return {};
            },
            nullptr);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), c.answer);
        // Shows that the 8 bytes claimed before the downloads came back on failure.
        EXPECT_EQ(store.budget().reserved(), 0u);
    }
    written = {{"a", "x"}, {"b", "yy"}, {"c", "zzz"}, {"d", "d"}, {"e", "e"}};
    std::vector<std::size_t> progress;
    auto built = build_inbox_preview(store, request(items), download, nullptr,
                                     [&](std::size_t done, std::size_t) { progress.push_back(done); });
    ASSERT_TRUE(built) << built.error();
    // In order although the downloads run in parallel, because the count is raised while the
    // results are collected one by one.
    EXPECT_EQ(progress, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(store.budget().reserved(), 8u);
    ASSERT_EQ(built->files.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(built->files[i].item.id, items[i].id);
        EXPECT_TRUE(core::is_uuid_v4(built->files[i].handle));
    }
    // Has to come before the take, which removes the preview and its handles from the store.
    EXPECT_EQ(store.read_file(built->files[2].handle, "inst-a"), std::string("zzz"));
    ASSERT_TRUE(store.take(built->confirmation_id, "inst-a"));
    EXPECT_EQ(store.budget().reserved(), 0u);
}

}  // namespace
}  // namespace qm::bankruptcy
