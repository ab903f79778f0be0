/*
 * Writes creditor rows to the Feishu table, as new rows in batches or as an update of one row.
 * Both paths check the table binding, turn cells into JSON keyed by field id, save that as a
 * payload file in a private folder and hand folder and file name to the road object, which does
 * the remote call. A result is reported as written only on evidence: a receipt with the right ids
 * or a reread for new rows, a reread of the row for an update. When the outcome of a create is
 * unknown, the rows are looked up again by their board ids and no further batch is sent.
 */
#include "projects/bankruptcy/creditors/backend_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "projects/bankruptcy/creditors/backend_read.h"
#include "foundation/feishu_base/feishu_links.h"
#include "foundation/feishu_base/read_folder.h"
#include "foundation/base/diagnostic_log.h"
#include "documents/sheets/cell_text.h"

namespace qm::bankruptcy::creditors {

namespace {

// Logs the reason word and returns the message as the error, so a caller passing on such an error
// must not call it again, or the failure is logged twice.
std::unexpected<std::string> fail(std::string message, std::string_view reason) {
    return std::unexpected(creditors_backend_error(std::move(message), reason));
}

bool is_people_column(std::string_view column) {
    return column == kInitialReviewerColumn || column == kReviewerColumn;
}

// Turns one cell into the JSON its field type takes, or fails before anything is sent. An empty
// cell becomes null, which is accepted for the four known types only.
std::expected<Json, std::string> shaped_value(std::string_view column, std::string_view type, const CellValue& value) {
    const auto mismatch = [] { return fail("债权字段值与字段类型不匹配。", "local_input"); };
    if (std::holds_alternative<std::monostate>(value)) {
        if (type == "number" || type == "select" || type == "text" || type == "user") return Json();
        return mismatch();
    }
    if (const auto* number = std::get_if<double>(&value)) {
        // Numbers are for amount columns only. NaN and infinity are refused because JSON has no
        // form for them.
        if (!is_amount_column(column) || !std::isfinite(*number)) return mismatch();
        if (type == "number") return Json(*number);
        if (type == "text") return Json(sheets::shortest_decimal_text(*number));
        return fail("债权金额字段类型已变化，请刷新表结构。", "schema_mapping");
    }
    if (const auto* people = std::get_if<std::vector<Member>>(&value)) {
        if (!is_people_column(column) || type != "user") return mismatch();
        // At most one person can be written. An empty list goes out as an empty array, and of a
        // member only the id is sent, not the name.
        if (people->size() > 1 || (people->size() == 1 && !is_valid_feishu_id((*people)[0].id)))
            return fail("债权人员字段格式无效。", "local_input");
        Json out = Json::array();
        if (!people->empty()) out.push_back(Json{{"id", (*people)[0].id}});
        return out;
    }
    const auto& text = std::get<std::string>(value);
    // The text must equal one of the column's options exactly and goes out as a one-element array:
    // 待初审 becomes ["待初审"]. This is stricter than reading, which keeps unknown options.
    if (const auto options = column_select_options(column)) {
        if (type != "select" || std::find(options->begin(), options->end(), text) == options->end())
            return fail("债权单选值或字段类型不匹配。", "local_input");
        return Json::array({text});
    }
    // The limit counts bytes, not characters, so Chinese text in UTF-8 reaches it at about a third
    // as many characters. Text for an amount column is refused, so an amount that was read as text
    // cannot be written back unchanged.
    if (is_amount_column(column) || is_people_column(column) || text.size() > kMaxCreditorTextBytes || type != "text")
        return mismatch();
    return Json(text);
}

// What the tool's answer to one batch proves. ids may be partly filled when good is false, so use
// them only after testing good.
struct Receipt {
    bool good = false;
    bool ignored_fields = false;
    std::vector<std::string> ids;
};

// Accepts an answer only if it lists exactly one new id for each row sent: for a batch of 3, a
// list of 2 ids, or of 3 with one repeated, is not good. earlier holds the ids confirmed by
// previous batches, which must not come back.
Receipt read_receipt(const Json& printed, std::size_t batch_rows, const std::set<std::string>& earlier) {
    Receipt r;
    if (!printed.is_object()) return r;
    // Looked at before the id list, so the flag is set even when the list is unusable; the caller
    // needs it to choose the reason word. A missing entry or an empty array means nothing was
    // ignored, and any other value counts as ignored fields.
    if (const auto ignored = printed.find("ignored_fields"); ignored != printed.end())
        r.ignored_fields = !(ignored->is_array() && ignored->empty());
    const auto list = printed.find("record_id_list");
    if (list == printed.end() || !list->is_array() || list->size() != batch_rows) return r;
    std::set<std::string> mine;
    for (const Json& id : *list) {
        if (!id.is_string()) return r;
        const std::string text = id.get<std::string>();
        if (!mine.insert(text).second || earlier.contains(text)) return r;
        r.ids.push_back(text);
    }
    r.good = !r.ignored_fields;
    return r;
}

}  // namespace

// Builds the object of one record, keyed by field id instead of column name. One bad cell fails
// the whole record, so a part of it is not sent. The board id column is accepted for new rows
// only.
std::expected<Json, std::string> shape_creditor_fields(const CreditorsTableContext& table, const CellMap& cells,
                                                       bool new_row) {
    if (cells.empty()) return fail("没有可提交的债权字段。", "local_input");
    Json out = Json::object();
    for (const auto& [name, value] : cells) {
        if (!is_creditor_column(name) || (name == kBoardIdColumn && !new_row))
            return fail("提交包含未获授权的债权字段。", "local_input");
        const auto field = table.fields.find(name);
        if (field == table.fields.end()) return fail("债权字段尚未配置，请刷新表结构。", "schema_mapping");
        auto shaped = shaped_value(name, field->second.type, value);
        if (!shaped) return std::unexpected(shaped.error());
        if (!is_valid_feishu_id(field->second.field_id))
            return fail("债权字段映射已变化，请刷新表结构。", "schema_mapping");
        // Two columns with the same field id would overwrite each other here; create and update
        // run the binding check first, which refuses such a mapping.
        out[field->second.field_id] = std::move(*shaped);
    }
    return out;
}

// Saves the payload as payload.json in the folder and returns its name relative to that folder, so
// the two must be passed on together.
std::expected<std::string, std::string> write_creditor_payload(const std::filesystem::path& folder, const Json& payload) {
    std::string text;
    try {
        // dump throws on strings that are not valid UTF-8; the catch turns that into an ordinary
        // error.
        text = payload.dump();
    } catch (...) {
        return fail("无法准备债权提交载荷。", "local_payload");
    }
    if (text.size() > kMaxCreditorPayloadBytes) return fail("债权提交内容超过单批大小限制。", "local_payload");
    const std::string path = (folder / "payload.json").string();
    // O_EXCL makes an existing file an error and O_NOFOLLOW refuses a symbolic link, so the
    // payload lands in a new file that only the owner can read. A folder can therefore take one
    // payload, and each batch needs its own.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("无法创建受保护的债权提交载荷。", "local_payload");
    std::size_t done = 0;
    bool ok = true;
    // write may take only part of the text, so the loop goes on from done. An interrupted call is
    // repeated, and a result of 0 counts as failure so that the loop cannot spin.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The file is closed on the failure path too; an error from close also fails the save, since
    // it can report a write that went wrong late.
    if (::close(fd) != 0) ok = false;
    if (!ok) return fail("无法保存受保护的债权提交载荷。", "local_payload");
    return std::string("@payload.json");
}

std::string write_failure_message(const FeishuCliError& failure) {
    std::string message;
    // Ambiguous is tested first: the request may have reached the table, so the message must not
    // claim that nothing was written, as the other two do.
    if (failure.phase == RequestPhase::Ambiguous) {
        message = "债权保存结果待核实，请刷新这一行后核对。";
    } else if (failure.principal_changed) {
        message = "飞书账号已变化，债权未写入，请重新核对后重试。";
    } else {
        message = "债权未写入：账号核对、权限或范围检查未通过，请重新核对后重试。";
    }
    return creditors_backend_error(std::move(message), remote_failure_reason(failure));
}

// Finds out which requested rows exist after an unclear create. board_ids covers the whole
// request, so a successful reread also finds the rows of earlier batches and ids_so_far is not
// needed. If the reread fails, those ids are all that is known and the outcome stays uncertain.
CreateRowsOutcome reconcile_created_rows(const CreditorWriteRoad& road, const std::set<std::string>& board_ids,
                                         std::vector<std::string> ids_so_far, std::size_t row_count,
                                         bool force_uncertain) {
    CreateRowsOutcome out;
    auto rows = road.read_rows();
    if (!rows) {
        out.ids = std::move(ids_so_far);
        out.uncertain = true;
    } else {
        std::map<std::string, std::string> by_board;  // board id → the record read last
        for (const CreditorRow& row : *rows) {
            const auto cell = row.cells.find(std::string(kBoardIdColumn));
            if (cell == row.cells.end()) continue;
            const auto* board = std::get_if<std::string>(&cell->second);
            // Several records with one board id count once, the last one read winning, so a
            // doubled row cannot raise the written count. The ids come out in board id order, not
            // in the order of the request.
            if (board != nullptr && board_ids.contains(*board)) by_board[*board] = row.id;
        }
        for (auto& [board, id] : by_board) out.ids.push_back(std::move(id));
        out.uncertain = force_uncertain;
    }
    out.written = out.ids.size();
    // With 5 rows asked for and 3 found, written is 3 and remaining 2. The comparison keeps the
    // unsigned subtraction from wrapping around.
    out.remaining = row_count > out.written ? row_count - out.written : 0;
    base::append_diagnostic_log_line("[bankruptcy-creditors] operation=reconcile written=" + std::to_string(out.written) +
                                     " remaining=" + std::to_string(out.remaining));
    return out;
}

// Shapes all rows and saves all payload files before the first send, so a local error leaves the
// table untouched. Batches then go out one by one, and the first that is not confirmed ends the
// run. An empty list sends nothing and gives 0 written.
std::expected<CreateRowsOutcome, std::string> create_creditor_rows(const CreditorWriteRoad& road,
                                                                   const CreditorsTableContext& table,
                                                                   const std::vector<CellMap>& rows) {
    if (auto bound = check_creditors_table_binding(table); !bound) return std::unexpected(bound.error());
    std::set<std::string> board_ids;
    std::vector<Json> shaped;
    for (const CellMap& row : rows) {
        const auto board = row.find(std::string(kBoardIdColumn));
        const auto* text = board == row.end() ? nullptr : std::get_if<std::string>(&board->second);
        if (text == nullptr) return fail("新增债权缺少卷宗台标识。", "local_input");
        // Board ids must be unique within the request, because a reread can match rows to it by
        // nothing else.
        if (!is_valid_feishu_id(*text) || !board_ids.insert(*text).second)
            return fail("新增债权卷宗台标识无效或重复。", "local_input");
        auto fields = shape_creditor_fields(table, row, true);
        if (!fields) return std::unexpected(fields.error());
        shaped.push_back(std::move(*fields));
    }
    struct Batch {
        ProtectedReadDir folder;
        std::string payload;
        std::size_t rows;
    };
    std::vector<Batch> batches;
    // With a batch size of 2, for example, five rows would give batches of 2, 2 and 1; min cuts
    // the last one short.
    for (std::size_t first = 0; first < shaped.size(); first += kCreditorBatchRows) {
        const std::size_t last = std::min(shaped.size(), first + kCreditorBatchRows);
        auto folder = create_protected_read_dir();
        if (!folder) return fail("无法准备债权批量写入。", "local_payload");
        Json records = Json::array();
        for (std::size_t i = first; i < last; ++i) records.push_back(shaped[i]);
        auto payload = write_creditor_payload(folder->path(), Json{{"create_records", std::move(records)}});
        if (!payload) return std::unexpected(payload.error());
        batches.push_back({std::move(*folder), std::move(*payload), last - first});
    }

    CreateRowsOutcome out;
    std::set<std::string> confirmed;
    for (const Batch& batch : batches) {
        auto sent = road.send_batch(batch.folder.path(), batch.payload);
        // The batch was definitely not written. With nothing confirmed before it, that is a plain
        // error; otherwise the caller gets the confirmed ids and the count of rows still to be
        // sent, not an error that would hide them.
        if (!sent && sent.error().phase != RequestPhase::Ambiguous) {
            if (out.ids.empty()) return std::unexpected(write_failure_message(sent.error()));
            (void)creditors_backend_error("本批债权未写入，之前已完成的记录已保留。", remote_failure_reason(sent.error()));
            out.written = out.ids.size();
            out.remaining = rows.size() - out.written;
            return out;
        }
        // The batch may or may not have been stored, so sending it again could double its rows;
        // the table is reread instead. A request of a single row stays marked uncertain whatever
        // the reread finds.
        if (!sent) {
            (void)creditors_backend_error("债权新增结果待核实，请刷新后核对。", remote_failure_reason(sent.error()));
            return reconcile_created_rows(road, board_ids, std::move(out.ids), rows.size(), rows.size() == 1);
        }
        Receipt receipt = read_receipt(*sent, batch.rows, confirmed);
        if (!receipt.good) {
            (void)creditors_backend_error("债权新增结果待核实，请刷新后核对。",
                                          receipt.ignored_fields ? "ignored_fields" : "receipt_ids");
            // Ignored fields keep the outcome uncertain even if every row is found, since the
            // reread here matches board ids and does not compare the other cells.
            return reconcile_created_rows(road, board_ids, std::move(out.ids), rows.size(),
                                          receipt.ignored_fields || rows.size() == 1);
        }
        for (std::string& id : receipt.ids) {
            // The set takes its copy before the id is moved into the result; swapping the two
            // lines would store an empty string.
            confirmed.insert(id);
            out.ids.push_back(std::move(id));
        }
    }
    out.written = out.ids.size();
    out.remaining = 0;
    return out;
}

// Updates one record and returns the row as read back from the table, not the values that were
// sent. Once the update has gone out without a failure or refusal, every later error says that the
// result needs checking, because the write may have taken effect.
std::expected<CreditorRow, std::string> update_creditor_row(const CreditorUpdateRoad& road,
                                                            const CreditorsTableContext& table,
                                                            const std::string& record_id, const CellMap& cells) {
    if (auto bound = check_creditors_table_binding(table); !bound) return std::unexpected(bound.error());
    if (!is_valid_feishu_id(record_id)) return fail("债权记录标识无效。", "local_input");
    // Passing false refuses the board id column, so an update cannot change the key by which
    // created rows are found.
    auto fields = shape_creditor_fields(table, cells, false);
    if (!fields) return std::unexpected(fields.error());
    auto folder = create_protected_read_dir();
    if (!folder) return fail("无法准备债权写入。", "local_payload");
    auto payload = write_creditor_payload(folder->path(), Json{{"update_records", Json{{record_id, std::move(*fields)}}}});
    if (!payload) return std::unexpected(payload.error());
    const CreditorUpdateRoad::Answer answer = road.send_update(folder->path(), *payload);
    if (answer.failure) return std::unexpected(write_failure_message(*answer.failure));
    if (answer.refused) return std::unexpected(*answer.refused);
    // back has two layers: an error when the read itself failed, and an empty optional when the
    // read worked but the record was not there.
    auto back = road.read_row(record_id);
    if (!back) return fail("债权保存结果待核实，暂时无法回读，请刷新后核对。", "readback_failed");
    if (answer.printed.is_object()) {
        const auto ignored = answer.printed.find("ignored_fields");
        if (ignored != answer.printed.end() && !(ignored->is_array() && ignored->empty()))
            return fail("债权保存结果待核实，飞书忽略了部分字段，请刷新后核对。", "ignored_fields");
    }
    if (!*back) return fail("债权保存结果待核实，未读回指定记录，请刷新后核对。", "readback_missing");
    return std::move(**back);
}

}  // namespace qm::bankruptcy::creditors
