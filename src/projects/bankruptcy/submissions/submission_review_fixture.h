// A verified submission of alice's task on the fake Feishu tool, with
// alice as the project's owner, for the review tests (test code only).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "projects/bankruptcy/submissions/submission_confirm.h"
#include "projects/bankruptcy/submissions/submission_review.h"
#include "projects/bankruptcy/submissions/submission_test_fixture.h"

namespace qm::bankruptcy::submission_test {

// `times` counts pieces, not bytes: 2,001 times "意" is 2,001 characters but 6,003 bytes of UTF-8.
inline std::string repeated(const char* piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// A verified submission of alice's task; alice leads the project.
struct ReviewFixture : SubmissionFixture {
    std::string record_id;
    std::vector<std::string> steps;

    // A fatal assertion in the base SetUp returns only from that function, so HasFatalFailure
    // keeps this one from building on a half-made fixture.
    void SetUp() override {
        SubmissionFixture::SetUp();
        if (HasFatalFailure()) return;
        // Appended behind the fields already there; the "no owner field" case erases index 1 of
        // this table, so the position matters.
        feishu["fields"]["tblP"].push_back({{"field_id", "fP2"}, {"name", "项目负责人"}, {"type", "user"}});
        feishu["records"]["tblP"][0]["项目负责人"] = Json::array({{{"id", "ou_alice"}}});
        save();
        later();
        auto p = prepare(input({file("a.txt", "甲")}));
        ASSERT_TRUE(p) << p.error();
        auto r = confirm_submission(database(), locate, installation, p->operation_id, p->payload_digest, nullptr);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->state, "succeeded") << r->message;
        // Read only after the confirm has reported succeeded; review_input names this record.
        record_id = *r->remote_record_id;
    }
    ReviewSubmissionInput review_input(std::string result, std::string comment) const {
        return ReviewSubmissionInput{token, "recP1", case_domain::Origin::Feishu, record_id, std::move(result), std::move(comment), alice};
    }
    // Clears the steps first, so they hold the progress of the last call alone, each as "name
    // done/total", such as "写入记录 0/1".
    std::expected<ReviewSubmissionResult, std::string> review(const ReviewSubmissionInput& in) {
        steps.clear();
        return review_submission(database().pool(), locate, installation, in,
                                 [this](std::string_view step, unsigned done, unsigned total) {
                                     steps.push_back(std::string(step) + " " + std::to_string(done) + "/" +
                                                     std::to_string(total));
                                 });
    }
    // Starts from what the fake tool holds now, not from `feishu`, so reviews already written stay
    // in place.
    void edit(const std::function<void(Json&)>& change) {
        Json base = stored_base();
        change(base);
        fake.base(token, base);
        later();
    }
    // Counts from the start of the test, SetUp included, so callers compare it with an earlier
    // count.
    std::size_t writes() const { return fake.count({"base", "+record-batch-update"}); }
};

}  // namespace qm::bankruptcy::submission_test
