// Case files, their domain revision counter and the journal of governed case
// writes. Every operation runs on a connection that already holds the
// caller's write transaction; none of them commits or rolls back.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/db/connection.h"

namespace qm::case_domain {

enum class CaseClassification { civil_commercial, criminal, administrative, enforcement };

std::string_view case_classification_text(CaseClassification c);
// The scenario a litigation case of this classification works in.
std::string_view case_classification_scenario(CaseClassification c);
// "unknown case classification: <text>" for any other text.
std::expected<CaseClassification, std::string> parse_case_classification(std::string_view text);

struct CaseDomainError {
    enum class Kind { NotFound, RevisionConflict, ForeignStableRow, Invalid, Corrupt, Busy, Database };
    Kind kind = Kind::Database;
    int64_t expected = 0;  // RevisionConflict
    int64_t actual = 0;    // RevisionConflict
    std::string message;   // Invalid, Corrupt; the database error's text for Database
    std::optional<db::DbError> db_error;  // Database

    std::string text() const;

    static CaseDomainError make(Kind k, std::string m = {}) {
        CaseDomainError e;
        e.kind = k;
        e.message = std::move(m);
        return e;
    }
    static CaseDomainError not_found() { return make(Kind::NotFound); }
    static CaseDomainError conflict(int64_t expected, int64_t actual) {
        auto e = make(Kind::RevisionConflict);
        e.expected = expected;
        e.actual = actual;
        return e;
    }
    static CaseDomainError invalid(std::string m) { return make(Kind::Invalid, std::move(m)); }
    static CaseDomainError corrupt(std::string m) { return make(Kind::Corrupt, std::move(m)); }
    static CaseDomainError busy() { return make(Kind::Busy); }
    static CaseDomainError database(db::DbError e) {
        auto out = make(Kind::Database, e.text());
        out.db_error = std::move(e);
        return out;
    }
};

template <typename T>
using CaseDomainResult = std::expected<T, CaseDomainError>;

using Timestamp = std::chrono::system_clock::time_point;

struct CaseFile {
    std::string id;
    std::string data_space_id;
    std::string title;
    CaseClassification primary_classification = CaseClassification::civil_commercial;
    std::optional<Timestamp> archived_at;
    int64_t revision = 0;
    Timestamp created_at;
    Timestamp updated_at;
};

CaseDomainResult<CaseFile> create_case_file(db::Connection& conn, std::string_view case_id,
                                            std::string_view data_space_id, std::string_view principal_id,
                                            std::string_view title, CaseClassification classification);

CaseDomainResult<CaseFile> load_case_file(db::Connection& conn, std::string_view data_space_id,
                                          std::string_view case_id);

// The waits of the revision advance; the defaults are the production values.
struct AdvanceLimits {
    std::chrono::milliseconds deadline{250};
    std::chrono::milliseconds max_backoff{5};
    int max_retries = 3;
};

// What a journalled operation records beyond its kind: its payload, the
// kind of its audit event (empty: the operation kind) and the event's detail.
struct DomainOperationRecord {
    std::string_view payload_json = "{}";
    std::string_view event_kind;
    std::string_view detail_json = "{}";
};

// Moves the case from `expected_revision` to the next revision and journals
// the operation; returns (result revision, operation id).
CaseDomainResult<std::pair<int64_t, std::string>> advance_case_domain_revision(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_id, std::string_view principal_id,
    std::string_view operation_kind, std::string_view timestamp, int64_t expected_revision,
    const AdvanceLimits& limits = {}, const DomainOperationRecord& record = {});

// Journals one operation (payload '{}') and its audit event; returns the
// operation id.
CaseDomainResult<std::string> record_domain_operation(db::Connection& conn, std::string_view data_space_id,
                                                      std::string_view case_id, std::string_view principal_id,
                                                      std::string_view operation_kind, std::string_view timestamp,
                                                      int64_t base_revision, int64_t result_revision,
                                                      const DomainOperationRecord& record = {});

enum class BusyClass { Retryable, NotRetryable, NotBusy };
BusyClass classify_busy_error(const db::DbError& error);

}  // namespace qm::case_domain
