#include "foundation/core/panic.h"

#include <atomic>
#include <cstdio>
#include <exception>

namespace qm::core {
namespace {

// What was running when the panic being reported happened, for the default
// hook's line only (the hook signature carries no context).
thread_local std::string_view t_context;

void default_panic_hook(std::string_view message, const char* file, unsigned line) {
    if (!t_context.empty()) {
        std::fprintf(stderr, "[panic] %.*s: ", static_cast<int>(t_context.size()), t_context.data());
    } else {
        std::fputs("[panic] ", stderr);
    }
    std::fprintf(stderr, "%.*s @ %s:%u\n", static_cast<int>(message.size()), message.data(),
                 file != nullptr ? file : "unknown", line);
    std::fflush(stderr);
}

std::atomic<PanicHook> g_hook{nullptr};

}  // namespace

void set_panic_hook(PanicHook hook) { g_hook.store(hook, std::memory_order_release); }

PanicHook panic_hook() {
    PanicHook h = g_hook.load(std::memory_order_acquire);
    return h != nullptr ? h : &default_panic_hook;
}

void report_panic(std::string_view message, const std::source_location* loc) {
    const char* file = nullptr;
    unsigned line = 0;
    if (loc != nullptr && loc->file_name() != nullptr && loc->file_name()[0] != '\0') {
        file = loc->file_name();
        line = static_cast<unsigned>(loc->line());
    }
    // The hook is outside code: a throw from it must not escape into the
    // guarded thread it is reporting for.
    try {
        panic_hook()(message, file, line);
    } catch (...) {
        default_panic_hook(message, file, line);
    }
}

std::string report_current_exception(std::string_view what) noexcept {
    std::string message;
    t_context = what;
    try {
        try {
            throw;
        } catch (const LocatedError& e) {
            message = e.what();
            report_panic(message, &e.where);
        } catch (const std::exception& e) {
            message = e.what();
            report_panic(message, nullptr);
        } catch (...) {
            message = "<non-string payload>";
            report_panic(message, nullptr);
        }
    } catch (...) {
        // Out of memory while copying the message: nothing more can be said.
    }
    t_context = {};
    return message;
}

bool run_guarded(std::string_view what, const std::function<void()>& body) noexcept {
    try {
        body();
        return true;
    } catch (...) {
        report_current_exception(what);
        return false;
    }
}

}  // namespace qm::core
