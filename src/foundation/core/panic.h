// The panic hook: where an exception escaping a task or thread body ends up.
// Core reports; the writer of the panic record is installed later by the
// layer that knows the data root. Without it, reports go to stderr.
#pragma once

#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm::core {

// `file` is null when the location is unknown (then `line` is 0).
using PanicHook = void (*)(std::string_view message, const char* file, unsigned line);

// Installs `hook` (nullptr restores the stderr default). Thread-safe.
void set_panic_hook(PanicHook hook);
PanicHook panic_hook();

void report_panic(std::string_view message, const std::source_location* loc);

// An error thrown by our own code that remembers where it was thrown, so a
// panic report can name the place.
struct LocatedError : std::runtime_error {
    std::source_location where;
    explicit LocatedError(const std::string& message,
                          std::source_location where = std::source_location::current())
        : std::runtime_error(message), where(where) {}
};

// Runs `body`; an exception escaping it is reported through the hook (with
// the message of a std::exception, "<non-string payload>" otherwise) and
// stops there. Returns false when the body failed.
bool run_guarded(std::string_view what, const std::function<void()>& body) noexcept;

// Reports the exception currently being handled (call inside a catch block).
// Returns the message that was reported.
std::string report_current_exception(std::string_view what) noexcept;

}  // namespace qm::core
