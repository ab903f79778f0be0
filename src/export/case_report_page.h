// The case analysis report as a stand-alone HTML page for reading on screen,
// printing on A4 and handing over: cover, contents (two sections or more),
// the body with numbered section anchors, and a footer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qm::exports {

// The page with `now` as its generation time, shown at UTC+8 whatever the
// machine's zone. Never fails.
std::string render_case_report_html(std::string_view title, std::string_view markdown,
                                    std::chrono::system_clock::time_point now);
std::string render_case_report_html(std::string_view title, std::string_view markdown);

}  // namespace qm::exports
