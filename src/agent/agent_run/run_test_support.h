// Test-only runtime processes: the real runtime started as a child
// process, and a scripted stand-in that plays lines and can stall.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "agent/agent_run/runtime_process.h"
#include "foundation/core/process.h"

namespace qm::agent_run::testing {

// Gives tests two ways to stand in for the runtime behind the RuntimeProcess interface. One wraps
// a real core::ChildProcess and turns its results into the interface's values; the other plays
// queued lines out of a shared state and starts no process. Each has a starter that hands the
// process out as a RuntimeProcess, so code driving it cannot tell which it got. The scripted side
// keeps its state under one mutex and condition variable, and a test reaches that state through
// the starter while the process is in use.
class ChildRuntimeProcess final : public RuntimeProcess {
 public:
    static std::expected<std::unique_ptr<RuntimeProcess>, std::string> start(const RuntimeLaunch& launch) {
        auto self = std::unique_ptr<ChildRuntimeProcess>(new ChildRuntimeProcess());
        core::ProcessSpec spec;
        spec.program = launch.program;
        spec.args = launch.args;
        // Only a clean launch replaces the environment with an empty map; otherwise spec.env keeps
        // its default. The launch's own variables are added through env_set in both cases, and the
        // last of two equal names wins.
        if (launch.clean_environment) spec.env = std::map<std::string, std::string>{};
        for (const auto& [k, v] : launch.env) spec.env_set[k] = v;
        spec.cwd = launch.cwd;
        core::ChildProcess::Options options;
        // The callback needs the object's address before the child exists. Moving the unique_ptr
        // out at the end does not change that address.
        auto* raw = self.get();
        options.on_stderr_line = [raw](std::string_view line) {
            std::lock_guard<std::mutex> g(raw->mu_);
            // Keeps at most 1000 bytes of a line and the 32 newest lines: the 33rd pushes out the
            // first.
            raw->tail_.emplace_back(line.substr(0, 1000));
            if (raw->tail_.size() > 32) raw->tail_.pop_front();
        };
        auto child = core::ChildProcess::spawn(spec, std::move(options));
        if (!child) return std::unexpected(child.error().text());
        // A diagnostic line may arrive before this runs; the callback touches mu_ and tail_ but
        // not child_.
        self->child_.emplace(std::move(*child));
        return std::unique_ptr<RuntimeProcess>(std::move(self));
    }

    pid_t pid() const override { return child_->pid(); }
    std::expected<void, std::string> write(std::string_view bytes) override {
        // The interface passes no deadline for a write, so one of ten seconds from now is set
        // here.
        auto r = child_->write_stdin(bytes, core::CancelToken::never(),
                                     std::chrono::steady_clock::now() + std::chrono::seconds(10));
        if (!r) return std::unexpected(r.error().text());
        return {};
    }
    void close_stdin() override { child_->close_stdin(); }
    LineRead read_line(core::Deadline deadline, const core::CancelToken& interrupt) override {
        auto r = child_->read_line(interrupt, deadline);
        // Two levels are unpacked: the outer result says whether the read worked, the inner one is
        // empty at the end of output.
        if (r) return *r ? LineRead{LineRead::Kind::Line, std::move(**r), {}} : LineRead{LineRead::Kind::Eof, {}, {}};
        switch (r.error().kind) {
            case core::ProcessError::Kind::TimedOut: return {LineRead::Kind::TimedOut, {}, {}};
            case core::ProcessError::Kind::Cancelled: return {LineRead::Kind::Interrupted, {}, {}};
            default: return {LineRead::Kind::Error, {}, r.error().text()};
        }
    }
    // The wait is ignored; the caller gets a copy of the lines held at this moment.
    std::vector<std::string> stderr_tail(std::chrono::milliseconds) override {
        (void)child_->stderr_text();
        std::lock_guard<std::mutex> g(mu_);
        return {tail_.begin(), tail_.end()};
    }
    void kill() override { child_->kill(); }
    std::optional<core::ExitStatus> wait(core::Deadline deadline) override {
        auto st = child_->wait(core::CancelToken::never(), deadline);
        // Every error, a passed deadline included, becomes nullopt, so the caller cannot tell them
        // apart.
        if (!st) return std::nullopt;
        return *st;
    }

 private:
    ChildRuntimeProcess() = default;
    // Empty only inside start(): a failed spawn drops the object, so the methods use it unchecked.
    std::optional<core::ChildProcess> child_;
    std::mutex mu_;
    std::deque<std::string> tail_;
};

class ChildRuntimeStarter final : public RuntimeStarter {
 public:
    std::expected<std::unique_ptr<RuntimeProcess>, std::string> start(const RuntimeLaunch& launch) override {
        auto p = ChildRuntimeProcess::start(launch);
        // A failed start leaves the pid of the last successful one in place.
        if (p) last_pid = (*p)->pid();
        return p;
    }
    pid_t last_pid = 0;
};

// A stand-in process: answers the start with the lines a test gives it
// (each line may depend on the start frame), then waits as long as the
// reader lets it; records what the loop wrote.
class ScriptedProcess final : public RuntimeProcess {
 public:
    // Once the process is in use, a test must hold `mu` to change these fields and notify `cv`
    // afterwards, or a blocked reader sleeps on until its deadline.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::string> lines;
        bool eof = false;
        std::vector<std::string> written;
        bool killed = false;
        bool stdin_closed = false;
        std::optional<int> exit_code;
        // Runs with `mu` held, so it may queue reply lines in the Shared it is given but must not
        // lock `mu` again.
        std::function<void(Shared&, const std::string& line)> on_write;
        // A line it answers true for is refused as a broken pipe.
        std::function<bool(Shared&, const std::string& line)> refuse_write;
    };
    explicit ScriptedProcess(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    pid_t pid() const override { return 4242; }
    std::expected<void, std::string> write(std::string_view bytes) override {
        std::unique_lock<std::mutex> lk(s_->mu);
        // Checked before both hooks, so a write after kill or close reaches neither of them and is
        // not recorded.
        if (s_->killed || s_->stdin_closed) return std::unexpected(std::string("Broken pipe (os error 32)"));
        std::string line(bytes);
        // Drops one line feed at most, so tests compare against the bare frame text.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (s_->refuse_write && s_->refuse_write(*s_, line)) {
            // The hook may have changed the state, for example set `killed`, so waiters are woken
            // on a refusal too.
            s_->cv.notify_all();
            return std::unexpected(std::string("Broken pipe (os error 32)"));
        }
        s_->written.push_back(line);
        if (s_->on_write) s_->on_write(*s_, line);
        s_->cv.notify_all();
        return {};
    }
    void close_stdin() override {
        std::lock_guard<std::mutex> g(s_->mu);
        s_->stdin_closed = true;
        // Closing the input also ends the output: a reader first gets the lines still queued, then
        // Eof.
        s_->eof = true;
        s_->cv.notify_all();
    }
    LineRead read_line(core::Deadline deadline, const core::CancelToken& interrupt) override {
        std::unique_lock<std::mutex> lk(s_->mu);
        auto r = interrupt.wait_until(lk, s_->cv, deadline, [&] { return !s_->lines.empty() || s_->eof || s_->killed; });
        // Queued lines come before any other outcome, so a kill, an interrupt or a passed deadline
        // loses none of them.
        if (!s_->lines.empty()) {
            std::string l = std::move(s_->lines.front());
            s_->lines.pop_front();
            return {LineRead::Kind::Line, std::move(l), {}};
        }
        if (s_->eof || s_->killed) return {LineRead::Kind::Eof, {}, {}};
        if (r == core::WaitResult::Cancelled) return {LineRead::Kind::Interrupted, {}, {}};
        return {LineRead::Kind::TimedOut, {}, {}};
    }
    std::vector<std::string> stderr_tail(std::chrono::milliseconds) override { return {}; }
    void kill() override {
        std::lock_guard<std::mutex> g(s_->mu);
        s_->killed = true;
        s_->cv.notify_all();
    }
    std::optional<core::ExitStatus> wait(core::Deadline deadline) override {
        std::unique_lock<std::mutex> lk(s_->mu);
        s_->cv.wait_until(lk, deadline, [&] { return s_->killed || s_->stdin_closed || s_->exit_code; });
        // A kill outranks a scripted exit code, and that outranks the plain exit 0 of a closed
        // input. Setting `eof` alone does not end the process.
        if (s_->killed) return core::ExitStatus{std::nullopt, SIGKILL};
        if (s_->exit_code) return core::ExitStatus{s_->exit_code, std::nullopt};
        if (s_->stdin_closed) return core::ExitStatus{0, std::nullopt};
        return std::nullopt;
    }

 private:
    std::shared_ptr<Shared> s_;
};

class ScriptedStarter final : public RuntimeStarter {
 public:
    // Made with the starter, so a test can queue lines before the start. Every start gets this
    // same state: a second process sees the first one's `killed` and `stdin_closed`.
    std::shared_ptr<ScriptedProcess::Shared> shared = std::make_shared<ScriptedProcess::Shared>();
    std::optional<RuntimeLaunch> launched;
    std::expected<std::unique_ptr<RuntimeProcess>, std::string> start(const RuntimeLaunch& launch) override {
        launched = launch;
        return std::unique_ptr<RuntimeProcess>(new ScriptedProcess(shared));
    }
};

}  // namespace qm::agent_run::testing
