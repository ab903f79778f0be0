// Typesetting Typst sources into PDF. The compiler is the Typst package from
// npm run by our companion (apps/typst-compile, main.js under Node): one
// long-lived process started at the first compilation, fed one JSON request
// per line, restarted when it died. Every PDF the program typesets goes
// through one TypstEngine.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "documents/export_pdf/font_library.h"

namespace qm::export_pdf {

// A design font file offered besides the library's, with the families its
// faces carry.
struct ExtraFont {
    std::filesystem::path file;
    std::vector<std::string> families;
};

struct CompileExtras {
    std::vector<ExtraFont> fonts;
    // (virtual path, bytes) the source may load, such as "/img/1.png".
    std::vector<std::pair<std::string, std::string>> files;
};

// "PDF 排版失败:" + the messages joined by "；", or "PDF 排版失败" when none.
std::string typst_diagnostics_message(const std::vector<std::string>& messages);

// "无效的 Typst 虚拟路径: " + path when the path leaves the root or is empty;
// else the normalised path from the root.
std::expected<std::string, std::string> typst_file_id(std::string_view virtual_path);

class TypstEngine {
public:
    struct Options {
        std::vector<std::filesystem::path> font_candidates = plain_font_candidates();
        // The companion's folder (main.js and its node_modules); empty: found
        // beside the program, else in the source tree.
        std::filesystem::path companion_dir;
        std::filesystem::path node = "node";
        // Dates of the document ("today") are those of this zone.
        std::string time_zone = "Asia/Shanghai";
        // The PDF's producer entry.
        std::string producer = "QuillMark";
        // When set, sees each source and its extras before they are compiled
        // (a benchmark keeps them to compile the same source directly).
        std::function<void(const std::string& source, const CompileExtras& extras)> keep_source;
    };

    TypstEngine();
    explicit TypstEngine(Options options);
    ~TypstEngine();
    TypstEngine(const TypstEngine&) = delete;
    TypstEngine& operator=(const TypstEngine&) = delete;

    // The plain library, built on first use; its outcome, error included,
    // stays for the life of the engine.
    const FontLibraryResult& font_library();

    // The PDF bytes of `source` at "/main.typ", or one error text.
    std::expected<std::string, std::string> compile(const std::string& source, const CompileExtras& extras = {});

    // The running companion's process id, if one runs (tests end it to show
    // the restart).
    std::optional<int> companion_pid() const;

private:
    struct Companion;
    std::expected<std::string, std::string> run(const std::string& request);

    Options options_;
    std::once_flag library_once_;
    std::optional<FontLibraryResult> library_;
    mutable std::mutex mu_;
    std::unique_ptr<Companion> companion_;  // guarded by mu_
};

// The program's engine.
TypstEngine& shared_typst_engine();

// The companion's folder when none is configured: typst-compile beside the
// program's executable when it holds main.js, else the source tree's.
std::filesystem::path default_companion_dir();

}  // namespace qm::export_pdf
