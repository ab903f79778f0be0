// The page fetcher of 中国政府采购网: our page script in the agent runtime's
// JavaScript mode, driving the local Chrome, Edge or Chromium, one page at a
// time over a line protocol. The site answers ordinary HTTP clients with a
// challenge page, so its lists are read in a real browser.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "enforcement/bid_radar/records.h"
#include "foundation/core/cancel.h"
#include "foundation/core/process.h"

namespace qm::bid_radar {

inline constexpr std::string_view kCcgpName = "中国政府采购网";

// What the fetcher needs from the machine; composed at start-up.
struct CcgpBrowserTools {
    std::filesystem::path runtime_executable;
    std::filesystem::path browser_executable;
    // Each fetcher works in "ccgp-<uuid>" below this folder.
    std::filesystem::path work_base;
    bool headless = true;
};

struct CcgpBrowser {
    std::optional<core::ChildProcess> child;
    std::filesystem::path work_folder;
    std::uint64_t next_id = 1;
};

struct CcgpPage {
    std::optional<int> status;
    std::string url;
    std::string html;
};

// Writes the scripts into a fresh work folder, starts the runtime on them
// and waits until the browser is up.
std::expected<std::unique_ptr<CcgpBrowser>, BidRadarError> start_ccgp_browser(const CcgpBrowserTools& tools);
// Whether the browser's message for a page that did not load says it made no
// connection: no network, no name, no route, no answer to the connect.
bool page_made_no_connection(std::string_view message);
// One page; an HTTP status outside 200–299, the site's rate-limit page and
// a dead fetcher are errors of the site named (中国政府采购网 unless told).
// A page that made no connection is an error marked unreachable.
std::expected<CcgpPage, BidRadarError> ccgp_load_page(CcgpBrowser& browser, std::string_view url,
                                                      const core::CancelToken& cancel,
                                                      std::string_view site_name = kCcgpName);
// Asks the fetcher to quit, waits at most 8 s, then ends its whole process
// group and removes the work folder. Never fails.
void close_ccgp_browser(CcgpBrowser& browser);

// Removes the folder and everything in it, retrying three times 200 ms
// apart; a missing folder counts as removed.
void remove_folder_retrying(const std::filesystem::path& folder);

// Removes the "ccgp-<uuid>" folders left below `work_base` by a fetcher
// whose program died before closing it. Only real folders of that name
// directly below a real `work_base` go; links are never followed. Call it
// only while holding the run lock, so no live fetcher works there.
void clear_leftover_ccgp_folders(const std::filesystem::path& work_base);

std::string_view ccgp_fetch_script_text();
std::string_view ccgp_cdp_page_script_text();

}  // namespace qm::bid_radar
