/*
 * Opens a ZIP from disk or memory through libzip and reads single entries under a size limit. Both
 * ways of opening put the archive in a State, which closes it, and refuse it when check_entries
 * finds too many entries. Reads then go by name through that archive, and failures carry a kind
 * that callers can act on.
 */
#include "case/extraction/zip_package.h"

#include <zip.h>

#include <fmt/format.h>

namespace qm::extraction {

// Kept on the heap so that moving a ZipPackage leaves the address of bytes unchanged, as libzip
// reads straight from it. The destructor body discards the archive before the members go, so the
// buffer outlives its reader.
struct ZipPackage::State {
    std::string bytes;  // the package, when opened from memory
    zip_t* archive = nullptr;
    ~State() {
        if (archive) zip_discard(archive);
    }
};

ZipPackage::ZipPackage(std::unique_ptr<State> s) : s_(std::move(s)) {}
ZipPackage::ZipPackage(ZipPackage&&) noexcept = default;
ZipPackage& ZipPackage::operator=(ZipPackage&&) noexcept = default;
ZipPackage::~ZipPackage() = default;

namespace {

std::string error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string out = zip_error_strerror(&error);
    zip_error_fini(&error);
    return out;
}

std::expected<void, std::string> check_entries(zip_t* archive) {
    const zip_int64_t n = zip_get_num_entries(archive, 0);
    if (n < 0) return std::unexpected(std::string("读不到 ZIP 目录"));
    if (n > kMaxPackageEntries)
        return std::unexpected(fmt::format("ZIP 包含 {} 个条目，超过 {} 个的上限", n, kMaxPackageEntries));
    return {};
}

}  // namespace

std::expected<ZipPackage, std::string> ZipPackage::open(const std::filesystem::path& path) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!archive) return std::unexpected(error_text(code));
    auto s = std::make_unique<State>();
    s->archive = archive;
    // State already owns the archive here, so this early return closes it too.
    if (auto ok = check_entries(archive); !ok) return std::unexpected(ok.error());
    return ZipPackage(std::move(s));
}

std::expected<ZipPackage, std::string> ZipPackage::open_bytes(std::string bytes) {
    auto s = std::make_unique<State>();
    s->bytes = std::move(bytes);
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. The data isn't copied either, so the pointer must
    // come from s->bytes, its final place, and not from the parameter.
    zip_source_t* source = zip_source_buffer_create(s->bytes.data(), s->bytes.size(), 0, &error);
    if (!source) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(text);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        // The archive takes over the source only when opening succeeds; on failure it must be
        // freed here.
        zip_source_free(source);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(text);
    }
    zip_error_fini(&error);
    s->archive = archive;
    if (auto ok = check_entries(archive); !ok) return std::unexpected(ok.error());
    return ZipPackage(std::move(s));
}

bool ZipPackage::has(std::string_view name) const {
    return zip_name_locate(s_->archive, std::string(name).c_str(), 0) >= 0;
}

std::expected<std::string, ZipPackage::ReadError> ZipPackage::read(std::string_view name, std::uint64_t limit) const {
    const std::string n(name);
    const zip_int64_t index = zip_name_locate(s_->archive, n.c_str(), 0);
    if (index < 0) return std::unexpected(ReadError{ReadFailure::missing, "entry not found"});
    zip_stat_t st;
    zip_stat_init(&st);
    // The recorded size refuses a large entry before it is inflated. If it is unknown, the loop
    // below enforces the limit alone.
    if (zip_stat_index(s_->archive, static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
        st.size > limit)
        return std::unexpected(ReadError{ReadFailure::too_large, {}, st.size});
    zip_file_t* file = zip_fopen_index(s_->archive, static_cast<zip_uint64_t>(index), 0);
    if (!file) return std::unexpected(ReadError{ReadFailure::open_failed, zip_strerror(s_->archive)});
    std::string out;
    // Reserves at most 64 MiB ahead, whatever size is recorded; beyond that the string grows with
    // the data actually read.
    if (st.valid & ZIP_STAT_SIZE) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(st.size, 1 << 26)));
    char buffer[65536];
    while (true) {
        const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
        if (got < 0) {
            // Copied before zip_fclose, since the message belongs to the open file.
            std::string text = zip_file_strerror(file);
            zip_fclose(file);
            return std::unexpected(ReadError{ReadFailure::read_failed, text});
        }
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
        // Counts the bytes really produced. Exactly limit bytes pass; with a limit of 100,000, a
        // first chunk of 65,536 is kept and a second full one, making 131,072, ends in too_large.
        if (out.size() > limit) {
            zip_fclose(file);
            return std::unexpected(ReadError{ReadFailure::too_large, {}, out.size()});
        }
    }
    zip_fclose(file);
    return out;
}

}  // namespace qm::extraction
