/*
 * Turns a Typst source into PDF bytes by talking to a companion process over its standard input
 * and output. compile gathers the fonts and virtual files into one JSON request, run exchanges it
 * for one answer line, and compile then sets the producer entry in the returned PDF. The mutex is
 * held for the whole exchange, so an engine compiles one source at a time. A broken exchange
 * discards the process and the next request starts another.
 */
#include "documents/export_pdf/typst_compile.h"

#include <algorithm>
#include <atomic>
#include <fstream>

#include "foundation/core/encoding.h"
#include "foundation/core/json.h"
#include "foundation/core/process.h"
#include "documents/pdf/pdf.h"

namespace qm::export_pdf {

namespace fs = std::filesystem;

namespace {

// A compilation that runs longer than this is taken for a hung companion.
constexpr auto kCompileDeadline = std::chrono::minutes(5);

std::string failed(std::string_view why) { return "PDF 排版失败:" + std::string(why); }

}  // namespace

std::string typst_diagnostics_message(const std::vector<std::string>& messages) {
    std::string joined;
    for (const auto& m : messages) {
        if (m.empty()) continue;
        if (!joined.empty()) joined += "；";
        joined += m;
    }
    return joined.empty() ? std::string("PDF 排版失败") : failed(joined);
}

std::expected<std::string, std::string> typst_file_id(std::string_view virtual_path) {
    // Dropping the root first makes "img/1.png" and "/img/1.png" the same id, "/img/1.png".
    const fs::path normal = (fs::path("/") / fs::path(virtual_path).relative_path()).lexically_normal();
    const std::string text = normal.string();
    bool escapes = false;
    // Tested on the relative form because normalising from the root hides the escape: "a/../../x"
    // becomes "../x" here but "/x" above.
    for (const auto& part : fs::path(virtual_path).relative_path().lexically_normal())
        if (part == "..") escapes = true;
    if (virtual_path.empty() || escapes || text == "/" || virtual_path.find('\0') != std::string_view::npos)
        return std::unexpected("无效的 Typst 虚拟路径: " + std::string(virtual_path));
    return text;
}

fs::path default_companion_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = exe.parent_path() / "typst-compile";
        if (fs::exists(beside / "main.js", ec)) return beside;
    }
#ifdef QM_TYPST_COMPILE_SOURCE_DIR
    return QM_TYPST_COMPILE_SOURCE_DIR;
#else
    return exe.parent_path() / "typst-compile";
#endif
}

struct TypstEngine::Companion {
    core::ChildProcess child;
};

TypstEngine::TypstEngine() : TypstEngine(Options{}) {}
TypstEngine::TypstEngine(Options options) : options_(std::move(options)) {}
// Defined here, where Companion is complete, since destroying the unique_ptr needs the full type.
TypstEngine::~TypstEngine() = default;

const FontLibraryResult& TypstEngine::font_library() {
    std::call_once(library_once_, [&] { library_ = load_plain_font_library(options_.font_candidates); });
    return *library_;
}

// Waits while a compilation is running, because run keeps mu_ until the answer is in.
std::optional<int> TypstEngine::companion_pid() const {
    std::lock_guard lock(mu_);
    if (!companion_) return std::nullopt;
    return int(companion_->child.pid());
}

std::expected<std::string, std::string> TypstEngine::compile(const std::string& source, const CompileExtras& extras) {
    if (options_.keep_source) options_.keep_source(source, extras);
    std::vector<fs::path> fonts;
    const auto& library = font_library();
    if (library) {
        fonts = library->files;
    } else {
        std::vector<std::string> families;
        for (const auto& f : extras.fonts) families.insert(families.end(), f.families.begin(), f.families.end());
        // Without the plain library a source can still be compiled if its own fonts include a CJK
        // family; otherwise the library's error is the answer.
        if (extras.fonts.empty() || !has_cjk_family_name(families)) return std::unexpected(library.error());
    }
    for (const auto& f : extras.fonts)
        if (std::find(fonts.begin(), fonts.end(), f.file) == fonts.end()) fonts.push_back(f.file);
    if (fonts.empty()) return std::unexpected(std::string(kNoChineseFontText));

    core::Json files = core::Json::array();
    for (const auto& [path, bytes] : extras.files) {
        auto id = typst_file_id(path);
        if (!id) return std::unexpected(id.error());
        files.push_back(core::Json::array({*id, core::base64_encode(bytes)}));
    }
    core::Json font_list = core::Json::array();
    for (const auto& f : fonts) font_list.push_back(f.string());
    // Shared by every engine in the process. Answers are paired with requests by the lock in run,
    // not by this number.
    static std::atomic<std::uint64_t> next_id{1};
    core::Json request = {{"id", next_id++}, {"source", source}, {"files", files}, {"fonts", font_list}};
    auto pdf = run(core::to_json_text(request));
    if (!pdf) return pdf;
    auto stamped = pdf::set_pdf_producer(*pdf, options_.producer);
    if (!stamped) return std::unexpected(failed(stamped.error()));
    return std::move(*stamped);
}

std::expected<std::string, std::string> TypstEngine::run(const std::string& request) {
    std::lock_guard lock(mu_);
    if (!companion_) {
        const fs::path dir = options_.companion_dir.empty() ? default_companion_dir() : options_.companion_dir;
        core::ProcessSpec spec;
        spec.program = options_.node;
        spec.args = {(dir / "main.js").string()};
        spec.cwd = dir;
        spec.env_set["TZ"] = options_.time_zone;
        auto child = core::ChildProcess::spawn(spec);
        if (!child) return std::unexpected(failed("无法启动排版进程:" + child.error().text()));
        companion_ = std::make_unique<Companion>(Companion{std::move(*child)});
    }
    auto& child = companion_->child;
    // One deadline covers both the write and the read; starting the process isn't counted.
    const auto deadline = std::chrono::steady_clock::now() + kCompileDeadline;
    // Ends an exchange that can't be continued. Killing the process keeps a late answer from being
    // read as the reply to the next request. Status and stderr are copied out before the reset,
    // since child refers into companion_ and is invalid afterwards.
    auto lost = [&](std::string_view what) -> std::expected<std::string, std::string> {
        const core::ExitStatus status = child.kill_and_reap();
        std::string stderr_text = child.stderr_text();
        companion_.reset();
        std::string why = "排版进程" + std::string(what) + "（" + status.text() + "）";
        // Only the last non-blank line of stderr is quoted: "a\nb\n" adds "b".
        if (auto cut = stderr_text.find_last_not_of("\n "); cut != std::string::npos) {
            stderr_text.resize(cut + 1);
            const auto line = stderr_text.rfind('\n');
            why += ":" + stderr_text.substr(line == std::string::npos ? 0 : line + 1);
        }
        return std::unexpected(failed(why));
    };
    if (auto w = child.write_stdin(request + "\n", core::CancelToken::never(), deadline); !w)
        return lost("意外退出");
    auto line = child.read_line(core::CancelToken::never(), deadline);
    if (!line) return lost(line.error().kind == core::ProcessError::Kind::TimedOut ? "超时未答" : "意外退出");
    if (!*line) return lost("意外退出");
    auto answer = core::parse_json(**line);
    if (!answer || !answer->is_object()) return lost("答复无法读取");
    if (auto pdf = answer->find("pdf"); pdf != answer->end() && pdf->is_string()) {
        auto bytes = core::base64_decode(pdf->get<std::string>());
        if (!bytes) return lost("答复无法读取");
        return std::move(*bytes);
    }
    // Compile errors are a proper answer, so the process stays up for the next request.
    std::vector<std::string> messages;
    if (auto errors = answer->find("errors"); errors != answer->end() && errors->is_array())
        for (const auto& e : *errors)
            if (e.is_string()) messages.push_back(e.get<std::string>());
    return std::unexpected(typst_diagnostics_message(messages));
}

TypstEngine& shared_typst_engine() {
    // Never deleted, so no destructor runs at exit while other code may still use the engine.
    static auto* engine = new TypstEngine();
    return *engine;
}

}  // namespace qm::export_pdf
