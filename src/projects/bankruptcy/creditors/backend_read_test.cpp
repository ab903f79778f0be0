/*
 * Tests the read side without any tool: cell decoding, the reason words of remote failures, the
 * check of the table context, and CreditorRowsRead fed by hand. table(), summary() and records()
 * build matching inputs, so a test changes one thing and expects one exact error text. For the
 * page tests the order is that of a real read: page() with a summary and its record lines, again
 * while it returns an offset, then finish() once it returns none.
 */
#include "projects/bankruptcy/creditors/backend_read.h"

#include <gtest/gtest.h>

#include "foundation/base/log_test_support.h"

namespace qm::bankruptcy::creditors {
namespace {

using People = std::vector<Member>;

// Each case names a column, its field type and a raw value. The column decides as much as the type
// does: 复核人 is decoded as people even with type text, and an amount column turns the text
// ¥1,234.50 into 1234.5 but keeps text it cannot parse. An unknown select option is kept too,
// while two options at once are refused.
TEST(DecodeCreditorCell, ValueShapes) {
    const struct {
        std::string_view column, type;
        const char* json;
        std::variant<CellValue, std::string> want;  // a text: the decode reason
    } cases[] = {
        {"审核状态", "select", R"(["待初审"])", CellValue(std::string("待初审"))},
        {"审核状态", "select", R"(["不是选项"])", CellValue(std::string("不是选项"))},
        {"审核状态", "select", "[]", CellValue(std::monostate{})},
        {"审核状态", "select", R"(["待初审","退回"])", std::string("select_multiple")},
        {"审核状态", "select", "[1]", std::string("select_shape")},
        {"审核状态", "select", R"("待初审")", std::string("select_shape")},
        {"审核状态", "text", R"("待初审")", CellValue(std::string("待初审"))},
        {"申报本金", "number", "1234.5", CellValue(1234.5)},
        {"申报本金", "text", R"("¥1,234.50")", CellValue(1234.5)},
        {"申报本金", "text", R"("约一千元")", CellValue(std::string("约一千元"))},
        {"申报本金", "text", R"("")", CellValue(std::monostate{})},
        {"申报本金", "number", "true", std::string("amount_shape")},
        {"联系人", "text", R"([{"text":"张"},{"text":"三","type":"text"}])", CellValue(std::string("张三"))},
        {"联系人", "text", "[]", CellValue(std::string(""))},
        {"联系人", "text", "12", std::string("text_shape")},
        {"联系人", "text", R"([{"link":"x"}])", std::string("text_shape")},
        {"联系人", "text", "null", CellValue(std::monostate{})},
        {"初审人", "user", R"([{"id":"ou_1","display_name":"李四"}])", CellValue(People{{"ou_1", "李四"}})},
        {"初审人", "user", R"([{"id":"ou_1","name":"甲","display_name":"乙"}])", CellValue(People{{"ou_1", "甲"}})},
        {"初审人", "user", R"([{"id":"ou_1"}])", CellValue(People{{"ou_1", ""}})},
        {"初审人", "user", "[]", CellValue(People{})},
        {"初审人", "user", R"([{"name":"李四"}])", std::string("people_identity")},
        {"复核人", "text", R"([{"id":"bad id"}])", std::string("people_identity")},
        {"复核人", "user", R"("李四")", std::string("people_shape")},
    };
    for (const auto& c : cases) {
        const auto got = decode_creditor_cell(c.column, c.type, Json::parse(c.json));
        // A decoded cell can itself be text, so the expected side tells the two apart by type: a
        // bare std::string is a reason word, and a text cell is wrapped in CellValue.
        if (const auto* reason = std::get_if<std::string>(&c.want)) {
            ASSERT_TRUE(std::holds_alternative<CellDecodeFailure>(got)) << c.column << " " << c.json;
            EXPECT_EQ(std::get<CellDecodeFailure>(got).reason, *reason) << c.json;
        } else {
            ASSERT_TRUE(std::holds_alternative<CellValue>(got)) << c.column << " " << c.json;
            EXPECT_EQ(std::get<CellValue>(got), std::get<CellValue>(c.want)) << c.column << " " << c.json;
        }
    }
}

// The detail text is looked at before the phase: spawn_failed gives remote_spawn although the
// phase is Ambiguous. The phase decides when there is no detail or nothing in it is recognised.
TEST(RemoteFailureReason, DetailThenClass) {
    const auto failure = [](std::optional<std::string> detail, RequestPhase phase) {
        FeishuCliError e;
        e.detail = std::move(detail);
        e.phase = phase;
        return e;
    };
    EXPECT_EQ(remote_failure_reason(failure("spawn_failed no such file", RequestPhase::Ambiguous)), "remote_spawn");
    EXPECT_EQ(remote_failure_reason(failure("timeout_secs=30", RequestPhase::Rejected)), "remote_timeout");
    // The parts of the detail are separated here by an ideographic space (U+3000), not an ASCII
    // one, and subtype must still be found.
    EXPECT_EQ(remote_failure_reason(failure("code=1\u3000subtype=request_timeout", RequestPhase::Rejected)),
              "remote_timeout");
    EXPECT_EQ(remote_failure_reason(failure("x type=network", RequestPhase::Rejected)), "remote_network");
    // type=network counts only as a word of its own; as the tail of xtype=network it is passed
    // over, and the phase gives the reason.
    EXPECT_EQ(remote_failure_reason(failure("xtype=network", RequestPhase::Rejected)), "remote_rejected");
    EXPECT_EQ(remote_failure_reason(failure(std::nullopt, RequestPhase::NotLaunched)), "remote_not_launched");
    EXPECT_EQ(remote_failure_reason(failure(std::nullopt, RequestPhase::Ambiguous)), "remote_ambiguous");
}

// A context that passes the binding check; the tests copy it and spoil one entry. Its field ids
// fld1 to fld5 must agree with the columns in summary().
CreditorsTableContext table() {
    CreditorsTableContext t{"bas1", "tbl1", {}};
    t.fields["序号"] = {"fld1", "text"};
    t.fields["债权人名称"] = {"fld2", "text"};
    t.fields["初审人"] = {"fld3", "user"};
    t.fields["复核人"] = {"fld4", "user"};
    t.fields["申报本金"] = {"fld5", "number"};
    t.fields["备注外"] = {"bad id", "text"};  // not a known column: never looked at
    return t;
}

TEST(CheckCreditorsTableBinding, IdsAndFieldMapping) {
    EXPECT_TRUE(check_creditors_table_binding(table()));
    auto long_token = table();
    // One character past the longest identifier of 256 that is accepted.
    long_token.base_token = std::string(257, 'b');
    EXPECT_EQ(check_creditors_table_binding(long_token).error(), "债权人总表标识无效，请刷新后重试。");
    auto dotted = table();
    dotted.table_id = "tbl.1";
    EXPECT_EQ(check_creditors_table_binding(dotted).error(), "债权人总表标识无效，请刷新后重试。");
    auto bad_field = table();
    bad_field.fields["序号"].field_id = "";
    EXPECT_EQ(check_creditors_table_binding(bad_field).error(), "债权字段映射已变化，请刷新表结构。");
    // 序号 now shares fld2 with 债权人名称. Both ids are well formed, so only the uniqueness check can
    // refuse this.
    auto twice = table();
    twice.fields["序号"].field_id = "fld2";
    EXPECT_EQ(check_creditors_table_binding(twice).error(), "债权字段映射不唯一，请刷新表结构。");
}

// Summary of one page, matching table(). Leaving rev out drops query_context as well, while
// passing Json() writes a rev that is present but null; the paging cases below treat these two
// differently.
Json summary(std::uint64_t count, bool more, std::optional<Json> rev = std::nullopt,
             std::optional<std::uint64_t> next = std::nullopt) {
    Json s{{"base_token", "bas1"}, {"table_id", "tbl1"}, {"records_count", count}, {"has_more", more}};
    if (rev) {
        s["rev"] = *rev;
        s["query_context"] = Json{{"q", 1}};
    }
    if (next) s["next_offset"] = *next;
    s["columns"] = Json{{"序号", {{"field_id", "fld1"}}}, {"债权人名称", {{"field_id", "fld2"}}},
                        {"初审人", {{"field_id", "fld3"}}}, {"复核人", {{"field_id", "fld4"}}},
                        {"申报本金", {{"field_id", "fld5"}}}};
    return s;
}

// One JSON line per record, numbered from the first argument: records(2, 1) gives rec2 alone.
// Overlapping ranges therefore make duplicate ids.
std::string records(int from, int count) {
    std::string out;
    for (int i = from; i < from + count; ++i)
        out += R"({"record_id":"rec)" + std::to_string(i) + R"(","债权人名称":"债权人)" + std::to_string(i) + "\"}\n";
    return out;
}

// The file mixes three records with blank lines, one of them holding a space, a tab and a carriage
// return, and its last line has no newline. Blank lines must not count as records.
TEST(CreditorRowsRead, OnePageWithBlankLinesAndRowFlags) {
    const auto t = table();
    const std::string file =
        R"({"record_id":"rec1","序号":"1","债权人名称":"甲","初审人":[{"id":"ou_me","name":"我"}],"复核人":[{"id":"ou_x","name":"他"}]})"
        "\n \t\r\n"
        R"({"record_id":"rec2","债权人名称":12,"初审人":"坏","申报本金":"约一千元"})"
        "\n\n"
        R"({"record_id":"rec3","债权人名称":"丙","初审人":[{"id":"ou_x","name":"他"}],"复核人":[{"name":"无标识"}],"申报本金":1234.5})";
    {
        // The summary claims four records where the file has three, so the page is refused instead
        // of giving a short table.
        CreditorRowsRead read(t, "ou_me");
        EXPECT_EQ(read.page(summary(4, false), file).error(), "债权记录数量与读取摘要不一致。");
    }
    const base::testing::LogMark mark;
    CreditorRowsRead read(t, "ou_me");
    ASSERT_EQ(read.page(summary(3, false), file).value(), std::nullopt);
    const CreditorsReadOutcome outcome = read.finish();
    ASSERT_EQ(outcome.rows.size(), 3u);
    // The three are the number in 债权人名称 and the plain text in 初审人 of rec2, and the 复核人 without an
    // id in rec3. Only the first is a key cell. The amount 约一千元 is not among them, as it stays
    // readable as text.
    EXPECT_EQ(outcome.unreadable_cells, 3u);
    EXPECT_EQ(outcome.unreadable_key_cells, 1u);
    EXPECT_TRUE(outcome.rows[0].mine);
    // False means that the reviewers are known and the signed-in user is the only one. For rec2
    // the cell cannot be read, so the flag has no value instead of a guess; for rec3 ou_x is
    // someone else, so it is true.
    EXPECT_EQ(outcome.rows[0].initial_reviewer_has_other, std::optional<bool>(false));
    EXPECT_FALSE(outcome.rows[1].mine);
    EXPECT_EQ(outcome.rows[1].initial_reviewer_has_other, std::nullopt);
    EXPECT_EQ(outcome.rows[1].cells.at("申报本金"), CellValue(std::string("约一千元")));
    EXPECT_FALSE(outcome.rows[1].cells.contains("债权人名称"));
    EXPECT_EQ(outcome.rows[2].initial_reviewer_has_other, std::optional<bool>(true));
    EXPECT_EQ(outcome.rows[2].cells.at("申报本金"), CellValue(1234.5));
    std::vector<std::string> lines;
    // Cuts off whatever the log puts before the tag, so that the comparison does not depend on it.
    for (const auto& line : mark.lines_with("[bankruptcy-creditors] operation=")) lines.push_back(line.substr(line.find("[bankruptcy-creditors]")));
    // The decode reasons come in alphabetical order, one line each with its count; the unparsed
    // amount is reported after them under its own operation.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[bankruptcy-creditors] operation=decode_cells reason=people_identity count=1",
                         "[bankruptcy-creditors] operation=decode_cells reason=people_shape count=1",
                         "[bankruptcy-creditors] operation=decode_cells reason=text_shape count=1",
                         "[bankruptcy-creditors] operation=read_amounts reason=parse_failed count=1"}));
}

// Covers what may end a read early. A single page needs no rev, but as soon as more pages are
// announced one must be present and stay equal, null included. The next offset must lie beyond the
// current one, and a page that announces more must bring records. A read for one record id accepts
// neither another id nor a further page.
TEST(CreditorRowsRead, PagingAndSummaryRefusals) {
    const auto t = table();
    struct Page {
        Json summary;
        std::string records;
    };
    const Json no_columns = [] {
        Json s = summary(0, false);
        s.erase("columns");
        return s;
    }();
    const Json moved_field = [] {
        Json s = summary(0, false);
        s["columns"]["序号"]["field_id"] = "fld9";
        return s;
    }();
    const Json other_table = [] {
        Json s = summary(0, false);
        s["table_id"] = "tbl2";
        return s;
    }();
    const struct {
        std::string name;
        std::vector<Page> pages;
        std::string_view error;  // empty: a complete read
        std::optional<std::string> record_id = std::nullopt;
    } cases[] = {
        {"no rev on a last page", {{summary(2, false), records(0, 2)}}, ""},
        {"more pages without rev", {{summary(2, true, std::nullopt, 2), records(0, 2)}},
         "分页期间债权来源或读取范围已变化，请刷新后重试。"},
        {"rev changes", {{summary(2, true, 7, 2), records(0, 2)}, {summary(1, false, 8), records(2, 1)}},
         "分页期间债权来源或读取范围已变化，请刷新后重试。"},
        {"rev null on both", {{summary(2, true, Json(), 2), records(0, 2)}, {summary(1, false, Json()), records(2, 1)}}, ""},
        {"next offset does not move", {{summary(2, true, 7, 0), records(0, 2)}}, "债权分页缺少有效下一页。"},
        {"next offset missing", {{summary(2, true, 7), records(0, 2)}}, "债权分页缺少有效下一页。"},
        {"nothing but more", {{summary(0, true, 7, 5), ""}}, "债权分页没有前进，未采用不完整记录。"},
        {"a record twice", {{summary(2, true, 7, 2), records(0, 2)}, {summary(1, false, 7), records(1, 1)}},
         "债权读取返回重复或不匹配记录。"},
        {"another record than asked", {{summary(1, false), records(0, 1)}}, "债权读取返回重复或不匹配记录。", "rec9"},
        {"one record, more pages", {{summary(1, true, 7, 1), records(0, 1)}},
         "分页期间债权来源或读取范围已变化，请刷新后重试。", "rec0"},
        {"another table", {{other_table, ""}}, "债权读取来源已变化，请刷新后重试。"},
        {"no columns", {{no_columns, ""}}, "债权读取缺少列结构。"},
        {"a field moved", {{moved_field, ""}}, "债权字段映射已变化，请刷新表结构。"},
        {"a line not JSON", {{summary(1, false), "{nope\n"}}, "债权记录格式无法识别。"},
        {"a line without id", {{summary(1, false), R"({"record_id":"a b"})"}}, "债权记录缺少有效标识。"},
    };
    // Feeds pages as the real reader does, stopping at the first error or when no next offset
    // comes back. A case with an empty error text must get through without a refusal.
    for (const auto& c : cases) {
        CreditorRowsRead read(t, "ou_me", c.record_id);
        std::string error;
        for (const Page& p : c.pages) {
            auto next = read.page(p.summary, p.records);
            if (!next) {
                error = next.error();
                break;
            }
            if (!*next) break;
        }
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(CreditorRowsRead, FiftyPagesAtMostAndSixtyFourMebibytes) {
    const auto t = table();
    CreditorRowsRead read(t, "ou_me");
    // Each page brings one new record and moves the offset by one, 1 after the first page and 50
    // after the last, so the page limit is the only rule the next call can break.
    for (int page = 0; page < 50; ++page) {
        const auto next = read.page(summary(1, true, 7, static_cast<std::uint64_t>(page + 1)), records(page, 1));
        ASSERT_TRUE(next.has_value()) << page << ": " << next.error();
    }
    // The fifty-first page is refused even though its summary says that it is the last.
    EXPECT_EQ(read.page(summary(1, false, 7), records(50, 1)).error(), "债权人总表尚未完整读取，请刷新后重试。");

    CreditorRowsRead big(t, "ou_me");
    // Blank text of exactly the limit, 67,108,864 bytes; the extra space puts it one byte over. A
    // count of 0 agrees with blank text, so the size is what gets refused.
    const std::string padding(kMaxCreditorReadBytes, ' ');
    EXPECT_EQ(big.page(summary(0, false), padding + " ").error(), "债权人总表超过本次安全读取上限，未采用不完整记录。");
}

}  // namespace
}  // namespace qm::bankruptcy::creditors
