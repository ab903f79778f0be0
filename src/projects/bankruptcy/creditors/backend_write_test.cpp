/*
 * Checks how creditor cells are shaped for Feishu, how new rows are split into batches and sent,
 * and how an unclear outcome is settled by reading the table, all without a network. Lambdas take
 * Feishu's place: the scripted ones parse the payload.json left in the folder, give a prepared
 * answer and serve rows for the read-back. Row i of a request, board id 1000 + i and record id rec
 * i belong together throughout, and the expected counts rest on that numbering. Error texts are
 * compared whole, so new wording in the code needs the same change here.
 */
#include "projects/bankruptcy/creditors/backend_write.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/base/log_test_support.h"
#include "foundation/core/fs.h"

namespace qm::bankruptcy::creditors {
namespace {

using People = std::vector<Member>;

// Builds a full table context with ids fld1, fld2 and so on in creditor_columns order, each type
// taken from the column's own definition. Only amount columns take amount_type, so a case can give
// the table a type other than the defined one.
CreditorsTableContext table(std::string_view amount_type = "number") {
    CreditorsTableContext t{"bas1", "tbl1", {}};
    int n = 0;
    for (const std::string_view column : creditor_columns()) {
        std::string type = creditor_field_definition(column)["type"].get<std::string>();
        if (is_amount_column(column)) type = amount_type;
        t.fields[std::string(column)] = {"fld" + std::to_string(++n), type};
    }
    return t;
}

// The numbering depends on column order alone, so this id also holds for a table built with
// another amount_type.
std::string field_id(std::string_view column) { return table().fields.at(std::string(column)).field_id; }

// Each case submits one cell as an update (new_row false) and expects either a single field id
// with its Feishu value or the exact refusal. A sent value of Json() is a null that must be sent,
// for an emptied cell; it is not the same as nullopt, which stands for a refusal.
TEST(ShapeCreditorFields, ValuesByFieldType) {
    const struct {
        std::string column;
        CellValue value;
        std::string_view amount_type;
        std::optional<Json> sent;  // none: refused with `error`
        std::string_view error = {};
    } cases[] = {
        {"申报本金", 1234.5, "number", Json(1234.5)},
        {"申报本金", 1234.5, "text", Json("1234.5")},
        {"申报本金", 100.0, "text", Json("100")},
        {"申报本金", 1.0, "currency", std::nullopt, "债权金额字段类型已变化，请刷新表结构。"},
        {"申报本金", std::string("1"), "number", std::nullopt, "债权字段值与字段类型不匹配。"},
        {"申报本金", std::monostate{}, "number", Json()},
        {"初审人", People{{"ou_1", "甲"}}, "number", Json::array({Json{{"id", "ou_1"}}})},
        {"初审人", People{}, "number", Json::array()},
        {"初审人", People{{"ou_1", "甲"}, {"ou_2", "乙"}}, "number", std::nullopt, "债权人员字段格式无效。"},
        {"初审人", People{{"ou 1", "甲"}}, "number", std::nullopt, "债权人员字段格式无效。"},
        {"复核人", std::string("甲"), "number", std::nullopt, "债权字段值与字段类型不匹配。"},
        {"审核状态", std::string("待复核"), "number", Json::array({"待复核"})},
        {"审核状态", std::string("完成"), "number", std::nullopt, "债权单选值或字段类型不匹配。"},
        {"序号", 3.0, "number", std::nullopt, "债权字段值与字段类型不匹配。"},
        {"序号", std::string(kMaxCreditorTextBytes, 'x'), "number", Json(std::string(kMaxCreditorTextBytes, 'x'))},
        {"序号", std::string(kMaxCreditorTextBytes + 1, 'x'), "number", std::nullopt, "债权字段值与字段类型不匹配。"},
        {"不是列", std::string("x"), "number", std::nullopt, "提交包含未获授权的债权字段。"},
    };
    // By the cases above, 1234.5 stays a number in a number column but becomes "1234.5" in a text
    // column, where 100.0 becomes "100" without decimals. A single choice goes out as a list of
    // one item. Text of 100,000 bytes passes and 100,001 is refused.
    for (const auto& c : cases) {
        const auto got = shape_creditor_fields(table(c.amount_type), {{c.column, c.value}}, false);
        if (!c.sent) {
            // This must be an ASSERT: error() on a result that holds a value is undefined, so the
            // test has to stop first.
            ASSERT_FALSE(got.has_value()) << c.column;
            EXPECT_EQ(got.error(), c.error) << c.column;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.column << ": " << got.error();
        EXPECT_EQ(*got, (Json{{field_id(c.column), *c.sent}})) << c.column;
    }
    EXPECT_EQ(shape_creditor_fields(table(), {}, false).error(), "没有可提交的债权字段。");
    // The same board id cell is refused for an update and accepted for a new row, so new_row alone
    // decides.
    EXPECT_EQ(shape_creditor_fields(table(), {{"卷宗台 ID", std::string("b1")}}, false).error(),
              "提交包含未获授权的债权字段。");
    EXPECT_TRUE(shape_creditor_fields(table(), {{"卷宗台 ID", std::string("b1")}}, true).has_value());
    // A known column that the table context does not map gets its own text, different from the one
    // for an unknown column.
    auto unmapped = table();
    unmapped.fields.erase("联系人");
    EXPECT_EQ(shape_creditor_fields(unmapped, {{"联系人", std::string("x")}}, false).error(),
              "债权字段尚未配置，请刷新表结构。");
}

// Row i gets the board id "board-" plus 1000 + i, the same rule table_holding follows. Change both
// together, or the read-back no longer recognises the rows.
std::vector<CellMap> new_rows(std::size_t n) {
    std::vector<CellMap> out;
    for (std::size_t i = 0; i < n; ++i) {
        CellMap row{{"债权人名称", std::string("债权人") + std::to_string(i)},
                    {"卷宗台 ID", "board-" + std::to_string(1000 + i)}};
        out.push_back(std::move(row));
    }
    return out;
}

FeishuCliError gateway_failure(RequestPhase phase, std::string message = "x") {
    FeishuCliError e;
    e.phase = phase;
    e.message = std::move(message);
    return e;
}

// A scripted Feishu: each batch answers in turn; the table read returns
// the rows the landed batches wrote.
struct FakeFeishu {
    std::vector<std::function<std::expected<Json, FeishuCliError>(std::size_t rows)>> answers;
    bool read_fails = false;
    std::vector<std::size_t> batch_rows;
    // Set by the test and not filled by the answers: a batch that landed shows up in the read only
    // if it is put here.
    std::vector<CreditorRow> table_rows;

    // Both lambdas keep a pointer to this fake, so it must outlive the road.
    CreditorWriteRoad road() {
        return {[this](const std::filesystem::path& folder, const std::string& payload) -> std::expected<Json, FeishuCliError> {
                    EXPECT_EQ(payload, "@payload.json");
                    // The argument carries only the file's name behind an "@", so the rows have to
                    // be read from the folder.
                    const Json sent = Json::parse(*core::read_file(folder / "payload.json"));
                    const auto rows = sent["create_records"].size();
                    batch_rows.push_back(rows);
                    // batch_rows has just grown by one, so size() - 1 is the index of this batch.
                    // at() throws when more batches are sent than were scripted, which makes an
                    // unwanted repeat fail the test.
                    return answers.at(batch_rows.size() - 1)(rows);
                },
                [this]() -> std::expected<std::vector<CreditorRow>, std::string> {
                    if (read_fails) return std::unexpected(std::string("读不到"));
                    return table_rows;
                }};
    }
};

// A full receipt with one id for each row sent: lands(200) called with 50 rows gives rec200 to
// rec249.
std::function<std::expected<Json, FeishuCliError>(std::size_t)> lands(int first_id) {
    return [first_id](std::size_t rows) -> std::expected<Json, FeishuCliError> {
        Json ids = Json::array();
        for (std::size_t i = 0; i < rows; ++i) ids.push_back("rec" + std::to_string(first_id + static_cast<int>(i)));
        return Json{{"record_id_list", ids}};
    };
}

// Holds the first n rows of new_rows plus one with a foreign board id, which the read-back must
// not count: table_holding(400) returns 401 rows, of which 400 are ours.
std::vector<CreditorRow> table_holding(std::size_t n) {
    std::vector<CreditorRow> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back({"rec" + std::to_string(i), {{"卷宗台 ID", "board-" + std::to_string(1000 + i)}}, false, false});
    out.push_back({"recOther", {{"卷宗台 ID", std::string("board-of-someone-else")}}, false, false});
    return out;
}

// 450 rows go out as 200, 200 and 50, and the ids must come back in sending order, from rec0 to
// rec449.
TEST(CreateCreditorRows, BatchesOfTwoHundred) {
    FakeFeishu feishu;
    feishu.answers = {lands(0), lands(200), lands(400)};
    const auto out = create_creditor_rows(feishu.road(), table(), new_rows(450));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(feishu.batch_rows, (std::vector<std::size_t>{200, 200, 50}));
    EXPECT_EQ(out->written, 450u);
    EXPECT_EQ(out->remaining, 0u);
    EXPECT_FALSE(out->uncertain);
    EXPECT_EQ(out->ids.front(), "rec0");
    EXPECT_EQ(out->ids.back(), "rec449");

    // No rows at all is a success with zero counts, and nothing is sent.
    FakeFeishu empty;
    const auto none = create_creditor_rows(empty.road(), table(), {});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->written + none->remaining, 0u);
    EXPECT_TRUE(empty.batch_rows.empty());
}

TEST(CreateCreditorRows, NothingIsSentWhenAnyBatchCannotBePrepared) {
    FakeFeishu feishu;
    feishu.answers = {lands(0), lands(200), lands(400)};
    // Only the last batch is too large: nothing is sent all the same.
    auto rows = new_rows(450);
    // 50 rows of 25,000 bytes make 1,250,000, over the 1,048,576 allowed for one payload, while
    // each text stays below the 100,000 bytes of a single cell. So it is the batch size that
    // causes the refusal.
    for (std::size_t i = 400; i < 450; ++i) rows[i]["债权审核备注"] = std::string(25'000, 'x');
    EXPECT_EQ(create_creditor_rows(feishu.road(), table(), rows).error(), "债权提交内容超过单批大小限制。");
    EXPECT_TRUE(feishu.batch_rows.empty());
    // Board ids are how rows are recognised after an unclear answer, so a repeated one and a
    // missing one are both refused before any send, each with its own text.
    auto twice = new_rows(2);
    twice[1]["卷宗台 ID"] = twice[0]["卷宗台 ID"];
    EXPECT_EQ(create_creditor_rows(feishu.road(), table(), twice).error(), "新增债权卷宗台标识无效或重复。");
    auto without = new_rows(1);
    without[0].erase("卷宗台 ID");
    EXPECT_EQ(create_creditor_rows(feishu.road(), table(), without).error(), "新增债权缺少卷宗台标识。");
    EXPECT_TRUE(feishu.batch_rows.empty());
}

// An error is expected only where the first batch is rejected, since an error text promises that
// nothing was written. Once a batch has landed, a later failure must come back as counts, with
// written + remaining equal to the rows asked for.
TEST(CreateCreditorRows, GatewayOutcomes) {
    const auto rejected = [](std::string message = "x", bool principal_changed = false) {
        return [message, principal_changed](std::size_t) -> std::expected<Json, FeishuCliError> {
            FeishuCliError e = gateway_failure(RequestPhase::Rejected, message);
            e.principal_changed = principal_changed;
            return std::unexpected(std::move(e));
        };
    };
    // The batch may or may not have landed, so only a read of the table can settle the count.
    const auto timed_out = [](std::size_t) -> std::expected<Json, FeishuCliError> {
        return std::unexpected(gateway_failure(RequestPhase::Ambiguous));
    };
    // The loop starts at 1, so 200 rows get 199 ids and the receipt does not account for every
    // row.
    const auto short_receipt = [](std::size_t rows) -> std::expected<Json, FeishuCliError> {
        Json ids = Json::array();
        for (std::size_t i = 1; i < rows; ++i) ids.push_back("recS" + std::to_string(i));
        return Json{{"record_id_list", ids}};
    };
    const auto ignoring = [](std::size_t rows) -> std::expected<Json, FeishuCliError> {
        // The receipt is complete, but it also names a field that was skipped: the rows exist
        // without all of their values.
        auto landed = lands(200)(rows);
        (*landed)["ignored_fields"] = Json::array({"fld9"});
        return landed;
    };
    struct Case {
        std::string name;
        std::size_t rows;
        std::vector<std::function<std::expected<Json, FeishuCliError>(std::size_t)>> answers;
        // How many of the new rows the fake table shows when it is read back.
        std::size_t table_holds = 0;
        bool read_fails = false;
        std::string_view error = {};
        std::size_t written = 0, remaining = 0;
        bool uncertain = false;
        std::string_view reason = {};
    };
    const Case cases[] = {
        {"second batch rejected", 450, {lands(0), rejected()}, 0, false, {}, 200, 250, false, "remote_rejected"},
        {"first batch rejected", 450, {rejected()}, 0, false,
         "债权未写入：账号核对、权限或范围检查未通过，请重新核对后重试。"},
        {"first batch, account changed", 450, {rejected("飞书账号已变化，已停止写入。", true)}, 0, false,
         "飞书账号已变化，债权未写入，请重新核对后重试。"},
        {"first batch, user changed", 450, {rejected("飞书用户已变化，请用原确认用户重新连接并核对结果。", true)}, 0,
         false, "飞书账号已变化，债权未写入，请重新核对后重试。"},
        // The flag decides, not the words.
        {"first batch, changed in other words", 450, {rejected("x", true)}, 0, false,
         "飞书账号已变化，债权未写入，请重新核对后重试。"},
        {"first batch, the words without the flag", 450, {rejected("飞书账号已变化，已停止写入。")}, 0, false,
         "债权未写入：账号核对、权限或范围检查未通过，请重新核对后重试。"},
        {"second batch timed out but landed", 450, {lands(0), timed_out}, 400, false, {}, 400, 50, false,
         "remote_ambiguous"},
        {"second batch timed out, read fails", 450, {lands(0), timed_out}, 0, true, {}, 200, 250, true},
        {"one row timed out, found", 1, {timed_out}, 1, false, {}, 1, 0, true},
        {"a short receipt", 450, {lands(0), short_receipt}, 300, false, {}, 300, 150, false, "receipt_ids"},
        {"a repeated id", 450, {lands(0), lands(199)}, 400, false, {}, 400, 50, false, "receipt_ids"},
        {"ignored fields", 450, {lands(0), ignoring}, 400, false, {}, 400, 50, true, "ignored_fields"},
    };
    // In "a repeated id", lands(199) gives rec199 to rec398, and rec199 was already in the first
    // receipt, so the table is read and shows 400. The last 50 rows then stay unsent: after any
    // doubt the remaining batches are held back, even when the doubtful one proves to have landed.
    // A single row that timed out stays uncertain even though it is found.
    for (const Case& c : cases) {
        FakeFeishu feishu;
        feishu.answers = c.answers;
        feishu.read_fails = c.read_fails;
        feishu.table_rows = table_holding(c.table_holds);
        const base::testing::LogMark mark;
        const auto out = create_creditor_rows(feishu.road(), table(), new_rows(c.rows));
        if (!c.error.empty()) {
            ASSERT_FALSE(out.has_value()) << c.name;
            EXPECT_EQ(out.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error();
        EXPECT_EQ(out->written, c.written) << c.name;
        EXPECT_EQ(out->ids.size(), c.written) << c.name;
        EXPECT_EQ(out->remaining, c.remaining) << c.name;
        EXPECT_EQ(out->uncertain, c.uncertain) << c.name;
        // Exactly one line must carry the reason, so a failure logged twice fails too. Cases
        // without a reason make no claim about the log.
        if (!c.reason.empty())
            EXPECT_EQ(mark.lines_with(std::string("status=failed reason=") + std::string(c.reason)).size(), 1u) << c.name;
    }
}

}  // namespace
}  // namespace qm::bankruptcy::creditors

namespace qm::bankruptcy::creditors {
namespace {

// The result must be the row read back and not an echo of the write: stored does not hold 初审人, the
// only column sent.
TEST(UpdateCreditorRow, WriteThenReadBack) {
    using Answer = CreditorUpdateRoad::Answer;
    const CreditorRow stored{"rec1", {{"债权人名称", std::string("甲")}, {"审核状态", std::string("已复核")}}, false, false};
    struct Case {
        std::string name;
        Answer answer;
        std::expected<std::optional<CreditorRow>, std::string> back;
        std::string_view error;  // empty: the row read back
    };
    FeishuCliError ambiguous;
    ambiguous.phase = RequestPhase::Ambiguous;
    const Case cases[] = {
        {"read back", Answer{std::nullopt, std::nullopt, Json{{"record_id_list", {"rec1"}}}}, stored, ""},
        {"read-back fails, fields ignored too",
         Answer{std::nullopt, std::nullopt, Json{{"ignored_fields", {"fld2"}}}}, std::unexpected(std::string("x")),
         "债权保存结果待核实，暂时无法回读，请刷新后核对。"},
        {"fields ignored", Answer{std::nullopt, std::nullopt, Json{{"ignored_fields", {"fld2"}}}}, stored,
         "债权保存结果待核实，飞书忽略了部分字段，请刷新后核对。"},
        {"record gone", Answer{std::nullopt, std::nullopt, Json::object()}, std::optional<CreditorRow>(), 
         "债权保存结果待核实，未读回指定记录，请刷新后核对。"},
        {"ambiguous", Answer{ambiguous, std::nullopt, Json()}, stored, "债权保存结果待核实，请刷新这一行后核对。"},
        {"refused output", Answer{std::nullopt, std::string("飞书 CLI 输出无法识别。"), Json()}, stored,
         "飞书 CLI 输出无法识别。"},
    };
    // The cases also fix which problem is reported: a failed read-back comes ahead of ignored
    // fields, an ambiguous write is an error even when the row can be read, and the gateway's
    // refusal text is passed on unchanged.
    for (const Case& c : cases) {
        Json sent;
        const CreditorUpdateRoad road{[&](const std::filesystem::path& folder, const std::string&) {
                                          // Parsed inside the call, the only place where the test
                                          // learns the folder.
                                          sent = Json::parse(*core::read_file(folder / "payload.json"));
                                          return c.answer;
                                      },
                                      [&](const std::string& id) {
                                          EXPECT_EQ(id, "rec1");
                                          return c.back;
                                      }};
        const auto got = update_creditor_row(road, table(), "rec1", {{"初审人", People{{"ou_1", "甲"}}}});
        // The update is keyed by record id and then by field id, and a person is sent as the id
        // alone, without the name.
        EXPECT_EQ(sent, (Json{{"update_records", {{"rec1", {{field_id("初审人"), Json::array({Json{{"id", "ou_1"}}})}}}}}}))
            << c.name;
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
            EXPECT_EQ(got->cells, stored.cells);
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
    }
    const CreditorUpdateRoad unused{[](const std::filesystem::path&, const std::string&) { return Answer{}; },
                                    [](const std::string&) { return std::expected<std::optional<CreditorRow>, std::string>(); }};
    // An id with a space in it is refused, and so is a change to the board id: it is given when
    // the row is made, and an update may not touch it.
    EXPECT_EQ(update_creditor_row(unused, table(), "rec 1", {{"类别", std::string("x")}}).error(), "债权记录标识无效。");
    EXPECT_EQ(update_creditor_row(unused, table(), "rec1", {{"卷宗台 ID", std::string("x")}}).error(),
              "提交包含未获授权的债权字段。");
}

}  // namespace
}  // namespace qm::bankruptcy::creditors
