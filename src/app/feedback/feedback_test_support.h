// A feedback environment of the test's own: its business database, a
// documents folder, the fake back end's address, a manual clock and the log
// lines the operations wrote.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/core/encoding.h"
#include "foundation/db/business_db_test_support.h"
#include "app/feedback/service.h"
#include "fs_test_support.h"

namespace qm::feedback::testing {

// Shaped like a UUID because client_id_of gives a fallback text for an id that does not parse; its
// short form is 0f8fafc1.
inline constexpr std::string_view kInstallation = "0f8fafc1-2222-4333-8444-555566667777";

// copy() takes the lock and returns a snapshot, so a test can read while the log callback still
// appends.
struct LogLines {
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::string> copy() {
        std::lock_guard lock(mu);
        return lines;
    }
};

struct FeedbackFixture {
    qm::testing::TempDir home;
    // Shared with the callback in `env`, which holds its own reference and so stays usable after
    // the fixture is gone.
    std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
    core::ManualClock clock{core::SystemTime{std::chrono::seconds{1'900'000'000}}};
    FeedbackEnv env;

    FeedbackFixture(const std::string& base, const std::string& key) {
        env.base_url = base;
        env.client_key = key;
        env.installation_id = std::string(kInstallation);
        // A plain pointer to the member above: the fixture must stay alive and in place while an
        // env copied from it is used.
        env.clock = &clock;
        env.log = [log = log](std::string line) {
            std::lock_guard lock(log->mu);
            log->lines.push_back(std::move(line));
        };
        env.documents_dir = [dir = home.path() / "Documents"]() -> std::optional<std::filesystem::path> { return dir; };
    }
    db::V5Database& db() { return db::testing::shared_business_database(); }
};

inline std::string png_bytes(std::size_t size = 64) {
    std::string b("\x89PNG\r\n\x1a\n", 8);
    // The floor of 8 keeps the PNG signature whole for smaller sizes.
    b.resize(std::max<std::size_t>(size, 8), 'p');
    return b;
}
inline std::string jpeg_bytes(std::size_t size = 64) {
    std::string b("\xFF\xD8\xFF", 3);
    b.resize(std::max<std::size_t>(size, 3), 'j');
    return b;
}
// `mime` is not compared with `bytes`, so a test can build a mismatch.
inline FeedbackScreenshotInput shot(std::string mime, const std::string& bytes, std::string name = "a.png") {
    return {std::move(name), std::move(mime), core::base64_encode(bytes)};
}

inline diagnostics::DiagnosticInfo minimal_info() {
    diagnostics::DiagnosticInfo info;
    // Not a UUID: the renderer derives the short id from this field and prints (不可用), whatever
    // client_id_short says.
    info.installation_id = "someone-else";
    info.client_id_short = "someone";
    info.app_version = "5.0.0";
    info.os_version = "linux 6.1 · x86_64";
    info.language = "zh-CN";
    info.llm_provider = "cloud";
    info.ocr_provider = "cloud";
    info.app_variant = "stable";
    return info;
}

}  // namespace qm::feedback::testing
