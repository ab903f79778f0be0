// The Feishu command-line tool's stand-in for one test: a copy of the fake
// program named lark-cli in a folder of its own, and its state folder, which
// the variable FAKE_LARK_CLI_STATE names while the object lives.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::testing {

// Builds a private folder tree under /tmp, copies the given executable into it and points a
// process-wide environment variable at the tree's state folder. The setup methods write JSON files
// into that folder, and the query methods read the log there afresh on each call, so results
// follow the disk. Destruction puts the variable back and deletes the tree, so objects that
// overlap must end in reverse order of creation.
class FakeLarkCli {
public:
    explicit FakeLarkCli(const std::string& fake_exe) {
        // mkdtemp overwrites the X's in place, so this must be a writable array.
        char tmpl[] = "/tmp/qm-fake-lark-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        std::filesystem::create_directories(root_ / "bin");
        std::filesystem::create_directories(root_ / "state" / "bases");
        std::filesystem::create_directories(root_ / "work");
        std::filesystem::copy_file(fake_exe, tool());
        const char* old = std::getenv("FAKE_LARK_CLI_STATE");
        // Copied before setenv, which may invalidate the pointer from getenv.
        if (old != nullptr) old_state_ = old;
        ::setenv("FAKE_LARK_CLI_STATE", state().c_str(), 1);
    }
    ~FakeLarkCli() {
        // An empty optional means the variable was unset before, which differs from set but empty.
        if (old_state_)
            ::setenv("FAKE_LARK_CLI_STATE", old_state_->c_str(), 1);
        else
            ::unsetenv("FAKE_LARK_CLI_STATE");
        // With an error_code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    FakeLarkCli(const FakeLarkCli&) = delete;
    FakeLarkCli& operator=(const FakeLarkCli&) = delete;

    std::filesystem::path root() const { return root_; }
    std::filesystem::path tool() const { return root_ / "bin" / "lark-cli"; }
    std::filesystem::path state() const { return root_ / "state"; }
    // A working folder for runs of the test.
    std::filesystem::path work() const { return root_ / "work"; }

    // A signed-in account; `extra` members replace the defaults.
    void sign_in(const nlohmann::ordered_json& extra = nlohmann::ordered_json::object()) {
        nlohmann::ordered_json a = {{"brand", "feishu"},     {"appId", "cli_a1b2c3"},  {"appSecret", "****"},
                                    {"openId", "ou_alice"},  {"userName", "张三"},     {"tenantKey", "tk_1"},
                                    {"tenantName", "某某律师事务所"}};
        // Replaces by key: {"userName": "B"} changes that member alone, and an unknown key is
        // appended.
        for (auto it = extra.begin(); it != extra.end(); ++it) a[it.key()] = it.value();
        write("account.json", a.dump());
    }
    void sign_out() { std::filesystem::remove(state() / "account.json"); }
    void faults(const nlohmann::ordered_json& rules) { write("faults.json", rules.dump()); }
    void base(const std::string& token, const nlohmann::ordered_json& value) {
        write("bases/" + token + ".json", value.dump());
    }
    void write(const std::string& name, const std::string& text) const {
        // The temporary stream closes at the end of the statement, so the text is written out
        // before the method returns.
        std::ofstream(state() / name, std::ios::binary | std::ios::trunc) << text;
    }

    struct Invocation {
        long long at_ms = 0;
        std::vector<std::string> args;
        std::string cwd;
    };
    std::vector<Invocation> invocations() const {
        std::vector<Invocation> out;
        // If the log does not exist yet, the loop never runs and the list is empty.
        std::ifstream in(state() / "invocations.log");
        std::string line;
        while (std::getline(in, line)) {
            // A line holds time, JSON array and folder, split by tabs: in 17, ["a","b"], /w the
            // tabs sit at 2 and 12, so the array is the 9 characters from 3.
            const auto t1 = line.find('\t');
            const auto t2 = line.find('\t', t1 + 1);
            if (t1 == std::string::npos || t2 == std::string::npos) continue;
            Invocation inv;
            inv.at_ms = std::stoll(line.substr(0, t1));
            inv.args = nlohmann::json::parse(line.substr(t1 + 1, t2 - t1 - 1)).get<std::vector<std::string>>();
            inv.cwd = line.substr(t2 + 1);
            out.push_back(std::move(inv));
        }
        return out;
    }
    // How many runs started with these arguments.
    std::size_t count(const std::vector<std::string>& prefix) const {
        std::size_t n = 0;
        for (const auto& inv : invocations()) {
            // Keeps the index below in range; an empty prefix counts every run.
            if (inv.args.size() < prefix.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < prefix.size() && same; ++i) same = inv.args[i] == prefix[i];
            n += same ? 1 : 0;
        }
        return n;
    }

private:
    std::filesystem::path root_;
    std::optional<std::string> old_state_;
};

}  // namespace qm::testing
