#include "shell/shell_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/diagnostic_log.h"

namespace qm::shell {
namespace {

class ShellCommandsTest : public ::testing::Test {
protected:
    ShellCommandsTest() { register_shell_commands(table_); }

    CommandAnswer call(std::string name, CommandPayload payload = {}) {
        return call_command(table_, state_, CommandRequest{std::move(name), std::move(payload), {}});
    }
    static std::size_t log_lines_containing(std::string_view text) {
        const auto lines = base::recent_log_lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }

    SyncCommandQueue queue_{"qm-test-ipc"};
    CommandTable table_{&queue_};
    ManagedState state_;
};

TEST_F(ShellCommandsTest, ReportUiStageLogsTheStageOrRefusesWithoutIt) {
    // The log is process-wide: count what these calls add.
    const std::size_t stages_before = log_lines_containing("ui_stage=");
    const std::size_t mounted_before = log_lines_containing("[startup] ui_stage=shell-mounted elapsed_ms=");
    const CommandAnswer missing = call("report_ui_stage", CommandPayload::json(Json::object()));
    ASSERT_NE(missing.error(), nullptr);
    EXPECT_EQ(missing.error()->text(),
              "invalid args `stage` for command `report_ui_stage`: command report_ui_stage missing required key "
              "stage");
    EXPECT_EQ(log_lines_containing("ui_stage="), stages_before) << "a refused call writes no line";

    const CommandAnswer ok = call("report_ui_stage", CommandPayload::json(Json{{"stage", "shell-mounted"}}));
    EXPECT_EQ(ok.body(), "null");
    EXPECT_EQ(log_lines_containing("[startup] ui_stage=shell-mounted elapsed_ms="), mounted_before + 1);
}

TEST_F(ShellCommandsTest, ReportUiFirstPaintIgnoresItsPayload) {
    const std::size_t before = log_lines_containing("[startup] ui_first_paint elapsed_ms=");
    for (auto payload : {CommandPayload::bytes("\x01\x02"), CommandPayload::json(Json::array({1})),
                         CommandPayload::json(Json{{"stage", 1}})}) {
        EXPECT_EQ(call("report_ui_first_paint", payload).body(), "null");
    }
    EXPECT_EQ(log_lines_containing("[startup] ui_first_paint elapsed_ms="), before + 3);
}

TEST_F(ShellCommandsTest, GetAppVariantInfoDescribesTheBuiltVariant) {
    EXPECT_EQ(call("get_app_variant_info").body(),
              R"({"variant":"stable","productName":"vuzIdo","webviewNamespace":"quillmark.v5"})");
}

class DroppedFileTest : public ShellCommandsTest {
protected:
    DroppedFileTest() : dir_(std::filesystem::path(std::getenv("HOME")) / "dropped") {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    std::string write(const std::string& name, const std::string& bytes) {
        const auto p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    CommandAnswer read(const std::string& path) {
        return call("word_batch_read_dropped_file", CommandPayload::json(Json{{"path", path}}));
    }
    std::filesystem::path dir_;
};

TEST_F(DroppedFileTest, AcceptedFilesAnswerTheirBytesUnchanged) {
    const std::string bytes("PK\x03\x04\x00\xff", 6);
    const CommandAnswer answer = read(write("起诉状.DOCX", bytes));
    EXPECT_EQ(answer.kind(), CommandAnswer::Kind::Bytes);
    EXPECT_EQ(answer.body(), bytes);
}

TEST_F(DroppedFileTest, RefusalsNameTheFile) {
    const std::string notes = write("notes.txt", "x");
    std::filesystem::create_directories(dir_ / "卷宗.pdf");
    const std::string missing = (dir_ / "missing.pdf").string();
    struct Case {
        std::string path;
        std::string text;
    };
    const std::vector<Case> cases = {
        {notes, "不支持拖入「notes.txt」：只接受 .docx / .xlsx / .xls / .csv / .pdf / 图片"},
        {"relative/a.pdf", "不支持拖入「a.pdf」：只接受 .docx / .xlsx / .xls / .csv / .pdf / 图片"},
        {(dir_ / ".pdf").string(), "不支持拖入「.pdf」：只接受 .docx / .xlsx / .xls / .csv / .pdf / 图片"},
        {(dir_ / "卷宗.pdf").string(), "「卷宗.pdf」不是文件"},
        {missing, "无法读取拖入文件：missing.pdf（NotFound os 2）"},
    };
    for (const auto& c : cases) {
        const CommandAnswer answer = read(c.path);
        ASSERT_NE(answer.error(), nullptr) << c.path;
        EXPECT_EQ(answer.error()->text(), c.text);
    }
    EXPECT_EQ(call("word_batch_read_dropped_file", CommandPayload::json(Json::object())).error()->text(),
              "invalid args `path` for command `word_batch_read_dropped_file`: command word_batch_read_dropped_file "
              "missing required key path");
}

TEST_F(DroppedFileTest, TwentyMebibytesIsTheLimit) {
    const auto at_limit = dir_ / "limit.pdf";
    const auto over = dir_ / "over.pdf";
    std::ofstream(at_limit).close();
    std::ofstream(over).close();
    std::filesystem::resize_file(at_limit, 20'971'520);
    std::filesystem::resize_file(over, 20'971'521);
    const CommandAnswer ok = read(at_limit.string());
    ASSERT_EQ(ok.kind(), CommandAnswer::Kind::Bytes);
    EXPECT_EQ(ok.raw_bytes()->size(), 20'971'520u);
    EXPECT_EQ(read(over.string()).error()->text(), "「over.pdf」超过 20MB 上限");
}

}  // namespace
}  // namespace qm::shell
