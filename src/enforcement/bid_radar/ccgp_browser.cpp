/*
 * Drives a browser through a script in a child process, exchanging one JSON object per line.
 * Starting writes the scripts into a fresh work folder, spawns the runtime and waits until the
 * script reports ready. Loading a page sends a numbered request and waits for the answer with that
 * number. Closing asks the script to quit, ends its process group and removes the folder. The
 * browser object carries the child, the folder and the request counter between these calls, so
 * pages can be loaded only between start and close.
 */
#include "enforcement/bid_radar/ccgp_browser.h"

#include <fmt/format.h>
#include <signal.h>

#include <fstream>
#include <thread>
#include <vector>

#include "enforcement/bid_radar/source_text.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/json_text.h"
#include "embedded/ccgp_cdp_page.h"
#include "embedded/ccgp_scripts.h"

namespace qm::bid_radar {

namespace fs = std::filesystem;

namespace {

BidRadarError fetch_error(std::string message) { return BidRadarError::fetch(std::string(kCcgpName), std::move(message)); }

std::expected<void, std::string> write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes what is still buffered, so a write error such as a full disk may show only
    // now; hence the stream is tested once more afterwards.
    out.close();
    if (!out) return std::unexpected(std::string("write failed"));
    return {};
}

// The next answer line that is a JSON object.
std::expected<Json, std::string> read_answer(core::ChildProcess& child, const core::CancelToken& cancel,
                                             core::Deadline deadline) {
    // Lines that are not JSON objects are skipped, so other output of the script does not disturb
    // the exchange. The deadline is a fixed point in time, and skipped lines do not extend it.
    for (;;) {
        auto line = child.read_line(cancel, deadline);
        if (!line) return std::unexpected(line.error().text());
        // A successful read without a line means that the output has ended.
        if (!*line) return std::unexpected(std::string("页面脚本已退出"));
        auto json = core::parse_json(**line);
        if (json && json->is_object()) return *json;
    }
}

}  // namespace

// The codes may stand anywhere in a longer message. Only failures to get a connection at all are
// listed, so net::ERR_CONNECTION_RESET, for instance, gives false.
bool page_made_no_connection(std::string_view message) {
    for (std::string_view code : {"net::ERR_INTERNET_DISCONNECTED", "net::ERR_NAME_NOT_RESOLVED",
                                  "net::ERR_NAME_RESOLUTION_FAILED", "net::ERR_ADDRESS_UNREACHABLE",
                                  "net::ERR_CONNECTION_REFUSED", "net::ERR_CONNECTION_TIMED_OUT",
                                  "net::ERR_CONNECTION_FAILED"})
        if (message.find(code) != std::string_view::npos) return true;
    return false;
}

// The view is empty when the embedded table has no file of this name.
std::string_view ccgp_fetch_script_text() {
    const auto* f = embedded::ccgp_scripts::find("ccgp_fetch.js");
    return f ? f->bytes : std::string_view();
}

std::string_view ccgp_cdp_page_script_text() {
    const auto* f = embedded::ccgp_cdp_page::find("cdp_page.js");
    return f ? f->bytes : std::string_view();
}

// Makes up to four tries with 200 ms after each failed one, because a process that is just ending
// may still hold or write files there. A folder that no longer exists counts as removed. Giving up
// is silent; a work folder that remains can be taken away later by clear_leftover_ccgp_folders.
void remove_folder_retrying(const fs::path& folder) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (!ec || !fs::exists(folder, ec)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

namespace {

// "ccgp-" and a UUID as new_uuid_v4 writes it: 8-4-4-4-12 lower-case hex.
bool is_work_folder_name(std::string_view name) {
    constexpr std::string_view kPrefix = "ccgp-";
    if (!name.starts_with(kPrefix)) return false;
    const std::string_view id = name.substr(kPrefix.size());
    // 32 hex digits and four dashes.
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        // The first group of eight digits puts a dash at index 8; each group of four with its dash
        // then adds five, giving 13, 18 and 23. The last twelve digits fill 24 to 35.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

// Goes by the folder name alone, so it must not run while a browser started from the same base is
// open: that browser's work folder matches too.
void clear_leftover_ccgp_folders(const fs::path& work_base) {
    std::error_code ec;
    // symlink_status does not follow links, so a base that is itself a link is left alone along
    // with whatever it points at.
    if (!fs::is_directory(fs::symlink_status(work_base, ec))) return;
    // Collected first and removed after the walk, because it is unspecified whether a running
    // directory_iterator notices entries deleted meanwhile.
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(work_base, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // is_directory follows links, so a link to a directory needs the second test to be left
        // out.
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        if (is_work_folder_name(it->path().filename().string())) leftovers.push_back(it->path());
    }
    // remove_all takes links inside away as links, never what they point at.
    for (const fs::path& folder : leftovers) remove_folder_retrying(folder);
}

std::expected<std::unique_ptr<CcgpBrowser>, BidRadarError> start_ccgp_browser(const CcgpBrowserTools& tools) {
    auto browser = std::make_unique<CcgpBrowser>();
    // The UUID gives each browser a folder of its own. is_work_folder_name recognises exactly this
    // form, so the two have to change together.
    browser->work_folder = tools.work_base / ("ccgp-" + core::new_uuid_v4());
    std::error_code ec;
    fs::create_directories(browser->work_folder, ec);
    if (ec) return std::unexpected(fetch_error("无法准备浏览器工作目录：" + ec.message()));
    const fs::path scripts = browser->work_folder / "bid-radar";
    const fs::path library = browser->work_folder / "enforcement-lookup";
    const fs::path profile = browser->work_folder / "ccgp-profile";
    for (const fs::path& dir : {scripts, library, profile}) {
        fs::create_directories(dir, ec);
        if (ec) {
            remove_folder_retrying(browser->work_folder);
            return std::unexpected(fetch_error("无法写出浏览器脚本：" + ec.message()));
        }
    }
    for (const auto& [path, text] : {std::pair{scripts / "ccgp_fetch.js", ccgp_fetch_script_text()},
                                     std::pair{library / "cdp_page.js", ccgp_cdp_page_script_text()}}) {
        if (auto w = write_file(path, text); !w) {
            remove_folder_retrying(browser->work_folder);
            return std::unexpected(fetch_error("无法写出浏览器脚本：" + w.error()));
        }
    }
    core::ProcessSpec spec;
    spec.program = tools.runtime_executable;
    spec.args = {"run", (scripts / "ccgp_fetch.js").string()};
    spec.cwd = scripts;
    // With this variable set, an executable built with Bun acts as the bun command line, so "run"
    // and the script path are taken as bun's own arguments.
    spec.env_set["BUN_BE_BUN"] = "1";
    spec.stderr_cap = 64 * 1024;
    auto child = core::ChildProcess::spawn(spec);
    if (!child) {
        remove_folder_retrying(browser->work_folder);
        return std::unexpected(fetch_error("无法启动浏览器：" + child.error().text()));
    }
    browser->child.emplace(std::move(*child));
    const Json hello{{"executablePath", tools.browser_executable.string()},
                     {"profileRoot", profile.string()},
                     {"headless", tools.headless}};
    // One deadline covers both sending the greeting and waiting for the answer, 150 seconds
    // together. Neither step can be cancelled, as both get a token that never fires.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    auto written = browser->child->write_stdin(core::to_json_text(hello) + "\n", core::CancelToken::never(), deadline);
    std::string reason;
    if (!written) {
        reason = written.error().text();
    } else if (auto answer = read_answer(*browser->child, core::CancelToken::never(), deadline); !answer) {
        reason = answer.error();
    } else if (answer->value("type", "") != "ready") {
        reason = answer->value("message", "浏览器没有就绪");
    }
    if (!reason.empty()) {
        // The child goes before the folder, so that it cannot write into the folder while it is
        // being removed.
        browser->child->kill_and_reap();
        browser->child.reset();
        remove_folder_retrying(browser->work_folder);
        return std::unexpected(fetch_error("无法启动浏览器：" + reason));
    }
    return browser;
}

std::expected<CcgpPage, BidRadarError> ccgp_load_page(CcgpBrowser& browser, std::string_view url,
                                                      const core::CancelToken& cancel, std::string_view site_name) {
    // Hides the function of the same name above, so that errors name the site the caller passed
    // instead of kCcgpName.
    const auto fetch_error = [&](std::string message) {
        return BidRadarError::fetch(std::string(site_name), std::move(message));
    };
    if (!browser.child) return std::unexpected(fetch_error("浏览器已关闭"));
    // Each request uses up a number even if it fails, which lets a late answer be told from the
    // one being waited for.
    const std::uint64_t id = browser.next_id++;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const Json request{{"cmd", "get"}, {"id", id}, {"url", std::string(url)}};
    if (auto w = browser.child->write_stdin(core::to_json_text(request) + "\n", cancel, deadline); !w)
        return std::unexpected(fetch_error(std::string(url) + "：" + w.error().text()));
    for (;;) {
        auto answer = read_answer(*browser.child, cancel, deadline);
        if (!answer) return std::unexpected(fetch_error(std::string(url) + "：" + answer.error()));
        // If request 4 ran into its deadline and request 5 is waiting, a page that still arrives
        // for 4 is dropped here. Lines without a numeric id are passed over as well.
        if (!answer->contains("id") || !(*answer)["id"].is_number() || (*answer)["id"].get<std::uint64_t>() != id)
            continue;
        if (answer->value("type", "") != "page") {
            const std::string message = answer->value("message", "页面没有打开");
            auto error = fetch_error(std::string(url) + "：" + message);
            // A load that was cancelled is not put down to the network, even when the message
            // holds one of the codes.
            error.unreachable = page_made_no_connection(message) && !cancel.is_cancelled();
            return std::unexpected(std::move(error));
        }
        CcgpPage page;
        // For a missing key, [] yields null, which is no integer, so the status stays unset. The
        // range check below lets such a page through.
        if ((*answer)["status"].is_number_integer()) page.status = (*answer)["status"].get<int>();
        page.url = answer->value("url", std::string(url));
        page.html = answer->value("html", "");
        if (page.status && (*page.status < 200 || *page.status > 299)) {
            auto error = fetch_error(fmt::format("{} 返回 HTTP {}", url, *page.status));
            error.http_status = page.status;
            return std::unexpected(std::move(error));
        }
        // Such a page can arrive with a status of 200, so the content has to be checked as well as
        // the status.
        if (page_is_rate_limited(page.html)) return std::unexpected(BidRadarError::rate_limited(std::string(site_name), std::string(url)));
        return page;
    }
}

// The quit request, the closed input and the wait share one deadline of eight seconds. A failed
// write is ignored, because closing the input and the kill further down still follow.
void close_ccgp_browser(CcgpBrowser& browser) {
    if (browser.child) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        (void)browser.child->write_stdin(core::to_json_text(Json{{"cmd", "quit"}}) + "\n", core::CancelToken::never(),
                                         deadline);
        browser.child->close_stdin();
        // Read before the child is reaped and used as the group number below, where a negative
        // argument makes kill address the whole group. The test for a positive value matters
        // because kill with 0 would hit the caller's own group.
        const pid_t group = browser.child->pid();
        const bool ended = browser.child->wait(core::CancelToken::never(), deadline).has_value();
        // The browser the script started is in the runtime's process group,
        // which may outlive the runtime itself.
        if (ended && group > 0) ::kill(-group, SIGKILL);
        // Also ends a child that did not finish before the deadline.
        browser.child->kill_and_reap();
        browser.child.reset();
    }
    // Runs even when the child is already gone, so a second close just tries the folder again.
    remove_folder_retrying(browser.work_folder);
}

}  // namespace qm::bid_radar
