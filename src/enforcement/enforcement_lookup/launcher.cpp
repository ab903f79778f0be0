#include "enforcement/enforcement_lookup/launcher.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/process.h"
#include "foundation/core/utf8.h"
#include "embedded/engine_scripts.h"

namespace qm::enforcement_lookup {

namespace fs = std::filesystem;

namespace {

// One permit, waiters served in the order they began to wait.
class EngineSlot {
public:
    // False when the token was cancelled first (the place in the queue is
    // given up).
    bool acquire(const core::CancelToken& token) {
        std::unique_lock lk(mu_);
        const std::uint64_t ticket = next_ticket_++;
        queue_.push_back(ticket);
        const core::WaitResult r =
            token.wait(lk, cv_, [&] { return !held_ && !queue_.empty() && queue_.front() == ticket; });
        if (r != core::WaitResult::Ready) {
            std::erase(queue_, ticket);
            cv_.notify_all();
            return false;
        }
        queue_.pop_front();
        held_ = true;
        return true;
    }
    void release() {
        {
            std::lock_guard lk(mu_);
            held_ = false;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::uint64_t> queue_;
    std::uint64_t next_ticket_ = 0;
    bool held_ = false;
};

EngineSlot& engine_slot() {
    static EngineSlot* slot = new EngineSlot();
    return *slot;
}

struct SlotPermit {
    ~SlotPermit() {
        if (held) engine_slot().release();
    }
    bool held = false;
};

std::string_view embedded_text(std::string_view name) {
    const auto* f = embedded::engine_scripts::find(name);
    return f ? f->bytes : std::string_view();
}

std::expected<void, std::string> write_script(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return std::unexpected(std::string("write failed"));
    return {};
}

EngineRunOutcome cancelled_outcome(EnforcementLookupRegistry& registry, const std::string& lookup_id,
                                   std::string_view log_line) {
    base::append_diagnostic_log_line(std::string(log_line));
    release_lookup_run(registry, lookup_id);
    return EngineRunOutcome{{}, "", EngineExit::cancelled(), 0};
}

// Standard error, kept bounded while the engine runs.
struct StderrTail {
    std::mutex mu;
    std::string text;
};

}  // namespace

std::string_view engine_script_text() { return embedded_text("engine.js"); }
std::string_view cdp_page_script_text() { return embedded_text("cdp_page.js"); }
std::string_view auto_verifier_script_text() { return embedded_text("auto_verifier.js"); }

std::optional<SampleFolder> captcha_sample_folder(const std::optional<std::string>& installation_id,
                                                  const fs::path& work_root) {
    if (!installation_id) return std::nullopt;
    return SampleFolder{work_root / "captcha-samples", *installation_id};
}

void append_stderr_tail(std::string& tail, std::string_view line) {
    tail.append(line);
    tail.push_back('\n');
    if (tail.size() <= 8192) return;
    size_t cut = tail.size() - 4096;
    while (cut < tail.size() && !core::is_char_boundary(tail, cut)) ++cut;
    tail.erase(0, cut);
}

EngineRunOutcome run_lookup_engine(EnforcementLookupRegistry& registry, const EngineRunInput& in) {
    // 1–2. Register; a cancel from here on is never missed.
    const core::CancelToken cancelled = register_lookup_run(registry, in.lookup_id, in.case_id);
    if (cancelled.is_cancelled())
        return cancelled_outcome(registry, in.lookup_id, "[enforcement-lookup] cancelled before queueing for the engine slot");
    // 3. The slot, or the cancel.
    SlotPermit permit;
    permit.held = engine_slot().acquire(cancelled);
    if (!permit.held)
        return cancelled_outcome(registry, in.lookup_id, "[enforcement-lookup] cancelled while queueing for the engine slot");
    // 4.
    if (cancelled.is_cancelled())
        return cancelled_outcome(registry, in.lookup_id,
                                 "[enforcement-lookup] cancelled after acquiring the engine slot, not spawning");
    // 5.
    if (in.on_slot_acquired) in.on_slot_acquired();
    // 6. The scripts, each overwriting an older copy.
    for (const auto& [name, text] : {std::pair{"engine.js", engine_script_text()},
                                     std::pair{"cdp_page.js", cdp_page_script_text()},
                                     std::pair{"auto_verifier.js", auto_verifier_script_text()}}) {
        if (auto w = write_script(in.work_folder / name, text); !w) {
            release_lookup_run(registry, in.lookup_id);
            return EngineRunOutcome{{}, "", EngineExit::spawn_failed("write_engine_script_failed:" + w.error()), 0};
        }
    }
    // 7. The command.
    core::ProcessSpec spec;
    spec.program = in.runtime_executable;
    spec.args = {"run", (in.work_folder / "engine.js").string()};
    spec.cwd = in.work_folder;
    spec.env_set["BUN_BE_BUN"] = "1";
    bool samples = false;
    if (in.sample_folder) {
        std::error_code ec;
        fs::create_directories(in.sample_folder->path, ec);
        if (!ec || fs::is_directory(in.sample_folder->path)) {
            spec.env_set["CAPTCHA_SAMPLE_DIR"] = in.sample_folder->path.string();
            samples = true;
        }
    }
    spec.stderr_cap = 16 * 1024;
    auto tail = std::make_shared<StderrTail>();
    core::ChildProcess::Options options;
    options.on_stderr_line = [tail](std::string_view line) {
        std::lock_guard g(tail->mu);
        append_stderr_tail(tail->text, line);
    };
    // 8. Start.
    auto child = core::ChildProcess::spawn(spec, options);
    if (!child) {
        release_lookup_run(registry, in.lookup_id);
        return EngineRunOutcome{{}, "", EngineExit::spawn_failed("spawn_failed:" + child.error().io.text()), 0};
    }
    // 9. Recorded; a cancel that came between the slot check and now had no
    // process to kill, so the flag is looked at again.
    record_engine_process(registry, in.lookup_id, in.case_id, true, child->pid());
    if (cancelled.is_cancelled()) kill_engine_process_tree(true, child->pid());
    // 10. The request, then end of input.
    const std::string line = core::to_json_text(in.request) + "\n";
    (void)child->write_stdin(line, core::CancelToken::never(),
                             std::chrono::steady_clock::now() + std::chrono::seconds(15));
    child->close_stdin();
    // 12. Output under the time limit.
    const core::Deadline deadline = std::chrono::steady_clock::now() + in.time_limit;
    EngineRunOutcome out;
    bool timed_out = false;
    for (;;) {
        auto next = child->read_line(core::CancelToken::never(), deadline);
        if (!next) {
            timed_out = next.error().kind == core::ProcessError::Kind::TimedOut;
            break;
        }
        if (!*next) break;
        const std::string& text = **next;
        if (core::is_blank(text)) continue;
        auto event = decode_engine_message(text);
        if (!event) {
            ++out.non_json_lines;
            continue;
        }
        out.events.push_back(*event);
        if (in.on_event) in.on_event(out.events.back());
    }
    // 13. How it ended.
    if (!timed_out) {
        auto status = child->wait(core::CancelToken::never(), deadline);
        if (!status) {
            timed_out = status.error().kind == core::ProcessError::Kind::TimedOut;
            if (!timed_out) out.exit = EngineExit::with_code(-2147483647 - 1);
        } else if (cancelled.is_cancelled()) {
            out.exit = EngineExit::cancelled();
        } else {
            out.exit = EngineExit::with_code(status->code ? *status->code : -2147483647 - 1);
        }
    }
    if (timed_out) {
        kill_engine_process_tree(true, child->pid());
        child->kill_and_reap();
        out.exit = cancelled.is_cancelled() ? EngineExit::cancelled() : EngineExit::timed_out();
    } else if (cancelled.is_cancelled()) {
        out.exit = EngineExit::cancelled();
    }
    // 14.
    release_lookup_run(registry, in.lookup_id);
    // 15. The samples go out in the background.
    if (samples && in.upload_samples) in.upload_samples(*in.sample_folder);
    // 17–18. The tail, redacted.
    {
        std::lock_guard g(tail->mu);
        out.stderr_tail = redact_credential_digits(tail->text);
    }
    return out;
}

std::optional<fs::path> find_local_browser_executable(const std::optional<fs::path>& override_path) {
    const auto usable = [](const fs::path& p) {
        std::error_code ec;
        return fs::is_regular_file(p, ec);  // follows links
    };
    if (override_path && usable(*override_path)) return *override_path;
    static constexpr const char* kCandidates[] = {
        "/usr/bin/microsoft-edge", "/usr/bin/microsoft-edge-stable", "/opt/microsoft/msedge/msedge",
        "/usr/bin/google-chrome",  "/usr/bin/google-chrome-stable",  "/opt/google/chrome/chrome",
        "/usr/bin/chromium",       "/usr/bin/chromium-browser",
    };
    for (const char* c : kCandidates)
        if (usable(c)) return fs::path(c);
    return std::nullopt;
}

}  // namespace qm::enforcement_lookup
