// A reviewer's preview of a submission's attachments: the owner's authority
// first, every attachment downloaded and proven by its size, a view-only
// preview in the inbox's store that can never be received into a case.
#include "projects/bankruptcy/submissions/review_attachments.h"

#include <gtest/gtest.h>

#include "projects/bankruptcy/material_inbox/material_inbox_list.h"
#include "projects/bankruptcy/submissions/submission_confirm.h"
#include "projects/bankruptcy/submissions/submission_test_fixture.h"
#include "foundation/base/log_test_support.h"

namespace qm::bankruptcy {
namespace {

using namespace submission_test;

// A verified submission of alice's task with two files; alice leads the
// project.
struct ReviewPreview : SubmissionFixture {
    // The remote record that SetUp's confirmation created; each preview in these tests names it.
    std::string record_id;
    // The progress events of the latest preview, each kept as "step done/total".
    std::vector<std::string> steps;
    std::string preview_id;
    // Runs on the fixture's clock, so a test that advances the clock ages the stored previews as
    // well.
    InboxPreviewStore store{clock};

    void SetUp() override {
        SubmissionFixture::SetUp();
        // A fatal failure in the base SetUp only leaves that function, so it has to be asked for
        // here before the Base is touched.
        if (HasFatalFailure()) return;
        // The owner column and alice as its value are in the Base before the submission is
        // prepared; the preview's authority check reads them later.
        feishu["fields"]["tblP"].push_back({{"field_id", "fP2"}, {"name", "项目负责人"}, {"type", "user"}});
        feishu["records"]["tblP"][0]["项目负责人"] = Json::array({{{"id", "ou_alice"}}});
        save();
        later();
        auto p = prepare(input({file("a.txt", "甲方意见"), file("b.txt", "乙")}));
        ASSERT_TRUE(p) << p.error();
        // The null progress becomes an empty function, which the confirmation tests before it
        // calls it.
        auto r = confirm_submission(database(), locate, installation, p->operation_id, p->payload_digest, nullptr);
        ASSERT_TRUE(r) << r.error();
        // A partial or unknown outcome is also returned as a receipt, so having a value does not
        // yet mean the submission went through.
        ASSERT_EQ(r->state, "succeeded") << r->message;
        record_id = *r->remote_record_id;
        later();
    }
    // Runs one preview against the fake Base. With `wrap`, each file is first really downloaded
    // and `wrap` then decides the result, which lets a test change the Base between downloads.
    std::expected<Json, std::string> preview(const InboxAttachmentDownload& wrap = nullptr) {
        steps.clear();
        return preview_review_attachments(
            database().pool(), locate, store, installation, ReviewAttachmentsInput{token, "recP1", case_domain::Origin::Feishu, record_id},
            [&](const FeishuCliContext& c, const std::string& base) {
                InboxAttachmentDownload real = gateway_inbox_download(c, base);
                if (!wrap) return real;
                return InboxAttachmentDownload([real, wrap](const InboxCatalogItem& item, const fs::path& f,
                                                            const std::string& n, std::uint64_t limit) {
                    // A failed real download is answered as it is, and `wrap` is not run for it.
                    if (auto ok = real(item, f, n, limit); !ok) return ok;
                    return wrap(item, f, n, limit);
                });
            },
            [this](std::string_view step, unsigned done, unsigned total) {
                steps.push_back(std::string(step) + " " + std::to_string(done) + "/" + std::to_string(total));
            },
            &preview_id);
    }
    // Changes a copy of the whole stored Base and puts it back in place of the old one.
    void edit(const std::function<void(Json&)>& change) {
        Json base = stored_base();
        change(base);
        fake.base(token, base);
    }
};

TEST_F(ReviewPreview, TheOwnerSeesEveryAttachmentAsAViewOnlyPreview) {
    auto shown = preview();
    ASSERT_TRUE(shown) << shown.error();
    const Json& files = (*shown)["files"];
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["name"], "a.txt");
    // Sizes are bytes of UTF-8: the four characters of a.txt take 12 bytes, not 4.
    EXPECT_EQ(files[0]["size"], std::string("甲方意见").size());
    EXPECT_EQ(files[1]["name"], "b.txt");
    // One download after the other, each announced before and after it.
    EXPECT_EQ(steps, (std::vector<std::string>{"核对审查权限 0/1", "下载附件 0/2", "下载附件 1/2", "下载附件 1/2",
                                               "下载附件 2/2", "预览就绪 2/2"}));
    auto bytes = store.read_file(files[0]["previewHandle"].get<std::string>(), installation);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, "甲方意见");
    // The stored preview keeps its bytes reserved in the budget: 12 for a.txt and 3 for b.txt, 15
    // together.
    EXPECT_EQ(store.budget().reserved(), std::string("甲方意见乙").size());
}

TEST_F(ReviewPreview, RefusalsLeaveNoPreviewAndReturnTheBudget) {
    // `arrange` edits the Base before the preview starts, `during` asks for an edit while files
    // are downloaded, and a null one leaves that step out.
    const struct {
        const char* name;
        std::function<void(ReviewPreview&)> arrange;
        InboxAttachmentDownload during;
        std::string message;
    } cases[] = {
        {"not an owner",
         [](ReviewPreview& t) {
             t.edit([](Json& b) { b["records"]["tblP"][0]["项目负责人"] = Json::array({{{"id", "ou_bob"}}}); });
         },
         nullptr, "只有此项目的项目负责人可以审查提交记录。"},
        {"a stated size larger than the file",
         [](ReviewPreview& t) {
             // The attachment is looked for in every list cell of every record. The real b.txt has
             // 3 bytes, so the stated 20 cannot match what is downloaded.
             t.edit([&](Json& b) {
                 for (Json& r : b["records"]["tblS"])
                     for (auto& [k, v] : r.items())
                         if (v.is_array())
                             for (Json& a : v)
                                 if (a.is_object() && a.value("name", "") == "b.txt") a["size"] = 20;
             });
         },
         nullptr, "下载大小与附件记录不一致，未存入案件。"},
        {"an attachment removed during the downloads", nullptr,
         [](const InboxCatalogItem&, const fs::path&, const std::string&, std::uint64_t) {
             // Never called: its presence only tells the loop below to build the function that
             // edits the Base.
             return std::expected<void, std::string>{};
         },
         "审查账号、项目或附件已变化，请重新预览。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json saved = stored_base();
        if (c.arrange) c.arrange(*this);
        InboxAttachmentDownload during = nullptr;
        if (c.during)
            during = [this](const InboxCatalogItem& item, const fs::path&, const std::string&, std::uint64_t)
                -> std::expected<void, std::string> {
                // Downloads follow the record's order, a.txt and then b.txt, so the edit runs once
                // the last file is fetched.
                if (item.name != "b.txt") return {};
                // Only the file already fetched goes, so every download
                // succeeds and the re-check is what finds the change.
                edit([](Json& b) {
                    // erase already returns the next position, so the iterator is moved on only
                    // when nothing was removed.
                    for (Json& r : b["records"]["tblS"])
                        for (auto& [k, v] : r.items())
                            if (v.is_array())
                                for (auto a = v.begin(); a != v.end();)
                                    a = a->is_object() && a->contains("file_token") && a->value("name", "") == "b.txt"
                                            ? v.erase(a)
                                            : a + 1;
                });
                return {};
            };
        auto shown = preview(during);
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.error(), c.message);
        // A refused preview gives back all it reserved, including what the downloads that
        // succeeded had used.
        EXPECT_EQ(store.budget().reserved(), 0u);
        EXPECT_TRUE(store.check_room());
        // Puts back the Base as it was before this case, so that the next one fails for its own
        // reason alone.
        fake.base(token, saved);
        later();
    }
}

// A submission that lists one attachment twice is refused with its line in
// the diagnostic log.
TEST_F(ReviewPreview, AnAttachmentListedTwiceIsRefusedAndLogged) {
    // Appends a copy of the first attachment to its own cell, so one file token stands there
    // twice.
    edit([](Json& b) {
        for (Json& r : b["records"]["tblS"])
            for (auto& [k, v] : r.items())
                if (v.is_array() && !v.empty() && v[0].is_object() && v[0].contains("file_token")) v.push_back(v[0]);
    });
    base::testing::LogMark mark;
    auto shown = preview();
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "审查附件存在重复记录，请核对原提交后重新预览。");
    // Only lines logged since the mark are counted, and the refusal writes exactly one.
    EXPECT_EQ(mark.lines_with("[bankruptcy] material_inbox_failed stage=review_duplicate_attachment").size(), 1u);
    EXPECT_EQ(store.budget().reserved(), 0u);
}

// A review preview is for viewing only.
TEST_F(ReviewPreview, CannotBeReceivedIntoACase) {
    auto shown = preview();
    ASSERT_TRUE(shown) << shown.error();
    // `preview_id` was filled by the preview call above through its last argument.
    auto taken = store.take(preview_id, installation);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "审查附件仅供临时预览，不能确认为案件收件。");
}

// The reviewer reads a file whatever the inbox switch says (off here), but
// only while signed in as the account the preview was taken for; an inbox
// preview's handle still needs the switch.
TEST_F(ReviewPreview, ItsFilesAreReadByItsOwnAccountWithoutTheInboxSwitch) {
    auto shown = preview();
    ASSERT_TRUE(shown) << shown.error();
    const std::string handle = (*shown)["files"][0]["previewHandle"].get<std::string>();
    auto may = require_preview_reader(database().pool(), locate, store, installation, handle);
    EXPECT_TRUE(may) << may.error();

    // A fresh id belongs to no preview, so the answer falls back to the inbox switch, which is
    // off.
    auto unknown = require_preview_reader(database().pool(), locate, store, installation, core::new_uuid_v4());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "请先在协作设置中开启材料接收。");

    fake.sign_in({{"openId", "ou_bob"}, {"userName", "李四"}});
    clock.advance(std::chrono::seconds(31));  // past the current-user cache, within the preview's life
    auto other = require_preview_reader(database().pool(), locate, store, installation, handle);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "飞书账号已变化，请重新预览审查附件。");
}

}  // namespace
}  // namespace qm::bankruptcy
