/*
 * Prints an HTML file to PDF with a headless local browser, and hands page images back for
 * display. `print_html_pdf` checks the arguments, finds a browser and runs `print_html_to_pdf` on
 * a worker thread. That prints into a temporary folder, counts the pages, renders previews if
 * asked and, when a target was given, publishes the bytes under a free name. The temporary folder
 * goes when the print ends, but the preview images stay under a shared root, where
 * `read_print_preview` later fetches them one by one. Old preview folders are cleared when a later
 * print renders its own.
 */
#include "casework/office_tools/print_html_pdf.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/owner_only.h"
#include "foundation/commands/command_table.h"
#include "case/case_domain/materials.h"
#include "foundation/core/fs.h"
#include "foundation/core/ids.h"
#include "foundation/core/process.h"
#include "foundation/core/utf8.h"
#include "enforcement/enforcement_lookup/launcher.h"
#include "models/host_tools/tool_arm.h"
#include "models/host_tools/trial_print_pages.h"
#include "casework/office_tools/output_files.h"
#include "documents/pdf/pdf.h"
#include "foundation/platform/files.h"

namespace qm::office_tools {

namespace fs = std::filesystem;
using independent_pi::IndependentToolOutcome;

namespace {

constexpr std::uintmax_t kMaxHtmlBytes = 20ull * 1024 * 1024;
constexpr int kMaxPreviewPages = host_tools::kMaxTrialPrintPages;
constexpr std::uint32_t kPreviewDpi = 60;
constexpr auto kPreviewKeep = std::chrono::hours(24);
constexpr std::uintmax_t kMaxPreviewImageBytes = 4ull * 1024 * 1024;
constexpr const char* kClosing = "请逐页看图，检查内容被裁、页脚压字、空白页、表格断行；改完 HTML 再试印，确认后带 path 正式出件。";

// Counts in units of 1024 × 1024 with one decimal: 22,020,096 bytes gives "21.0".
std::string size_mb(std::uintmax_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / (1024.0 * 1024.0)); }

// A folder of its own under the system's temporary folder, removed with
// everything in it when the call ends.
struct PrintFolder {
    fs::path path;
    // The `error_code` overload keeps a failed removal from throwing out of the destructor. The
    // object owns the folder, so a copy of it would delete the folder early.
    ~PrintFolder() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// Tries up to 16 random names. `create_directory` answers false without an error when the folder
// already exists, which leads to the next attempt; a real error ends the search at once.
std::expected<fs::path, std::string> make_print_folder() {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return std::unexpected("无法创建临时目录：" + os_error_text(ec.value()));
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string bytes = core::random_bytes(6);
        std::string name = "quillmark-print-";
        // `sizeof` counts the closing null, so the divisor is 37 - 1 = 36 and the null is never
        // picked; byte 200 gives index 20, "u". The unsigned type keeps the index from going
        // negative.
        for (unsigned char b : bytes) name += kChars[b % (sizeof(kChars) - 1)];
        const fs::path folder = temp / name;
        if (fs::create_directory(folder, ec)) {
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
            return folder;
        }
        if (ec) return std::unexpected("无法创建临时目录：" + os_error_text(ec.value()));
    }
    return std::unexpected("无法创建临时目录：" + os_error_text(EEXIST));
}

// Best effort. Adding an image updates its folder's modification time, so the 24 hours run from
// the last change inside the folder, not from its creation.
void remove_old_previews(const fs::path& root) {
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        // `is_directory` follows links, so links are ruled out separately. Errors on one entry go
        // into `e`, not `ec`, and so do not end the walk.
        if (!it->is_directory(e) || it->is_symlink(e)) continue;
        const auto modified = fs::last_write_time(it->path(), e);
        if (!e && now - modified > kPreviewKeep) fs::remove_all(it->path(), e);
    }
}

// Both fields can be set at once: some images, and a note saying why they are not all. An empty
// note with images means every page has one.
struct Previews {
    std::vector<fs::path> images;
    std::string note;
};

// Does not fail the print: whatever goes wrong here becomes a note in the answer, with the details
// in the diagnostic log. Each run gets a new UUID folder, so images of earlier trials are not
// overwritten.
Previews render_previews(const fs::path& pdf, std::optional<int> pages) {
    Previews out;
    if (!pages) {
        out.note = "页数未能确定，未能生成页图";
        return out;
    }
    // The page images are the lawyer's document: the folders are the
    // user's own (0700; one another user made is refused, never used) and
    // every image is 0600.
    std::error_code ec;
    std::string refused;
    const auto root = print_preview_root();
    fs::path folder;
    if (!root) {
        refused = root.error();
    } else if (auto made = base::ensure_owner_only_directory(*root); !made) {
        refused = made.error().text();
    } else {
        remove_old_previews(*root);
        folder = *root / core::new_uuid_v4();
        if (auto own = base::create_owner_only_directory(folder); !own) refused = own.error().text();
    }
    if (!refused.empty()) {
        base::append_diagnostic_log_line("[print_html_pdf] 页图目录创建失败：" + refused);
        out.note = "未能生成页图（无法创建临时目录）";
        return out;
    }
    std::optional<std::string> failure;
    // A page that fails is skipped and the rest still go on, so file numbers can have gaps:
    // p-1.png, p-3.png. The number is the page's own, not its position in the list.
    for (int page = 1; page <= std::min(*pages, kMaxPreviewPages); ++page) {
        auto png = pdf::render_pdf_page_image(pdf, page, kPreviewDpi);
        if (!png) {
            failure = png.error();
            continue;
        }
        const fs::path image = folder / fmt::format("p-{}.png", page);
        auto file = base::create_owner_only_file(image);
        if (!file) {
            failure = "页图写入失败：" + file.error().text();
            continue;
        }
        if (auto written = core::write_all_fd(file->get(), *png); !written) {
            failure = "页图写入失败：" + written.error().text();
            // Closes the half-written image and then deletes it, so that no broken picture stays
            // in the folder or reaches the list.
            file->reset();
            fs::remove(image, ec);
            continue;
        }
        out.images.push_back(image);
    }
    if (!out.images.empty()) {
        // The page limit is tested first, since a long document has fewer images than pages even
        // when each one rendered. Below the limit, 5 pages with 4 images gives the note about
        // failed pages.
        if (*pages > kMaxPreviewPages)
            out.note = fmt::format("共 {} 页，只给了前 {} 页的预览图", *pages, kMaxPreviewPages);
        else if (static_cast<int>(out.images.size()) < *pages)
            out.note = "部分页面的预览图渲染失败";
        return out;
    }
    // Reached only without a single image, so the folder is of no use and is removed. `failure`
    // holds the last error met, not the first.
    if (failure) base::append_diagnostic_log_line("[print_html_pdf] 页图渲染失败：" + *failure);
    fs::remove_all(folder, ec);
    out.note = "未能生成页图（本机 PDF 渲染组件不可用或渲染失败）；请只核对页数与文件本身";
    return out;
}

}  // namespace

std::expected<fs::path, std::string> print_preview_root() {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) return std::unexpected("无法定位临时目录：" + os_error_text(ec.value()));
    return temp / "quillmark-pdf-check";
}

// Works in two stages: the path must first have the exact shape of a preview path as text, and
// then each level is opened from the one above it. The caller gets the bytes or a message fit to
// show.
std::expected<std::string, std::string> read_print_preview(const fs::path& path) {
    const std::string refused = "只能查看试印生成的页图";
    const auto root = print_preview_root();
    if (!root) return std::unexpected(root.error());
    const fs::path normal = path.lexically_normal();
    // The path must equal its own normal form, so one holding ".." is refused even if it would
    // lead back under the root. The grandparent test fixes the depth: one folder and one file name
    // below the root.
    if (!path.is_absolute() || normal != path || normal.parent_path().parent_path() != *root)
        return std::unexpected(refused);
    const std::string folder = normal.parent_path().filename().string(), name = normal.filename().string();
    if (!core::is_canonical_uuid(folder) || !host_tools::is_trial_print_page_name(name)) return std::unexpected(refused);
    // Each step is opened without following a link, so the image read is
    // the one under the preview folder and nowhere else.
    const auto missing = [&](int error) {
        // ELOOP and ENOTDIR mean that a step was a link or not a folder, so they get the same
        // refusal as a wrong path. ENOENT is ordinary, as old previews are cleared, and asks for a
        // new trial print.
        if (error == ELOOP || error == ENOTDIR) return std::unexpected(refused);
        return std::unexpected(error == ENOENT ? std::string("页图已不存在，请重新试印")
                                               : "页图无法读取：" + os_error_text(error));
    };
    platform::UniqueFd root_fd(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root_fd.valid()) return missing(errno);
    // Opening relative to the descriptor of the folder above ties this step to the folder already
    // opened, even if the path is renamed or replaced meanwhile.
    platform::UniqueFd folder_fd(::openat(root_fd.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_fd.valid()) return missing(errno);
    // O_NONBLOCK matters if the name belongs to a pipe: opening it for reading would otherwise
    // wait for a writer. The regular-file test below then refuses it.
    platform::UniqueFd file(::openat(folder_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return missing(errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return missing(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(refused);
    // Turns down a large file before reading any of it; the same limit is applied again while
    // reading, because the file may grow after `fstat`.
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxPreviewImageBytes) return std::unexpected(std::string("页图过大，无法显示"));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived; this is not a failure, so the
            // read is repeated.
            if (errno == EINTR) continue;
            return missing(errno);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > kMaxPreviewImageBytes) return std::unexpected(std::string("页图过大，无法显示"));
    }
    return bytes;
}

void register_print_preview_commands(commands::CommandTable& table) {
    table.add_async("independent_pi_read_print_preview", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const auto path = QM_TRY(call.arg<std::string>("path"));
        // The handler makes no judgement of its own about where the path leads; the limits on what
        // may be read all lie in `read_print_preview`.
        auto bytes = read_print_preview(fs::path(path));
        if (!bytes) return commands::CommandAnswer::failure(bytes.error());
        return commands::CommandAnswer::bytes(std::move(*bytes));
    });
}

// The letter test is what separates a page from the page tree: "/Type /Page" also matches the
// start of "/Type /Pages", where the following "s" rules it out. A marker at the very end of the
// data counts.
std::size_t count_pdf_page_markers(std::string_view pdf, std::string_view marker) {
    std::size_t count = 0;
    for (std::size_t at = pdf.find(marker); at != std::string_view::npos; at = pdf.find(marker, at + marker.size())) {
        const std::size_t next = at + marker.size();
        const bool letter = next < pdf.size() && ((pdf[next] >= 'A' && pdf[next] <= 'Z') || (pdf[next] >= 'a' && pdf[next] <= 'z'));
        if (!letter) ++count;
    }
    return count;
}

std::optional<std::string> html_file_url(const fs::path& path) {
    if (!path.is_absolute()) return std::nullopt;
    std::string url = "file://";
    for (unsigned char c : path.string()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos;
        url += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    return url;
}

std::expected<PrintRequest, std::string> read_print_html_pdf_args(const core::Json& args, const fs::path& cwd) {
    auto html = independent_pi::read_required_text(args, "html_path");
    if (!html) return std::unexpected(std::string("html_path 必填"));
    const fs::path html_path = independent_pi::resolve_tool_path(*html, cwd);
    const std::string ext = core::ascii_lower(html_path.extension().string());
    if (ext != ".html" && ext != ".htm") return std::unexpected(std::string("html_path 只支持 .html / .htm 文件"));
    std::error_code ec;
    // The working folder is resolved as well because the HTML path is compared in canonical form;
    // with a link in only one of them, a file inside could look as if it were outside.
    const fs::path real_cwd = fs::canonical(cwd, ec);
    if (ec) return std::unexpected(std::string("工作目录无法解析"));
    PrintRequest r;
    // Resolving links before the containment test means that a link inside the folder is judged by
    // where it leads. The tests that follow, and the print itself, use this resolved path.
    r.html = fs::canonical(html_path, ec);
    if (ec) return std::unexpected(std::string("html_path 文件不存在或不可读"));
    if (!case_domain::path_is_within(r.html, real_cwd)) return std::unexpected(std::string("html_path 必须在本会话工作目录内"));
    const auto status = fs::symlink_status(r.html, ec);
    if (ec) return std::unexpected(std::string("html_path 文件不存在或不可读"));
    if (!fs::is_regular_file(status)) return std::unexpected(std::string("html_path 必须是普通文件"));
    r.size = fs::file_size(r.html, ec);
    if (ec) return std::unexpected(std::string("html_path 文件不存在或不可读"));
    if (r.size > kMaxHtmlBytes)
        return std::unexpected(fmt::format("html_path 文件过大（{} MB），超过 {} MB 上限", size_mb(r.size), kMaxHtmlBytes / (1024 * 1024)));
    // A `path` that is absent, null or blank leaves `target` empty, which makes this a trial
    // print; any other type is an error.
    if (args.contains("path") && !args["path"].is_null()) {
        if (!args["path"].is_string()) return std::unexpected(std::string("path 必须是文字"));
        const std::string_view wanted = core::trim_unicode_whitespace(args["path"].get_ref<const std::string&>());
        if (!wanted.empty()) {
            if (!core::is_valid_utf8(wanted)) return std::unexpected(std::string("path 含无法识别的字符"));
            auto target = resolve_session_write_target(independent_pi::resolve_tool_path(wanted, cwd).string(), cwd, {"pdf"});
            if (!target) return std::unexpected(target.error());
            r.target = std::move(*target);
        }
    }
    // Absent or null keeps the default of true, so previews are left out only on an explicit
    // false.
    if (args.contains("preview_pages") && !args["preview_pages"].is_null()) {
        if (!args["preview_pages"].is_boolean()) return std::unexpected(std::string("preview_pages 必须是 true 或 false"));
        r.preview_pages = args["preview_pages"].get<bool>();
    }
    return r;
}

// Prints into a temporary folder and takes the finished PDF into memory, so the saved copy is
// written from `bytes` and only after the output has passed its checks.
std::expected<PrintAnswer, std::string> print_html_to_pdf(const PrintRequest& request, const fs::path& browser,
                                                          const fs::path& cwd, const PrintOptions& options,
                                                          const core::CancelToken& cancel) {
    auto made = make_print_folder();
    if (!made) return std::unexpected(made.error());
    // Owns the browser profile and the raw PDF and deletes both on every way out, so whatever
    // needs `out` must run before this function returns.
    const PrintFolder folder{*made};
    // With a profile already in use, Chrome would pass the request to the running browser and
    // exit, and the process started here would not do the printing.
    const fs::path profile = folder.path / "profile", out = folder.path / "out.pdf";
    const auto url = html_file_url(request.html);
    if (!url) return std::unexpected(std::string("html_path 无法转成本地网址"));
    core::ProcessSpec spec;
    spec.program = browser;
    // The virtual time budget lets timers in the page run through up to 5000 ms of page time
    // before printing, so content drawn late by scripts can still appear.
    spec.args = {"--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check", "--hide-scrollbars",
                 "--no-pdf-header-footer", "--run-all-compositor-stages-before-draw", "--virtual-time-budget=5000",
                 // Nothing listens at port 9: the page can fetch nothing,
                 // and loopback requests are sent there as well.
                 "--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=<-loopback>",
                 "--user-data-dir=" + profile.string(), "--print-to-pdf=" + out.string()};
    // Extra arguments come after the fixed ones, and the address stays last.
    spec.args.insert(spec.args.end(), options.extra_args.begin(), options.extra_args.end());
    spec.args.push_back(*url);
    spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.time_limit);
    spec.stdout_cap = 1024 * 1024;
    spec.stderr_cap = 1024 * 1024;
    // A stop of the turn kills the browser at once; nothing is kept.
    auto ran = core::run_process(spec, cancel);
    if (!ran) {
        // A stop and a timeout get texts of their own because the user's next step differs:
        // nothing to mend after a stop, the HTML to look at after a timeout.
        switch (ran.error().kind) {
            case core::ProcessError::Kind::Spawn: return std::unexpected("无法启动本机浏览器：" + ran.error().io.text());
            case core::ProcessError::Kind::Cancelled: return std::unexpected(std::string(kPrintStopped));
            case core::ProcessError::Kind::TimedOut:
                return std::unexpected(fmt::format(
                    "浏览器打印超过 {} 秒仍未完成，已终止；请检查 HTML 里有没有死循环脚本或体量过大的内容", options.time_limit.count()));
            default: return std::unexpected("无法确认浏览器状态：" + ran.error().text());
        }
    }
    // The output file decides success, not the exit status; the status is only quoted when there
    // is no PDF to open.
    std::ifstream in(out, std::ios::binary);
    if (!in)
        return std::unexpected(fmt::format("浏览器没有生成 PDF（退出状态 {}）；请检查这份 HTML 能否在浏览器里正常打开",
                                           ran->status.text()));
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    if (bytes.size() <= 3 || !bytes.starts_with("%PDF")) return std::unexpected(std::string("浏览器输出的不是有效的 PDF"));

    std::optional<int> pages;
    // The PDF library's count is preferred. If it fails or is not positive, page markers in the
    // raw bytes are counted in both spellings, with and without the space; one place cannot match
    // both, so the sum counts nothing twice. No markers leaves `pages` empty rather than 0.
    if (auto counted = pdf::pdf_page_count(out); counted && *counted > 0) pages = *counted;
    else if (const std::size_t marked = count_pdf_page_markers(bytes, "/Type /Page") + count_pdf_page_markers(bytes, "/Type/Page"))
        pages = static_cast<int>(marked);
    if (cancel.is_cancelled()) return std::unexpected(std::string(kPrintStopped));
    Previews previews;
    if (request.preview_pages) previews = render_previews(out, pages);

    std::optional<fs::path> saved;
    if (request.target) {
        // Rendering can take a while, so the stop is checked again here. This is the last check:
        // once publishing starts, a stop no longer prevents the file.
        if (cancel.is_cancelled()) return std::unexpected(std::string(kPrintStopped));
        std::error_code ec;
        fs::create_directories(request.target->parent_path(), ec);
        if (ec) return std::unexpected("无法创建目标目录：" + os_error_text(ec.value()));
        // The file may end up under another name than asked: if 函.pdf is taken it becomes
        // 函（2）.pdf. The answer therefore shows `saved`, not the requested target.
        auto written = publish_under_free_name(*request.target, bytes);
        if (!written) return std::unexpected(written.error());
        saved = *written;
    }
    base::append_diagnostic_log_line(fmt::format("[print_html_pdf] pages={} bytes={} saved={} previews={}",
                                                 pages ? std::to_string(*pages) : std::string("?"), bytes.size(),
                                                 saved.has_value(), previews.images.size()));
    const std::string pages_text = pages ? fmt::format("共 {} 页", *pages) : std::string("页数未能确定");
    // Chosen from the whole path, ignoring case; whatever does not contain "edge", Chromium
    // included, is called Chrome.
    const std::string name = core::ascii_lower(browser.string()).find("edge") != std::string::npos ? "Edge" : "Chrome";
    std::string answer = saved ? fmt::format("已打印「{}」，{}，排版：网页版式（本机 {} 打印）。", display_relative_path(*saved, cwd),
                                             pages_text, name)
                               : fmt::format("试印完成，{}（未保存到文件夹）。", pages_text);
    if (request.preview_pages) {
        if (!previews.images.empty()) {
            host_tools::append_trial_print_pages(answer, previews.images);
        }
        if (!previews.note.empty()) answer += "\n" + previews.note + "。";
    }
    answer += "\n";
    answer += kClosing;
    // The images are moved out only now, after the log line and the answer text have used them.
    return PrintAnswer{std::move(answer), std::move(previews.images)};
}

IndependentToolOutcome print_html_pdf(const core::Json& args, const independent_pi::IndependentToolContext& context,
                                      const PrintOptions& options) {
    // Failures go through here, so each is logged in plain form and returned in the tool's own
    // failure wording with the error flag set.
    const auto fail = [](const std::string& text) {
        base::append_diagnostic_log_line("[print_html_pdf] failed: " + text);
        return IndependentToolOutcome{independent_pi::tool_failure_text("print_html_pdf", text), true};
    };
    auto request = read_print_html_pdf_args(args, context.cwd);
    if (!request) return fail(request.error());
    // A browser given in the options wins, and the search of the machine is then not run at all.
    const auto browser = options.browser ? options.browser : enforcement_lookup::find_local_browser_executable();
    if (!browser) return fail("本机没有找到 Chrome 或 Edge，无法按网页版式打印；请改用 export_document 导出");
    // The print runs on a worker of its own and is awaited; a worker that
    // ends by an exception is a failed print, never a lost answer.
    auto worker = std::async(std::launch::async, [&] {
        // Runs on the worker, so an exception thrown by the hook takes the same way as one from
        // the print. The captured references stay valid because `worker.get()` waits before this
        // function returns.
        if (options.on_worker_start) options.on_worker_start();
        return print_html_to_pdf(*request, *browser, context.cwd, options, context.cancel);
    });
    // Starts out as the failure, so when `get()` rethrows the worker's exception both handlers
    // need only log it.
    std::expected<PrintAnswer, std::string> answer = std::unexpected(std::string(kPrintWorkerFailed));
    try {
        answer = worker.get();
    } catch (const std::exception& e) {
        base::append_diagnostic_log_line(std::string("[print_html_pdf] worker ended abnormally: ") + e.what());
    } catch (...) {
        base::append_diagnostic_log_line("[print_html_pdf] worker ended abnormally");
    }
    if (!answer) return fail(answer.error());
    IndependentToolOutcome outcome{std::move(answer->text), false};
    for (const auto& image : answer->previews) outcome.preview_images.push_back(image.string());
    return outcome;
}

}  // namespace qm::office_tools
