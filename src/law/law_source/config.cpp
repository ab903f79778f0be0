#include "law/law_source/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/courier_keys.h"
#include "law/law_db/location.h"
#include "law/law_source/outcomes.h"

namespace qm::law_source {

struct FileBody {
    std::optional<std::uint32_t> version;
    std::string source;
    std::optional<std::string> nas_url;
};

}  // namespace qm::law_source

namespace qm::core {
template <>
struct JsonRecord<law_source::FileBody> {
    static constexpr std::string_view name = "FileBody";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&law_source::FileBody::version>("version"),
        json_field<&law_source::FileBody::source>("source"),
        json_field<&law_source::FileBody::nas_url>("nas_url"),
    };
};
}  // namespace qm::core

namespace qm::law_source {

namespace {

std::atomic<unsigned> g_logged_problems{0};

std::mutex& write_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::function<void()>& write_hook() {
    static auto* h = new std::function<void()>;
    return *h;
}

std::string os_text(int err) { return std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")"; }

std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    const auto t = core::trim_unicode_whitespace(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::expected<void, std::string> write_failed(const std::string& detail) {
    base::append_diagnostic_log_line("[law-source] source file write failed");
    return std::unexpected("保存法条来源失败：" + detail);
}

}  // namespace

std::string_view source_word(SourceKind kind) {
    switch (kind) {
        case SourceKind::local: return "local";
        case SourceKind::nas: return "nas";
        case SourceKind::off: return "off";
    }
    return "local";
}

std::string_view problem_word(SourceFileProblem problem) {
    switch (problem) {
        case SourceFileProblem::unreadable: return "unreadable";
        case SourceFileProblem::malformed: return "malformed";
        case SourceFileProblem::unknown_source: return "unknown_source";
    }
    return "unreadable";
}

std::filesystem::path law_source_file_path(const base::V5Paths& paths) {
    return paths.settings_path.parent_path() / "law_source.json";
}

std::expected<std::optional<StoredChoice>, SourceFileProblem> read_law_source_file(const base::V5Paths& paths) {
    const auto path = law_source_file_path(paths);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec;
        const bool exists = std::filesystem::exists(path, ec);
        if (!exists && !ec) return std::optional<StoredChoice>();
        return std::unexpected(SourceFileProblem::unreadable);
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::unexpected(SourceFileProblem::unreadable);
    auto body = core::decode_json_text<FileBody>(text.str());
    if (!body) return std::unexpected(SourceFileProblem::malformed);
    StoredChoice out;
    out.nas_url = trimmed_nonblank(body->nas_url);
    const std::string_view word = core::trim_unicode_whitespace(body->source);
    if (word == "local") {
        out.source = SourceKind::local;
    } else if (word == "nas") {
        out.source = SourceKind::nas;
    } else if (word == "off") {
        out.source = SourceKind::off;
    } else {
        return std::unexpected(SourceFileProblem::unknown_source);
    }
    return std::optional<StoredChoice>(std::move(out));
}

StoredChoice load_law_source_file(const base::V5Paths& paths) {
    auto read = read_law_source_file(paths);
    if (read) return read->value_or(StoredChoice{});
    const unsigned bit = 1u << static_cast<unsigned>(read.error());
    if ((g_logged_problems.fetch_or(bit) & bit) == 0) {
        base::append_diagnostic_log_line("[law-source] source file problem: " + std::string(problem_word(read.error())) +
                                         "; treated as local");
    }
    return StoredChoice{};
}

void set_law_source_write_hook_for_tests(std::function<void()> hook) { write_hook() = std::move(hook); }

std::expected<void, std::string> write_law_source_file(const base::V5Paths& paths, const StoredChoice& choice) {
    std::lock_guard lock(write_mutex());
    const auto path = law_source_file_path(paths);
    if (choice.source == SourceKind::local && !choice.nas_url) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) {
            base::append_diagnostic_log_line("[law-source] source file remove failed");
            return std::unexpected("保存法条来源失败：" + ec.message());
        }
        return {};
    }
    core::Json body = core::Json::object();
    body["version"] = 1;
    body["source"] = std::string(source_word(choice.source));
    if (choice.nas_url) body["nas_url"] = *choice.nas_url;
    const std::string text = core::to_json_text_pretty(body) + "\n";

    const auto folder = path.parent_path();
    if (folder.empty()) return write_failed("no parent directory");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return write_failed(ec.message());
    const auto temp = folder / (".law_source-" + core::new_uuid_v4() + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return write_failed(os_text(errno));
    auto fail = [&](int err) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return write_failed(os_text(err));
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    if (::close(fd) != 0) return fail(errno);
    if (write_hook()) write_hook()();
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    (void)core::fsync_dir(folder);
    return {};
}

std::expected<base::V5Paths, std::string> resolve_app_paths() {
    auto paths = base::resolve_v5_paths();
    if (!paths) return std::unexpected(paths.error().text());
    return std::move(*paths);
}

std::expected<LawSourceChoice, std::string> read_law_source_choice(const base::V5Paths& paths) {
    const StoredChoice stored = load_law_source_file(paths);
    switch (stored.source) {
        case SourceKind::off: return OffChoice{};
        case SourceKind::nas: {
            if (!stored.nas_url) return BadAddressChoice{"NAS 法条服务的地址没填：请在设置里填写"};
            auto address = parse_nas_address(*stored.nas_url);
            if (!address) return BadAddressChoice{address.error()};
            return NasChoice{std::move(*address)};
        }
        case SourceKind::local: break;
    }
    auto path = law_db::load_law_db_path_setting();
    if (!path) return std::unexpected("读取设置失败：" + path.error());
    if (auto p = trimmed_nonblank(*path)) return LocalChoice{*p};
    return NotConfiguredChoice{};
}

std::expected<LawSourceChoice, std::string> load_law_source_choice() {
    auto paths = QM_TRY(resolve_app_paths());
    return read_law_source_choice(paths);
}

LawSourceChoice law_source_choice_or_none(const base::V5Paths& paths) {
    auto choice = read_law_source_choice(paths);
    if (!choice) return NotConfiguredChoice{};
    return std::move(*choice);
}

std::expected<core::Json, std::string> law_source_status(const credentials::CredentialBroker& broker) {
    auto paths = QM_TRY(resolve_app_paths());
    const bool saved = QM_TRY(credentials::nas_token_saved(broker));
    core::Json out = core::Json::object();
    out["source"] = "local";
    out["nas_url"] = nullptr;
    out["nas_token_saved"] = saved;
    out["problem"] = nullptr;
    auto read = read_law_source_file(paths);
    if (!read) {
        base::append_diagnostic_log_line("[law-source] status: source file problem " +
                                         std::string(problem_word(read.error())));
        out["problem"] = std::string(kSourceFileProblemText);
        return out;
    }
    if (*read) {
        out["source"] = std::string(source_word((*read)->source));
        if ((*read)->nas_url) out["nas_url"] = *(*read)->nas_url;
    }
    return out;
}

std::expected<void, std::string> save_law_source(std::string_view source, const std::optional<std::string>& nas_url) {
    auto paths = QM_TRY(resolve_app_paths());
    auto rejected = [](std::string text) -> std::expected<void, std::string> {
        base::append_diagnostic_log_line("[law-source] save source rejected: invalid input");
        return std::unexpected(std::move(text));
    };
    const std::string_view word = core::trim_unicode_whitespace(source);
    StoredChoice choice;
    if (word == "nas") {
        auto address = parse_nas_address(nas_url.value_or(""));
        if (!address) return rejected(address.error());
        choice = {SourceKind::nas, address->base_url};
    } else if (word == "local" || word == "off") {
        choice.source = word == "local" ? SourceKind::local : SourceKind::off;
        // The address is remembered for a later switch back to the NAS.
        if (nas_url && !core::is_blank(*nas_url)) {
            if (auto typed = parse_nas_address(*nas_url)) {
                choice.nas_url = typed->base_url;
            } else if (auto kept = load_law_source_file(paths).nas_url) {
                if (auto stored = parse_nas_address(*kept)) choice.nas_url = stored->base_url;
            }
        }
    } else {
        return rejected("不支持的法条来源");
    }
    QM_TRY(write_law_source_file(paths, choice));
    clear_all_nas_failures();
    clear_nas_handshake_cache();
    return {};
}

}  // namespace qm::law_source
