// The proof that an answer's run may show its sources: the run is the
// completed assistant turn of that session, in the current data space, in
// a conversation and workspace that are not archived; and the run's durable
// tool executions, which say what the run really read. Shared by every
// command that opens or re-checks what an answer cited.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/connection.h"

namespace qm::citation_preview {

inline constexpr std::string_view kTurnNotProvable = "引用不存在、轮次尚未完成或不属于当前会话";

// Nothing when the run is that completed turn; its refusal, or
// "读取本轮引用绑定失败:" with the database error.
std::expected<void, std::string> ensure_citation_turn_completed(db::Connection& conn, std::string_view data_space_id,
                                                                std::string_view session_id, std::string_view run_id);

// The run's durable tool-execution payloads in sequence order; a payload
// that does not parse is skipped. "读取本轮详情记录失败:" with the database
// error.
std::expected<std::vector<core::Json>, std::string> load_run_tool_execution_payloads(db::Connection& conn,
                                                                                     std::string_view run_id);

// A read-only unit of work on one connection: BEGIN on open, ROLLBACK on
// end (the reads never write), ROLLBACK again when dropped unended.
class ReadUnit {
public:
    explicit ReadUnit(db::Connection& conn) : conn_(&conn) {}
    ReadUnit(const ReadUnit&) = delete;
    ReadUnit& operator=(const ReadUnit&) = delete;
    ~ReadUnit();
    std::expected<void, std::string> open();
    std::expected<void, std::string> end();

private:
    db::Connection* conn_;
    bool open_ = false;
};

}  // namespace qm::citation_preview
