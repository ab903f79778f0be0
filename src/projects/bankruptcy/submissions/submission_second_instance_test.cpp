/*
 * Plays one submission through two program instances that share a Feishu Base but no local
 * database. The first prepares and confirms it; the second starts with no row for the operation
 * and reconciles it by id. Rows in both databases and the fake's run counts then show where the
 * result was journaled and that no create or upload was repeated.
 */
#include <gtest/gtest.h>

#include "projects/bankruptcy/submissions/submission_confirm.h"
#include "projects/bankruptcy/submissions/submission_reconcile.h"
#include "projects/bankruptcy/submissions/submission_test_fixture.h"

namespace qm::bankruptcy {
namespace {

using namespace submission_test;

struct OtherDevice : SubmissionFixture {
    // The test's probe captures locals by reference, so it is cleared here, where it goes even
    // after a failed ASSERT has left the test early.
    void TearDown() override {
        set_submission_confirm_probe(nullptr);
        SubmissionFixture::TearDown();
    }
};

// The lawyer confirmed on one computer; the other one, which never saw the
// operation, reconciles it by its id: it journals the operation as "unknown"
// while it reads Feishu, then settles it, and nothing is sent again.
TEST_F(OtherDevice, ReconcilesAnOperationTheFirstConfirmed) {
    auto p = prepare(input({file("a.txt", "甲"), file("b.txt", "乙")}));
    ASSERT_TRUE(p) << p.error();
    auto first = confirm_submission(database(), locate, installation, p->operation_id, p->payload_digest, nullptr);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->state, "succeeded") << first->message;

    SecondInstance other;
    start_second_instance(other);
    // A failed ASSERT in start_second_instance returns from that function only; without this check
    // the test would go on with a half-built instance.
    if (HasFatalFailure()) return;
    EXPECT_EQ(other.row(p->operation_id, "state"), "<none>");
    const std::size_t creations = fake.count({"base", "+record-batch-create"});
    const std::size_t uploads = fake.count({"base", "+record-upload-attachment"});
    // Both instances run in one process and use one Base token, so cached answers from the first
    // confirmation could otherwise serve the reconciliation.
    later();
    std::string state_while_checking;
    set_submission_confirm_probe([&](std::string_view stage, std::size_t) {
        // The row has to be read from inside the probe: once the call returns it already says
        // "succeeded" and the middle state is gone.
        if (stage == "verified") state_while_checking = other.row(p->operation_id, "state");
    });
    auto r = reconcile_submission(*other.database, locate, other.installation, other.session_id, p->operation_id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(state_while_checking, "unknown");
    EXPECT_EQ(r->state, "succeeded") << r->message;
    EXPECT_EQ(r->remote_record_id, first->remote_record_id);
    EXPECT_EQ(r->verified_files, 2u);
    EXPECT_EQ(other.row(p->operation_id, "state"), "succeeded");
    EXPECT_EQ(other.row(p->operation_id, "payload_digest"), p->payload_digest);
    EXPECT_EQ(other.row(p->operation_id, "remote_record_id"), *first->remote_record_id);
    EXPECT_EQ(other.row(p->operation_id, "native_session_id"), other.session_id);
    // The first computer's row is its own and untouched.
    EXPECT_EQ(row(p->operation_id, "state"), "succeeded");
    EXPECT_EQ(number("SELECT COUNT(*) FROM bankruptcy_submission_operations WHERE installation_id=" +
                     q(other.installation)),
              0);
    EXPECT_EQ(submissions().size(), 1u);
    EXPECT_EQ(fake.count({"base", "+record-batch-create"}), creations);
    EXPECT_EQ(fake.count({"base", "+record-upload-attachment"}), uploads);
}

}  // namespace
}  // namespace qm::bankruptcy
