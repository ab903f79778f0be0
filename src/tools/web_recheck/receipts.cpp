/*
 * Turns a batch receipt into JSON and back, and keeps it as one file per batch in a folder per
 * run. write_receipt checks both ids before they become path names, then replaces the file whole.
 * list_run_receipts reads a run's folder, drops what does not parse or belongs elsewhere, and
 * returns the rest oldest first. collect_item_history relies on that order: a later result
 * overwrites an earlier one for the same item.
 */
#include "tools/web_recheck/receipts.h"

#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>

#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"

namespace qm::web_recheck {

namespace fs = std::filesystem;

// Trimming comes before the cut, so leading blanks do not use up the 80 characters. A text of
// blanks alone comes back as absent, and its member is then left out of the JSON.
std::optional<std::string> clip_receipt_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto trimmed = core::trim_unicode_whitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(core::prefix_scalars(trimmed, 80));
}

// The member names must stay the same as those parse_receipt asks for. Optional values are left
// out when unset rather than written as null, because the reader takes a null for a wrong type and
// refuses the file.
Json receipt_json(const ReceiptFile& r) {
    Json j = Json::object();
    j["version"] = r.version;
    j["dataSpaceId"] = r.data_space_id;
    j["sessionId"] = r.session_id;
    j["runId"] = r.run_id;
    j["batchId"] = r.batch_id;
    j["state"] = batch_state_name(r.state);
    j["creditsUsed"] = r.credits_used;
    j["startedAt"] = r.started_at;
    if (r.finished_at) j["finishedAt"] = *r.finished_at;
    Json items = Json::array();
    for (const auto& it : r.items) {
        Json i = Json::object();
        i["itemKey"] = it.item_key;
        i["status"] = item_status_name(it.status);
        if (it.validity_text) i["validityText"] = *it.validity_text;
        if (it.implement_date) i["implementDate"] = *it.implement_date;
        i["credits"] = it.credits;
        if (it.checked_at) i["checkedAt"] = *it.checked_at;
        i["applied"] = it.applied;
        if (it.applied_at) i["appliedAt"] = *it.applied_at;
        items.push_back(std::move(i));
    }
    j["items"] = std::move(items);
    return j;
}

namespace {

// A member read once: absent, or of the wanted type, else the file is bad.
struct Reader {
    const Json& object;
    // Set by the first failed read and not cleared again, so a caller can read all members in a
    // row and test once at the end. Until that test the returned values may be mere defaults.
    bool bad = false;
    const Json* get(const char* key) const {
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    }
    std::optional<std::string> text(const char* key, bool required) {
        const Json* v = get(key);
        if (!v) {
            if (required) bad = true;
            return std::nullopt;
        }
        if (!v->is_string()) {
            bad = true;
            return std::nullopt;
        }
        return v->get<std::string>();
    }
    // A negative number, a fraction or anything above 4294967295 marks the file bad instead of
    // being cut to 32 bits.
    std::optional<std::uint32_t> u32(const char* key, bool required) {
        const Json* v = get(key);
        if (!v) {
            if (required) bad = true;
            return std::nullopt;
        }
        if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 0xFFFFFFFFull) {
            bad = true;
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(v->get<std::uint64_t>());
    }
};

}  // namespace

std::optional<ReceiptFile> parse_receipt(std::string_view text) {
    // Our reader refuses a member given twice.
    core::JsonReadOptions options;
    options.duplicate_keys = core::DuplicateKeys::Refuse;
    auto parsed = core::parse_json(text, options);
    // Anything but an object at the top is refused here, since Reader looks members up by name.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Reader r{*parsed};
    ReceiptFile out;
    // The number is only read here; list_run_receipts is what insists on version 1.
    out.version = r.u32("version", true).value_or(0);
    out.data_space_id = r.text("dataSpaceId", true).value_or("");
    out.session_id = r.text("sessionId", true).value_or("");
    out.run_id = r.text("runId", true).value_or("");
    out.batch_id = r.text("batchId", true).value_or("");
    const auto state = r.text("state", true);
    out.credits_used = r.u32("creditsUsed", true).value_or(0);
    out.started_at = r.text("startedAt", true).value_or("");
    out.finished_at = r.text("finishedAt", false);
    const Json* items = r.get("items");
    // This test has to come before state is dereferenced: a missing or mistyped state has set bad,
    // so past this line the optional holds a value.
    if (r.bad || !items || !items->is_array()) return std::nullopt;
    const auto st = parse_batch_state(*state);
    if (!st) return std::nullopt;
    out.state = *st;
    // One unreadable item rejects the whole receipt, so a history is not built from part of a
    // batch.
    for (const Json& item : *items) {
        if (!item.is_object()) return std::nullopt;
        Reader ir{item};
        ReceiptItem ri;
        ri.item_key = ir.text("itemKey", true).value_or("");
        const auto status = ir.text("status", true);
        ri.validity_text = ir.text("validityText", false);
        ri.implement_date = ir.text("implementDate", false);
        ri.credits = ir.u32("credits", true).value_or(0);
        ri.checked_at = ir.text("checkedAt", false);
        // An absent member keeps the default false; a present one must be a boolean, and even null
        // is refused.
        if (const Json* a = ir.get("applied")) {
            if (!a->is_boolean()) return std::nullopt;
            ri.applied = a->get<bool>();
        }
        ri.applied_at = ir.text("appliedAt", false);
        // As with the batch state, the check stands before status is dereferenced.
        if (ir.bad) return std::nullopt;
        const auto s = parse_item_status(*status);
        if (!s) return std::nullopt;
        ri.status = *s;
        out.items.push_back(std::move(ri));
    }
    return out;
}

// The id becomes a folder or file name. Without dots and slashes in the set, an id such as "../x"
// is refused and an accepted one is always a single path component.
bool is_valid_receipt_id(std::string_view id) {
    if (id.empty() || id.size() > 80) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::optional<fs::path> receipt_folder(const base::V5Paths& paths, std::string_view run_id) {
    if (!is_valid_receipt_id(run_id)) return std::nullopt;
    return paths.web_recheck_dir / std::string(run_id);
}

std::expected<void, std::string> write_receipt(const base::V5Paths& paths, const ReceiptFile& receipt) {
    const auto folder = receipt_folder(paths, receipt.run_id);
    if (!folder) return std::unexpected(std::string("回执目录名无效"));
    // receipt_folder has already checked the run id; the batch id needs its own check because it
    // becomes the file name.
    if (!is_valid_receipt_id(receipt.batch_id)) return std::unexpected(std::string("回执批次号无效"));
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return std::unexpected("无法建立回执目录:" + core::IoError::from_errno(ec.value()).text());
    const std::string text = core::to_json_text_pretty(receipt_json(receipt));
    // Flushed and renamed, then the folder flushed: a crash leaves the last
    // whole receipt, never an empty one.
    if (auto w = core::atomic_replace_file(*folder / (receipt.batch_id + ".json"), text); !w)
        return std::unexpected("写回执失败:" + w.error().text());
    return {};
}

// An invalid run id, or a folder that is missing or cannot be opened, gives an empty list and not
// an error, so a run without receipts looks like one with no history.
std::vector<ReceiptFile> list_run_receipts(const base::V5Paths& paths, std::string_view data_space_id,
                                           std::string_view session_id, std::string_view run_id) {
    std::vector<ReceiptFile> out;
    const auto folder = receipt_folder(paths, run_id);
    if (!folder) return out;
    std::error_code ec;
    fs::directory_iterator it(*folder, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        if (p.extension() != ".json") continue;
        struct stat st {};
        // lstat does not follow links, so a symbolic link is skipped like a folder, even if it
        // points to a regular file.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto text = core::read_file(p);
        if (!text) continue;
        auto receipt = parse_receipt(*text);
        // The ids inside the file decide, not the folder it lies in: a receipt of another session
        // or data space is dropped here.
        if (!receipt || receipt->version != 1 || receipt->data_space_id != data_space_id ||
            receipt->session_id != session_id || receipt->run_id != run_id)
            continue;
        out.push_back(std::move(*receipt));
    }
    // Times are compared as text. They carry whole seconds when they come from recheck_now, so two
    // batches may share one; the batch id then gives a fixed order.
    std::stable_sort(out.begin(), out.end(), [](const ReceiptFile& a, const ReceiptFile& b) {
        if (a.started_at != b.started_at) return a.started_at < b.started_at;
        return a.batch_id < b.batch_id;
    });
    return out;
}

// Expects the receipts oldest first. If an item was changed and applied in one batch and unchanged
// in the next, the result is last_status unchanged with applied still true.
std::map<std::string, RecheckItemHistory> collect_item_history(const std::vector<ReceiptFile>& receipts) {
    std::map<std::string, RecheckItemHistory> out;
    for (const auto& r : receipts)
        for (const auto& item : r.items) {
            auto it = out.find(item.item_key);
            switch (item.status) {
            case RecheckItemStatus::unchanged:
            case RecheckItemStatus::changed:
            case RecheckItemStatus::revised:
            case RecheckItemStatus::invalid:
            case RecheckItemStatus::not_found: {
                // Read before the entry is replaced below, or an earlier apply would be forgotten.
                const bool was_applied = it != out.end() && it->second.applied;
                RecheckItemHistory h;
                // Falls back from the item's own time to the end of the batch and then to its
                // start, which is always present.
                h.last_checked_at = item.checked_at ? *item.checked_at : r.finished_at ? *r.finished_at : r.started_at;
                h.last_status = item.status;
                h.applied = was_applied || item.applied;
                out[item.item_key] = std::move(h);
                break;
            }
            default:
                // Items that failed, were cancelled or went over the limit say nothing about the
                // law or case, so they do not change the last result or its time. They also create
                // no entry of their own.
                if (it != out.end() && (item.applied || it->second.applied)) it->second.applied = true;
            }
        }
    return out;
}

}  // namespace qm::web_recheck
