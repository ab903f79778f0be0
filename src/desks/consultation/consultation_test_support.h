// The consultation tests' fixture: the gateway fixture's data space (the
// fake chat-completions server as DeepSeek), a principal of it, and small
// helpers over the test's own business database.
#pragma once

#include <gtest/gtest.h>

#include "desks/consultation/consultations.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "models/llm_gateway/gateway_test_support.h"
#include "workspace/workbench/documents.h"

namespace qm::consultation::testing {

// Fixed timestamp for rows that tests insert by hand, so that they do not depend on the clock.
inline constexpr const char* kT = "2026-01-01T00:00:00+00:00";

class ConsultationTest : public llm_gateway::testing::GatewayTest {
protected:
    // The base set-up runs first because the insert below needs its database and data space. The
    // principal must exist before create is called: create_consultation answers NotFound for a
    // principal that is not in the space.
    void SetUp() override {
        GatewayTest::SetUp();
        space = std::string(llm_gateway::testing::kDataSpace);
        principal = core::new_uuid_v4();
        exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', '" + kT + "')");
    }
    static void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }
    static db::Pool& pool() { return database().pool(); }
    // Reads the first column of the first row as text. A NULL comes back as the marker <null>, so
    // a test can tell it from an empty string.
    static std::string text(const std::string& sql) {
        auto conn = database().acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        return st && !st->column_is_null(0) ? st->column_text(0) : std::string("<null>");
    }
    // Returns -1 when the statement cannot be prepared, a number no COUNT can produce.
    static std::int64_t count(const std::string& sql) {
        auto conn = database().acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        return st ? st->column_int64(0) : -1;
    }
    // EXPECT does not stop the test, so a failed create records the failure and returns an empty
    // detail. The conditional in the message keeps error() from being called on a success.
    ConsultationDetail create(const std::string& client = "张三", std::optional<std::string> relationship = "借贷") {
        CreateConsultationInput in;
        in.client_name = client;
        in.legal_relationship = relationship;
        auto made = create_consultation(pool(), space, principal, in);
        EXPECT_TRUE(made) << (made ? "" : made.error().code_text());
        return made ? *made : ConsultationDetail{};
    }
    ConsultationTurn turn(const std::string& id, ConsultationSpeaker speaker, const std::string& statement,
                          std::optional<std::string> interrupts = std::nullopt) {
        AppendConsultationTurnInput in;
        in.consultation_id = id;
        in.speaker = speaker;
        in.statement = statement;
        // An explicit null stands for a turn that has no prompt snapshot.
        in.prompt_snapshot = nullptr;
        in.interrupts_turn_id = std::move(interrupts);
        auto t = append_consultation_turn(pool(), space, in);
        EXPECT_TRUE(t) << (t ? "" : t.error().code_text());
        return t ? *t : ConsultationTurn{};
    }

    // A document of the consultation's workspace (for ending a round by hand).
    std::string document(const std::string& workspace_id, const std::string& body = "正文") {
        // Creating the document and saving its body share one transaction, so the returned id
        // belongs to a document with a saved version.
        auto txn = db::begin_immediate_transaction(pool());
        EXPECT_TRUE(txn);
        auto doc = workbench::create_workbench_document(txn->conn(), {space, workspace_id, "纪要", principal});
        EXPECT_TRUE(doc);
        workbench::SaveWorkbenchDocumentVersionInput v;
        v.data_space_id = space;
        v.document_id = doc->id;
        // Relies on a newly created document being at revision 1.
        v.expected_revision = 1;
        v.body = body;
        v.author_principal_id = principal;
        EXPECT_TRUE(workbench::save_workbench_document_version(txn->conn(), v));
        EXPECT_TRUE(txn->commit());
        return doc->id;
    }

    // Set anew in SetUp for each test and used by the helpers below the set-up as the owning space
    // and the acting principal.
    std::string space, principal;
};

}  // namespace qm::consultation::testing
