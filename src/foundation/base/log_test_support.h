// The diagnostic log's ring is one per process, shared by every test that
// runs in it: a test that counts or looks for its own lines reads them from
// a mark made before it logged anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/diagnostic_log.h"

namespace qm::base::testing {

class LogMark {
public:
    LogMark() : before_(recent_log_lines()) {}

    // The ring's lines added since the mark, oldest first. The ring drops
    // its oldest lines when full, so the lines seen at the mark are matched
    // as a run at the start of the ring, however many fell off.
    std::vector<std::string> lines() const {
        std::vector<std::string> now = recent_log_lines();
        for (std::size_t dropped = 0; dropped <= before_.size(); ++dropped) {
            const std::size_t kept = before_.size() - dropped;
            if (kept > now.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < kept && same; ++i) same = now[i] == before_[dropped + i];
            if (same) return {now.begin() + static_cast<std::ptrdiff_t>(kept), now.end()};
        }
        return now;
    }

    // The new lines that contain `needle`.
    std::vector<std::string> lines_with(std::string_view needle) const {
        std::vector<std::string> out;
        for (auto& line : lines())
            if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
        return out;
    }

private:
    std::vector<std::string> before_;
};

}  // namespace qm::base::testing
