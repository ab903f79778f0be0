/*
 * Turns what a user typed as the represented side into one of eleven fixed sides and keeps it as
 * one row per case. Writes normalize first and leave the table alone when no side results. Reads
 * normalize again, and fall back on the manual overview value `our_side` when the row is absent or
 * holds no known side. Database failures come back as error text, apart from the plain answers
 * false and none.
 */
#include "case/case_reads/lawyer_stance.h"

#include <array>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::case_reads {

namespace {

// The first two entries end in 方 and the other nine do not, which is why the normalizer strips
// that suffix and puts it back for these two.
constexpr std::array<std::string_view, 11> kSides = {"原告方", "被告方", "申请人",   "被申请人", "申请执行人", "被执行人",
                                                     "上诉人", "被上诉人", "公诉机关", "被告人",   "第三人"};

}  // namespace

std::string_view to_text(StanceSource source) {
    switch (source) {
        case StanceSource::import: return "import";
        case StanceSource::overview_edit: return "overview_edit";
        case StanceSource::assistant_confirm: return "assistant_confirm";
    }
    // Reached for a value outside the enumerators, so that the function returns on each path.
    return "import";
}

std::optional<std::string> normalize_stance_side(std::string_view text) {
    std::string_view s = core::trim_unicode_whitespace(text);
    const size_t full = s.find("（");
    const size_t ascii = s.find('(');
    // `npos` is the largest size, so the minimum is the earlier bracket, or `npos` when there is
    // neither. In "被告（反诉原告）" the cut falls at byte 6 and leaves "被告".
    const size_t cut = std::min(full, ascii);
    if (cut != std::string_view::npos) s = core::trim_unicode_whitespace(s.substr(0, cut));
    // Text that begins with a bracket, such as "（原告）", is empty after the cut and gives no side.
    if (s.empty()) return std::nullopt;
    constexpr std::string_view kFang = "方";
    // Makes "申请人方" match "申请人". One suffix is removed; a lone "方" becomes empty and matches
    // nothing below.
    if (s.ends_with(kFang)) s.remove_suffix(kFang.size());
    if (s == "原告") return std::string("原告方");
    if (s == "被告") return std::string("被告方");
    // Whole-string comparison, so longer words such as "原告代理人" are refused instead of being taken
    // for the side they start with.
    for (std::string_view side : kSides)
        if (s == side) return std::string(side);
    return std::nullopt;
}

std::expected<bool, std::string> record_lawyer_stance(db::Connection& conn, std::string_view data_space_id,
                                                      std::string_view case_file_id, std::string_view side,
                                                      StanceSource source) {
    const auto normal = normalize_stance_side(side);
    // False tells the caller that the side was not understood; a row stored earlier stays as it
    // is.
    if (!normal) return false;
    const std::string now = core::now_rfc3339();
    // The update part leaves `created_at` out, so the time of the first write survives. A first
    // write stores revision 1, and a second for the same case raises it to 2, even when the side
    // is the same.
    auto stmt = conn.prepare(
        "INSERT INTO case_lawyer_stance (data_space_id, case_file_id, our_side, source, revision, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, 1, ?, ?) ON CONFLICT(data_space_id, case_file_id) DO UPDATE SET "
        "our_side = excluded.our_side, source = excluded.source, updated_at = excluded.updated_at, "
        "revision = case_lawyer_stance.revision + 1");
    if (!stmt) return std::unexpected(stmt.error().text());
    // The binds in the list all run before the first result is looked at; the error reported is
    // that of the first one that failed.
    for (auto r : {stmt->bind(1, data_space_id), stmt->bind(2, case_file_id), stmt->bind(3, *normal),
                   stmt->bind(4, to_text(source)), stmt->bind(5, now), stmt->bind(6, now)})
        if (!r) return std::unexpected(r.error().text());
    if (auto step = stmt->step(); !step) return std::unexpected(step.error().text());
    stmt->reset();
    return true;
}

// Succeeds when there was no row as well. The deletion takes the revision with it, so the next
// record starts at 1 again, and until then reads use the manual overview value.
std::expected<void, std::string> clear_lawyer_stance(db::Connection& conn, std::string_view data_space_id,
                                                     std::string_view case_file_id) {
    auto stmt = conn.prepare("DELETE FROM case_lawyer_stance WHERE data_space_id = ? AND case_file_id = ?");
    if (!stmt) return std::unexpected(stmt.error().text());
    for (auto r : {stmt->bind(1, data_space_id), stmt->bind(2, case_file_id)})
        if (!r) return std::unexpected(r.error().text());
    if (auto step = stmt->step(); !step) return std::unexpected(step.error().text());
    stmt->reset();
    return {};
}

std::optional<std::string> json_trimmed_string(std::string_view json_text) {
    // Without exceptions, malformed text parses to a discarded value, which is not a string and so
    // ends as none on the next line.
    const core::Json value = core::Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_string()) return std::nullopt;
    const std::string text = value.get<std::string>();
    const std::string_view trimmed = core::trim_unicode_whitespace(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::expected<std::optional<std::string>, std::string> read_manual_case_element_value(db::Connection& conn,
                                                                                      std::string_view data_space_id,
                                                                                      std::string_view case_file_id,
                                                                                      std::string_view field_name) {
    // Limited to values with the source `manual`, so a value of another source is not taken as the
    // lawyer's own statement.
    auto stmt = conn.prepare(
        "SELECT value_json FROM case_overview_case_element_value_overrides WHERE data_space_id = ? AND "
        "case_file_id = ? AND field_name = ? AND table_name = 'case_elements' AND "
        "logical_key = 'case_elements:overview' AND value_source = 'manual' LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error().text());
    for (auto r : {stmt->bind(1, data_space_id), stmt->bind(2, case_file_id), stmt->bind(3, field_name)})
        if (!r) return std::unexpected(r.error().text());
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error().text());
    std::optional<std::string> value;
    // The value is taken as a string of its own before the reset gives up the row. No row, a null
    // column, and JSON that is not a non-blank string all give none.
    if (*step && !stmt->column_is_null(0)) value = json_trimmed_string(stmt->column_text(0));
    stmt->reset();
    return value;
}

std::expected<std::optional<LawyerStance>, std::string> read_lawyer_stance(db::Connection& conn,
                                                                           std::string_view data_space_id,
                                                                           std::string_view case_file_id) {
    auto stmt = conn.prepare("SELECT our_side FROM case_lawyer_stance WHERE data_space_id = ? AND case_file_id = ?");
    if (!stmt) return std::unexpected(stmt.error().text());
    for (auto r : {stmt->bind(1, data_space_id), stmt->bind(2, case_file_id)})
        if (!r) return std::unexpected(r.error().text());
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error().text());
    std::optional<std::string> side;
    // A stored text without a canonical form counts as absent, so the manual value gets its turn.
    if (*step) side = normalize_stance_side(stmt->column_text(0));
    stmt->reset();
    if (!side) {
        auto manual = read_manual_case_element_value(conn, data_space_id, case_file_id, "our_side");
        if (!manual) return std::unexpected(manual.error());
        if (*manual) side = normalize_stance_side(**manual);
        if (!side) return std::optional<LawyerStance>();
    }
    // The client comes from the manual overview value even when the side came from the stored row;
    // without one the stance is still returned, with no client.
    auto client = read_manual_case_element_value(conn, data_space_id, case_file_id, "client");
    if (!client) return std::unexpected(client.error());
    return std::optional<LawyerStance>(LawyerStance{*side, *client});
}

std::expected<std::optional<LawyerStance>, std::string> load_lawyer_stance(db::Pool& pool,
                                                                           std::string_view data_space_id,
                                                                           std::string_view case_file_id) {
    // The connection is held until the read is done, both queries included.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    return read_lawyer_stance(conn->get(), data_space_id, case_file_id);
}

}  // namespace qm::case_reads
