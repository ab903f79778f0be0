// Test helpers for runs of the engine: a virtual display for the visible
// browser window of a verification, and whether a process group is gone.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "foundation/core/process.h"

namespace qm::enforcement_lookup::testing {

namespace fs = std::filesystem;

// A virtual display for the visible browser window of a verification.
class VirtualDisplay {
public:
    VirtualDisplay() {
        core::ProcessSpec spec;
        spec.program = "Xvfb";
        spec.args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"};
        auto child = core::ChildProcess::spawn(spec);
        if (!child) return;
        auto line = child->read_line(core::CancelToken::never(), std::chrono::steady_clock::now() + std::chrono::seconds(20));
        if (!line || !*line) return;
        display_ = ":" + **line;
        const char* old = std::getenv("DISPLAY");
        if (old) previous_ = old;
        ::setenv("DISPLAY", display_.c_str(), 1);
        child_.emplace(std::move(*child));
    }
    ~VirtualDisplay() {
        if (!child_) return;
        if (previous_) ::setenv("DISPLAY", previous_->c_str(), 1);
        else ::unsetenv("DISPLAY");
        child_->kill_and_reap();
    }
    bool ready() const { return child_.has_value(); }

private:
    std::optional<core::ChildProcess> child_;
    std::string display_;
    std::optional<std::string> previous_;
};

// True once no live (non-zombie) process of the group is left, checked
// until `limit` has passed.
inline bool process_group_gone_within(pid_t group, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool alive = false;
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (::getpgid(std::stoi(name)) == group) {
                std::ifstream stat(e.path() / "stat");
                std::string line;
                std::getline(stat, line);
                const auto close = line.rfind(')');
                if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') alive = true;
            }
        }
        if (!alive) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}


}  // namespace qm::enforcement_lookup::testing
