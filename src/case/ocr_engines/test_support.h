// Shared pieces of the engine clients' tests: a context over given settings
// and keys, temporary files, and the resident-memory probe.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "case/ocr_engines/engine_context.h"

namespace qm::ocr_engines::testing {

// A key no code path may ever show.
inline constexpr const char* kSecretKey = "sk-QMTEST-7f3e9a1c-do-not-leak";

// Key store behind the context's lookups. It is held by shared_ptr, so a test can change the keys
// or read `profile_reads` after the context is built. `mu` is taken by the profile lookup alone;
// the other two lookups read their fields without it.
struct FakeKeys {
    std::optional<std::string> own_box_key;
    std::map<std::string, std::expected<std::string, std::string>> profile_keys;
    KeyLookup cloud_key = std::nullopt;
    mutable std::mutex mu;
    mutable std::vector<std::string> profile_reads;
};

// The settings are copied into the loader, so later changes to the caller's object have no effect,
// while changes to `keys` are seen at the next lookup.
inline EngineContext context_of(settings::Settings s, std::shared_ptr<FakeKeys> keys) {
    EngineContext ctx;
    ctx.load_settings = [s]() -> std::expected<settings::Settings, std::string> { return s; };
    ctx.keys.local_box_key = [keys]() -> KeyLookup { return keys->own_box_key; };
    ctx.keys.profile_key = [keys](std::string_view id) -> std::expected<std::string, std::string> {
        std::lock_guard lock(keys->mu);
        // Recorded before the search, so reads of unknown ids are listed too.
        keys->profile_reads.emplace_back(id);
        auto it = keys->profile_keys.find(std::string(id));
        if (it == keys->profile_keys.end())
            return std::unexpected(std::string("这个地址与「设置 → AI → 自定义」里某一条是同一个统一网关（hub），需要 API Key，但那一条还没有可用的 Key：请到那一条填写并点「验证」后重试"));
        return it->second;
    };
    ctx.keys.cloud_asr_key = [keys]() -> KeyLookup { return keys->cloud_key; };
    return ctx;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qm-engines-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, hence the writable array instead of a literal.
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports failure without throwing a filesystem_error out of the
        // destructor.
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, std::string_view content) const {
        const auto p = path_ / name;
        // The temporary stream closes at the end of this statement, so the content is flushed
        // before the path is returned.
        std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
        return p;
    }
    std::filesystem::path sparse(const std::string& name, std::uint64_t size) const {
        const auto p = path_ / name;
        const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd >= 0) {
            // ftruncate sets the length without writing data, so a huge file takes almost no disk
            // space or time.
            if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {}
            ::close(fd);
        }
        return p;
    }

private:
    std::filesystem::path path_;
};

// Resident set size in KiB, from /proc/self/status (`field` "VmRSS" or "VmHWM").
inline long proc_status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        // The colon in `key` makes the prefix match a whole field name. stol skips the padding and
        // stops at the unit, and -1 means the field was not found.
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    }
    return -1;
}
// Resets the peak so that VmHWM measures from here.
inline void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace qm::ocr_engines::testing
