/*
 * Turns an old .doc into a .docx by running soffice and hands back either the new file's path or
 * its bytes as Base64. Both public calls go the same way: check that the source exists, run the
 * converter in a new folder, then judge the result. Failures use two channels. A non-empty error
 * is the finished message; an empty one means that soffice did not start, ran too long or exited
 * badly, and the caller then sets `last_failure` into the no-converter text. A new failure path
 * has to pick one of the two.
 */
#include "casework/contract_review/conversion.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <system_error>

#include "foundation/core/encoding.h"
#include "foundation/core/fs.h"
#include "foundation/core/process.h"
#include "foundation/core/utf8.h"

namespace qm::contract_review {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNoConverter =
    "本机未找到可用的转换工具(LibreOffice / soffice),无法把旧 .doc 自动转 .docx。请在 Word 里把合同「另存为 .docx」后再拖入。详情:{}";

// One run of the converter into a folder of this call's own. The error is
// the failure the no-converter text carries.
std::expected<fs::path, std::string> run_converter(const fs::path& source, std::string_view folder_name,
                                                   std::string_view default_stem, const ConversionOptions& options,
                                                   std::string& last_failure) {
    std::string stem = source.stem().string();
    if (stem.empty() || !core::is_valid_utf8(stem)) stem = std::string(default_stem);
    std::error_code ec;
    const fs::path base = options.temp_root.value_or(fs::temp_directory_path(ec)) / std::string(folder_name);
    fs::create_directories(base, ec);
    if (ec) return std::unexpected(fmt::format("创建临时目录失败:{}", ec.message()));
    // mkdtemp writes a unique suffix over the six X in this buffer, so call_dir has to be built
    // from it after the call.
    std::string pattern = (base / "call-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return std::unexpected(fmt::format("创建临时目录失败:{}", std::error_code(errno, std::generic_category()).message()));
    const fs::path call_dir = pattern;
    const fs::path profile = call_dir / "profile";
    const fs::path out_dir = call_dir / "out";
    fs::create_directory(out_dir, ec);
    if (ec) return std::unexpected(fmt::format("创建临时目录失败:{}", ec.message()));

    core::ProcessSpec spec;
    spec.program = "soffice";
    spec.args = {"-env:UserInstallation=file://" + profile.string(), "--headless", "--convert-to", "docx",
                 "--outdir", out_dir.string(), source.string()};
    spec.timeout = options.timeout;
    if (options.search_path) spec.env_set["PATH"] = *options.search_path;
    auto ran = core::run_process(spec);
    // The profile is LibreOffice's scratch state; only the output is kept.
    fs::remove_all(profile, ec);
    // The profile is removed before this check, so a timeout or a bad exit goes through the same
    // cleanup. A timeout gets its own short wording, other errors keep the process layer's text,
    // and the empty error sends the caller to `last_failure`.
    if (!ran) {
        last_failure = ran.error().kind == core::ProcessError::Kind::TimedOut ? "转换超时" : ran.error().text();
        return std::unexpected(std::string());
    }
    if (!ran->success()) {
        last_failure = core::to_valid_utf8_lossy(ran->stderr_data);
        // A converter that fails without a word leaves stderr empty; the exit status then fills
        // in, so that the message still has a detail.
        if (last_failure.empty()) last_failure = ran->status.text();
        return std::unexpected(std::string());
    }
    const fs::path expected = out_dir / (stem + ".docx");
    // A zero exit is not taken as proof: the file has to be there before its path is handed out.
    if (!fs::exists(expected, ec)) return std::unexpected(fmt::format("转换后未生成 docx:{}", expected.string()));
    return expected;
}

std::expected<void, std::string> check_source(const fs::path& source) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) return std::unexpected(fmt::format("文件不存在:{}", source.string()));
    return {};
}

}  // namespace

std::expected<fs::path, std::string> convert_doc_to_docx(const fs::path& source, const ConversionOptions& options) {
    if (auto ok = check_source(source); !ok) return std::unexpected(ok.error());
    std::string last_failure;
    auto converted = run_converter(source, "quillmark_contract_convert", "合同", options, last_failure);
    if (!converted) {
        if (!converted.error().empty()) return std::unexpected(converted.error());
        return std::unexpected(fmt::format(fmt::runtime(kNoConverter), last_failure));
    }
    // Looks at the whole path, since the folder part comes from temp_root and was not covered by
    // the check on the stem.
    if (!core::is_valid_utf8(converted->string())) return std::unexpected("转换后路径含非法 UTF-8");
    return *converted;
}

std::expected<std::string, std::string> convert_doc_to_docx_bytes(const fs::path& source,
                                                                  const ConversionOptions& options) {
    if (auto ok = check_source(source); !ok) return std::unexpected(ok.error());
    std::string last_failure;
    auto converted = run_converter(source, "quillmark_doc_preview", "converted", options, last_failure);
    if (!converted) {
        if (!converted.error().empty()) return std::unexpected(converted.error());
        return std::unexpected(fmt::format(fmt::runtime(kNoConverter), last_failure));
    }
    auto bytes = core::read_file(*converted);
    if (!bytes) return std::unexpected(fmt::format("读转换结果失败:{}", bytes.error().text()));
    return core::base64_encode(*bytes);
}

}  // namespace qm::contract_review
