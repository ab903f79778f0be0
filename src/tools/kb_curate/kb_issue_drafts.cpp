/*
 * Holds issue drafts in memory until they are committed, behind one mutex for the whole process.
 * Adding a draft first clears out old ones and then drops from the front until count and size fit.
 * Taking a draft returns a copy and leaves it stored, so it goes only by removal, age or lack of
 * room. Ids of drafts cleared for age are remembered for a while, so a late request hears expired
 * and not not_found. The key function below is separate and compares law references.
 */
#include "tools/kb_curate/kb_issue_drafts.h"

#include <deque>
#include <mutex>

#include "foundation/core/utf8.h"

namespace qm::kb_curate {

namespace {

struct Store {
    std::mutex mutex;
    std::deque<KbIssueDraft> drafts;
    std::deque<std::string> expired;  // at most 32 ids
    std::function<MonoTime()> clock;
};

Store& store() {
    // Not freed, so the store stays usable while other static objects are destroyed at exit.
    static auto* s = new Store();
    return *s;
}

// A draft exactly as old as the lifetime counts as old.
bool is_old(const KbIssueDraft& d, MonoTime now) {
    // A clock that went back leaves the draft alive.
    return now >= d.created_at && now - d.created_at >= kIssueDraftLifetime;
}

// The caller must hold the mutex.
void prune(Store& s, MonoTime now) {
    for (auto it = s.drafts.begin(); it != s.drafts.end();) {
        if (!is_old(*it, now)) {
            ++it;
            continue;
        }
        if (s.expired.size() >= 32) s.expired.pop_front();
        s.expired.push_back(it->id);
        it = s.drafts.erase(it);
    }
}

}  // namespace

void set_issue_draft_clock_for_testing(std::function<MonoTime()> now) {
    std::lock_guard lock(store().mutex);
    store().clock = std::move(now);
}

MonoTime issue_draft_now() {
    std::function<MonoTime()> clock;
    {
        std::lock_guard lock(store().mutex);
        clock = store().clock;
    }
    // Called after the lock is released, so a clock function may itself use the store.
    return clock ? clock() : std::chrono::steady_clock::now();
}

void put_issue_draft(KbIssueDraft draft) {
    // Read before locking: issue_draft_now takes the same mutex, which is not recursive.
    const MonoTime now = issue_draft_now();
    Store& s = store();
    std::lock_guard lock(s.mutex);
    prune(s, now);
    s.drafts.push_back(std::move(draft));
    auto total = [&] {
        std::uint64_t t = 0;
        for (const auto& d : s.drafts) t += d.size;
        return t;
    };
    // The new draft counts too, so one larger than the byte limit pushes out the others and then
    // itself.
    while (!s.drafts.empty() && (s.drafts.size() > kIssueDraftCapacity || total() > kIssueDraftBytes))
        s.drafts.pop_front();
}

std::expected<KbIssueDraft, std::string> take_issue_draft(const std::string& id) {
    const MonoTime now = issue_draft_now();
    Store& s = store();
    std::lock_guard lock(s.mutex);
    for (auto it = s.drafts.begin(); it != s.drafts.end(); ++it) {
        if (it->id != id) continue;
        if (is_old(*it, now)) {
            // The id is not added to the expired list, so a second request gets not_found.
            s.drafts.erase(it);
            return std::unexpected("expired");
        }
        return *it;
    }
    prune(s, now);
    for (auto it = s.expired.begin(); it != s.expired.end(); ++it) {
        if (*it != id) continue;
        // Reported once and then forgotten.
        s.expired.erase(it);
        return std::unexpected("expired");
    }
    return std::unexpected("not_found");
}

void remove_issue_draft(const std::string& id) {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    std::erase_if(s.drafts, [&](const KbIssueDraft& d) { return d.id == id; });
}

void clear_issue_drafts_for_testing() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.drafts.clear();
    s.expired.clear();
}

// Whitespace is dropped, so 民 法典 and 民法典 give the same key. The separators keep the fields apart:
// "ab" with "c" differs from "a" with "bc". A missing date equals an empty one.
std::string law_ref_identity_key(const HeaderLawRef& ref) {
    auto squeeze = [](std::string_view t) {
        std::string out;
        for (core::Utf8Step s : core::Utf8Scalars(t))
            if (!core::is_unicode_whitespace(s.scalar)) core::append_utf8(out, s.scalar);
        return out;
    };
    return squeeze(ref.law) + '\x1f' + squeeze(ref.article) + '\x1f' + squeeze(ref.suffix) + '\x1f' +
           squeeze(ref.effective.value_or(""));
}

}  // namespace qm::kb_curate
