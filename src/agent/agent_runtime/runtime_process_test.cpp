/*
 * Runs small shell commands as the runtime process and checks how their output lines are read.
 * Each case prints one line, which must either arrive whole or fail with the matching fault and
 * error text. The fault is asked right after the read it belongs to, because the next read
 * replaces it.
 */
#include "agent/agent_runtime/runtime_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace qm::agent_runtime {
namespace {

// A bad line is told apart by its fault, its error text staying the reader's.
TEST(RuntimeProcessLines, ALineThatIsNoMessageCarriesItsFault) {
    using Fault = RuntimeProcess::LineFault;
    // The size cases sit on both sides of the limit: 16777216 is 16 × 1024 × 1024 and passes, so
    // the line feed is not counted, while 16777217 fails. The octal 377 is byte 0xFF, which cannot
    // occur in UTF-8.
    const struct {
        const char* name;
        std::string script;  // what the child prints
        std::optional<Fault> fault;
        std::string_view text;
    } cases[] = {
        {"plain line", "printf '{\"ok\":1}\\n'", std::nullopt, ""},
        {"not UTF-8", "printf 'a\\377b\\n'", Fault::NotUtf8, RuntimeProcess::kLineNotUtf8},
        {"16 MiB exactly", "head -c 16777216 /dev/zero | tr '\\000' a; echo", std::nullopt, ""},
        {"one byte over 16 MiB", "head -c 16777217 /dev/zero | tr '\\000' a; echo", Fault::TooLong,
         RuntimeProcess::kLineTooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto process = spawn_pi_runtime(PiLaunchSpec{"/bin/sh", {"-c", c.script}, {}, false}, StderrMode::Discard, false);
        ASSERT_TRUE(process) << process.error().text();
        auto line = process->read_line_until(std::chrono::steady_clock::now() + std::chrono::minutes(2),
                                             core::CancelToken::never());
        EXPECT_EQ(process->last_line_fault(), c.fault);
        if (c.fault) {
            ASSERT_FALSE(line);
            EXPECT_EQ(line.error().kind, core::IoErrorKind::InvalidData);
            EXPECT_EQ(line.error().message, c.text);
        } else {
            ASSERT_TRUE(line) << line.error().text();
            // The outer result says the read worked, the inner one that there was a line and not
            // the end of output.
            ASSERT_TRUE(*line);
            // The end of output after it is no fault either.
            auto end = process->read_line_until(std::chrono::steady_clock::now() + std::chrono::minutes(2),
                                                core::CancelToken::never());
            ASSERT_TRUE(end);
            EXPECT_FALSE(*end);
            EXPECT_EQ(process->last_line_fault(), std::nullopt);
        }
        // Killing first keeps the wait short even if the child is still writing the rest of a
        // refused line.
        process->kill();
        (void)process->wait(Millis(5000));
    }
}

}  // namespace
}  // namespace qm::agent_runtime
