#include "law/law_source/config.h"

#include <sys/wait.h>

#include <csignal>

#include "law/law_source/law_source_test_support.h"

namespace qm::law_source {
namespace {

using testing::LawSourceTest;
namespace fs = std::filesystem;
using core::Json;

class LawSourceConfigTest : public LawSourceTest {
protected:
    fs::path file() { return law_source_file_path(v5_paths()); }
    std::string read_file() {
        std::ifstream in(file(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    Json save(const std::string& source, std::optional<std::string> url = std::nullopt) {
        Json args{{"source", source}};
        if (url) args["nasUrl"] = *url;
        return ok(call("save_v5_law_source", args));
    }
};

TEST_F(LawSourceConfigTest, BadAddressesAreRefusedByTheirRuleAndNothingIsWritten) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://nas.example.com", "http:// 只能用于本机或内网的 IP 地址"},
        {"https://user:pass@nas.example.com", "NAS 地址不能带用户名或密码（访问令牌请填在令牌栏）"},
        {"https://nas.example.com?x", "NAS 地址不能带 ? 参数或 # 片段，只写到主机（和端口、路径前缀）即可"},
        {"http://172.32.0.1:8080", "http:// 只能用于本机或内网的 IP 地址"},
        {"", "请填写 NAS 法条服务的地址"},
    };
    for (const auto& [url, message] : cases) {
        const auto before = count_lines("[law-source] save source rejected: invalid input");
        const std::string text = error_text(call("save_v5_law_source", {{"source", "nas"}, {"nasUrl", url}}));
        EXPECT_TRUE(text.starts_with(message)) << url << " → " << text;
        EXPECT_EQ(count_lines("[law-source] save source rejected: invalid input"), before + 1);
        EXPECT_FALSE(fs::exists(file()));
    }
    EXPECT_EQ(error_text(call("save_v5_law_source", {{"source", "remote"}})), "不支持的法条来源");
    // Neither text shows the address it refused.
    EXPECT_EQ(error_text(call("save_v5_law_source", {{"source", "nas"}, {"nasUrl", "https://a:secret@nas.example.com"}}))
                  .find("secret"),
              std::string::npos);
}

TEST_F(LawSourceConfigTest, TheFileKeepsTheAddressAcrossSourcesAndLocalWithoutOneDeletesIt) {
    EXPECT_EQ(ok(call("load_v5_law_source_status")),
              (Json{{"source", "local"}, {"nas_url", nullptr}, {"nas_token_saved", false}, {"problem", nullptr}}));
    Json nas = save(" nas ", "  http://192.168.1.20:8080/ ");
    EXPECT_EQ(nas["source"], "nas");
    EXPECT_EQ(nas["nas_url"], "http://192.168.1.20:8080");
    EXPECT_EQ(read_file(), "{\n  \"version\": 1,\n  \"source\": \"nas\",\n  \"nas_url\": \"http://192.168.1.20:8080\"\n}\n");

    // Off with a bad address keeps the stored one; with none, forgets it.
    EXPECT_EQ(save("off", "http://nas.example.com")["nas_url"], "http://192.168.1.20:8080");
    EXPECT_EQ(save("off", "   ")["nas_url"], nullptr);
    EXPECT_EQ(read_file(), "{\n  \"version\": 1,\n  \"source\": \"off\"\n}\n");
    EXPECT_TRUE(std::holds_alternative<OffChoice>(*read_law_source_choice(v5_paths())));

    EXPECT_EQ(save("local", "https://nas.example.com/law/")["nas_url"], "https://nas.example.com/law");
    EXPECT_TRUE(fs::exists(file()));
    save("local");
    EXPECT_FALSE(fs::exists(file()));
    save("local");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LawSourceConfigTest, AChoiceFollowsTheFileAndTheSettings) {
    EXPECT_TRUE(std::holds_alternative<NotConfiguredChoice>(*read_law_source_choice(v5_paths())));
    const std::string path = sample_copy();
    ok(call("save_v5_law_db_path", {{"path", path}}));
    auto local = read_law_source_choice(v5_paths());
    ASSERT_TRUE(std::holds_alternative<LocalChoice>(*local));
    EXPECT_EQ(std::get<LocalChoice>(*local).path, path);

    write_text(file(), R"({"source":" nas ","nas_url":"   ","extra":1})");
    auto blank = read_law_source_choice(v5_paths());
    ASSERT_TRUE(std::holds_alternative<BadAddressChoice>(*blank));
    EXPECT_EQ(std::get<BadAddressChoice>(*blank).message, "NAS 法条服务的地址没填：请在设置里填写");
    write_text(file(), R"({"source":"nas","nas_url":"http://nas.lan"})");
    EXPECT_TRUE(std::holds_alternative<BadAddressChoice>(*read_law_source_choice(v5_paths())));
}

TEST_F(LawSourceConfigTest, AFileThatCannotBeUsedReadsAsLocalAndTheStatusSaysSo) {
    const std::string malformed_line = "[law-source] source file problem: malformed; treated as local";
    const std::pair<std::string, std::string> cases[] = {
        {"{not json", "malformed"},
        {R"({"version":1})", "malformed"},
        {R"({"source":"nas","source":"off"})", "malformed"},
        {R"({"source":1})", "malformed"},
        {R"({"source":"NAS"})", "unknown_source"},
    };
    for (const auto& [text, word] : cases) {
        write_text(file(), text);
        const auto before = count_lines("[law-source] status: source file problem " + word);
        Json status = ok(call("load_v5_law_source_status"));
        EXPECT_EQ(status, (Json{{"source", "local"},
                                {"nas_url", nullptr},
                                {"nas_token_saved", false},
                                {"problem", std::string(kSourceFileProblemText)}}))
            << text;
        ok(call("load_v5_law_source_status"));
        EXPECT_EQ(count_lines("[law-source] status: source file problem " + word), before + 2) << text;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(load_law_source_file(v5_paths()), StoredChoice{}) << text;
        }
    }
    // However often the broken file is read for use, one line per run.
    EXPECT_EQ(count_lines(malformed_line), 1u);
    EXPECT_EQ(count_lines("[law-source] source file problem: unknown_source; treated as local"), 1u);
    // Saving again repairs it.
    EXPECT_EQ(save("off")["problem"], nullptr);
}

TEST_F(LawSourceConfigTest, AKilledSaveLeavesTheOldFileOrTheNewWhole) {
    save("nas", "http://10.0.0.5:8080");
    const std::string old_text = read_file();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        set_law_source_write_hook_for_tests([] { ::raise(SIGKILL); });
        (void)save_law_source("off", std::nullopt);
        ::_exit(3);  // never reached: the hook stops the process before the rename
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // "After the restart": the old file, whole, still reads.
    EXPECT_EQ(read_file(), old_text);
    EXPECT_EQ(ok(call("load_v5_law_source_status"))["nas_url"], "http://10.0.0.5:8080");
    // The next save goes through and replaces it whole.
    EXPECT_EQ(save("off")["source"], "off");
    EXPECT_EQ(read_file(), "{\n  \"version\": 1,\n  \"source\": \"off\"\n}\n");
}

}  // namespace
}  // namespace qm::law_source
