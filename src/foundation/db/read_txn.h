// A read transaction on one pooled connection: every query in it sees the
// same snapshot of the database. Dropped without commit() it is rolled back.
#pragma once

#include <optional>
#include <utility>

#include "foundation/db/connection.h"
#include "foundation/db/pool.h"

namespace qm::db {

class ReadTxn {
public:
    static DbResult<ReadTxn> begin(Pool& pool) {
        auto conn = QM_TRY(pool.acquire());
        QM_TRY(conn->exec("BEGIN"));
        return ReadTxn(std::move(conn));
    }
    ReadTxn(ReadTxn&& other) noexcept : conn_(std::move(other.conn_)) { other.conn_.reset(); }
    ReadTxn& operator=(ReadTxn&&) = delete;
    ReadTxn(const ReadTxn&) = delete;
    ReadTxn& operator=(const ReadTxn&) = delete;
    ~ReadTxn() {
        if (conn_ && conn_->get().in_transaction()) (void)conn_->get().exec("ROLLBACK");
    }
    Connection& conn() { return conn_->get(); }
    DbResult<void> commit() { return conn_->get().exec("COMMIT"); }

private:
    explicit ReadTxn(PooledConnection conn) : conn_(std::move(conn)) {}
    std::optional<PooledConnection> conn_;
};

}  // namespace qm::db
