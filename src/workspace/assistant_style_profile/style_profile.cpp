/*
 * Stores one writing-style profile per data space, with a main row and a set of dimension rows,
 * and turns them into a view, JSON or a prompt section. Reads go through load_style_profile_view,
 * which joins the row, its dimensions and the last diff and derives the status; a bad stored value
 * fails the whole load. Update and clear first ensure the profile exists, then write in a single
 * transaction, commit, and load again so callers get what was stored. Learning availability is
 * filled in by a separate step that uses settings rather than the database.
 */
#include "workspace/assistant_style_profile/style_profile.h"

#include <fmt/format.h>

#include <algorithm>

#include "workspace/assistant_style_profile/learning_trigger.h"
#include "foundation/core/error.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "models/llm_gateway/llm_gateway.h"
#include "foundation/settings/v5_settings.h"

namespace qm::assistant_style_profile {

namespace {

using Fail = std::unexpected<std::string>;

// Puts the operation's context in front of the database error text, so callers see which step
// failed.
Fail fail(std::string_view prefix, const db::DbError& e) { return Fail(std::string(prefix) + e.text()); }

std::optional<std::string> opt_text(const core::Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::nullopt;
}

// All or nothing: malformed JSON, a non-array root or one bad entry rejects the whole diff. Extra
// keys are ignored. An absent "before" and a null one both become nullopt, so output of
// style_profile_diff_json reads back unchanged; for example,
// {"dimension":"tone","label":"x","before":null,"after":"y"} yields an entry with no earlier text.
std::expected<std::vector<StyleProfileDiff>, std::string> parse_diff(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed || !parsed->is_array()) return Fail("写作风格更新记录损坏");
    std::vector<StyleProfileDiff> out;
    for (const auto& item : *parsed) {
        if (!item.is_object()) return Fail("写作风格更新记录损坏");
        const auto d = item.find("dimension"), l = item.find("label"), a = item.find("after");
        if (d == item.end() || !d->is_string() || l == item.end() || !l->is_string() || a == item.end() ||
            !a->is_string())
            return Fail("写作风格更新记录损坏");
        StyleProfileDiff diff{d->get<std::string>(), l->get<std::string>(), std::nullopt, a->get<std::string>()};
        if (auto b = item.find("before"); b != item.end()) {
            if (b->is_string()) diff.before = b->get<std::string>();
            else if (!b->is_null()) return Fail("写作风格更新记录损坏");
        }
        out.push_back(std::move(diff));
    }
    return out;
}

// Evidence count is tested first, so a profile below the minimum stays "observing" even when a
// user has already written statements. Above it, a single dimension whose statement differs from
// kStillObserving is enough for "ready". The status is derived on each load, not read from the
// table.
std::string view_status(const StyleProfileRow& row, const std::vector<StyleDimensionView>& dims) {
    if (row.last_evidence_count < kMinimumEvidenceCount) return "observing";
    const bool settled =
        std::any_of(dims.begin(), dims.end(), [](const auto& d) { return d.statement != kStillObserving; });
    return settled ? "ready" : "observing";
}

// Used after a write, when the row must exist. A failed read passes its own error on, while a
// successful read that finds no row becomes an error with the caller's message.
std::expected<StyleProfileView, std::string> read_back(db::Pool& pool, std::string_view space,
                                                       std::string_view missing) {
    auto view = load_style_profile_view(pool, space);
    if (!view) return Fail(std::move(view.error()));
    if (!*view) return Fail(std::string(missing));
    return std::move(**view);
}

}  // namespace

// The views point at string literals, so they stay valid for the life of the program. This order
// is the one the dimension query sorts by; keep both in step with style_dimension_label when
// adding a key.
const std::vector<std::string_view>& style_dimension_keys() {
    static const std::vector<std::string_view> keys{"detail", "conclusion_position", "analysis_path", "structure",
                                                    "tone"};
    return keys;
}

// Doubles as the validity check for keys: nullopt makes the input parser refuse an edit and makes
// the loader treat a stored dimension as damaged. The returned view refers to a literal and never
// to the key passed in.
std::optional<std::string_view> style_dimension_label(std::string_view key) {
    if (key == "detail") return "详略";
    if (key == "conclusion_position") return "结论位置";
    if (key == "analysis_path") return "分析路径";
    if (key == "structure") return "结构";
    if (key == "tone") return "语气";
    return std::nullopt;
}

core::Json style_profile_diff_json(const std::vector<StyleProfileDiff>& diff) {
    core::Json out = core::Json::array();
    for (const auto& d : diff)
        out.push_back(core::Json{{"dimension", d.dimension},
                                 {"label", d.label},
                                 {"before", d.before ? core::Json(*d.before) : core::Json(nullptr)},
                                 {"after", d.after}});
    return out;
}

// Optional fields are written as explicit nulls, so each key is present in every result. The
// threshold and stride constants go out with the data, letting a consumer show progress without
// its own copy of the numbers.
core::Json style_profile_view_json(const StyleProfileView& v) {
    core::Json dims = core::Json::array();
    for (const auto& d : v.dimensions)
        dims.push_back(core::Json{{"dimension", d.dimension},
                                  {"label", d.label},
                                  {"value", d.value ? core::Json(*d.value) : core::Json(nullptr)},
                                  {"statement", d.statement},
                                  {"origin", d.origin},
                                  {"userLocked", d.user_locked},
                                  {"evidenceCount", d.evidence_count}});
    return core::Json{{"enabled", v.enabled},
                      {"status", v.status},
                      {"evidenceCount", v.evidence_count},
                      {"minimumEvidenceCount", kMinimumEvidenceCount},
                      {"documentTriggerStride", kDocumentTriggerStride},
                      {"adoptionTriggerStride", kAdoptionTriggerStride},
                      {"dimensions", std::move(dims)},
                      {"lastDiff", style_profile_diff_json(v.last_diff)},
                      {"lastLearnedAt", v.last_learned_at ? core::Json(*v.last_learned_at) : core::Json(nullptr)},
                      {"revision", v.revision},
                      {"learningAvailable", v.learning_available},
                      {"learningLabel", v.learning_label}};
}

// Has three outcomes: an error when the database fails, an empty optional when the data space has
// no profile, and a filled row otherwise. Callers must check both layers. The inner lambda lets
// QM_TRY return raw database errors from any step, which then get their prefix in one place.
std::expected<std::optional<StyleProfileRow>, std::string> read_style_profile_row(db::Pool& pool,
                                                                                  std::string_view data_space_id) {
    auto read = [&]() -> db::DbResult<std::optional<StyleProfileRow>> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn->query(
            "SELECT enabled, last_evidence_count, last_diff_json, last_learned_at, last_document_checkpoint, "
            "last_adoption_checkpoint, revision FROM assistant_style_profiles WHERE data_space_id = ?1",
            data_space_id));
        // A false step means the query matched nothing, which is a normal result here and not an
        // error.
        if (!QM_TRY(stmt.step())) return std::optional<StyleProfileRow>();
        StyleProfileRow r;
        r.enabled = QM_TRY(stmt.get<int64_t>(0)) == 1;
        r.last_evidence_count = QM_TRY(stmt.get<int64_t>(1));
        r.last_diff_json = QM_TRY(stmt.get<std::string>(2));
        r.last_learned_at = QM_TRY(stmt.get<std::optional<std::string>>(3));
        r.last_document_checkpoint = QM_TRY(stmt.get<int64_t>(4));
        r.last_adoption_checkpoint = QM_TRY(stmt.get<int64_t>(5));
        r.revision = QM_TRY(stmt.get<int64_t>(6));
        return std::optional<StyleProfileRow>(std::move(r));
    };
    auto row = read();
    if (!row) return fail("读取写作风格画像失败：", row.error());
    return std::move(*row);
}

// An absent profile gives an empty optional and creates nothing, in contrast to
// ensure_style_profile_view. The learning fields are not set here;
// check_style_learning_availability fills them.
std::expected<std::optional<StyleProfileView>, std::string> load_style_profile_view(db::Pool& pool,
                                                                                    std::string_view data_space_id) {
    auto row = QM_TRY(read_style_profile_row(pool, data_space_id));
    if (!row) return std::optional<StyleProfileView>();
    struct Raw {
        std::string key;
        std::optional<std::string> value;
        std::string statement, origin;
        int64_t locked = 0, evidence = 0;
    };
    auto read = [&]() -> db::DbResult<std::vector<Raw>> {
        auto conn = QM_TRY(pool.acquire());
        // The CASE gives a fixed display order whatever the insertion order. ELSE covers 'tone'
        // and also any unknown key, which the label lookup below then rejects.
        auto stmt = QM_TRY(conn->query(
            "SELECT dimension, value, statement, origin, user_locked, evidence_count FROM "
            "assistant_style_profile_dimensions WHERE data_space_id = ?1 ORDER BY CASE dimension WHEN 'detail' THEN 1 "
            "WHEN 'conclusion_position' THEN 2 WHEN 'analysis_path' THEN 3 WHEN 'structure' THEN 4 ELSE 5 END",
            data_space_id));
        std::vector<Raw> out;
        while (QM_TRY(stmt.step())) {
            Raw r;
            r.key = QM_TRY(stmt.get<std::string>(0));
            r.value = QM_TRY(stmt.get<std::optional<std::string>>(1));
            r.statement = QM_TRY(stmt.get<std::string>(2));
            r.origin = QM_TRY(stmt.get<std::string>(3));
            r.locked = QM_TRY(stmt.get<int64_t>(4));
            r.evidence = QM_TRY(stmt.get<int64_t>(5));
            out.push_back(std::move(r));
        }
        return out;
    };
    auto raws = read();
    if (!raws) return fail("读取写作风格维度失败：", raws.error());
    StyleProfileView view;
    for (auto& r : *raws) {
        // The label must be looked up before r.key is moved from. It remains usable after the move
        // because it views a literal, not the key's storage.
        const auto label = style_dimension_label(r.key);
        if (!label) return Fail("写作风格维度状态损坏");
        view.dimensions.push_back(StyleDimensionView{std::move(r.key), std::string(*label), std::move(r.value),
                                                     std::move(r.statement), std::move(r.origin), r.locked == 1,
                                                     r.evidence});
    }
    view.last_diff = QM_TRY(parse_diff(row->last_diff_json));
    // Needs view.dimensions to be filled already, since the status depends on their statements.
    view.status = view_status(*row, view.dimensions);
    view.enabled = row->enabled;
    view.evidence_count = row->last_evidence_count;
    view.last_learned_at = row->last_learned_at;
    view.revision = row->revision;
    return std::optional<StyleProfileView>(std::move(view));
}

std::expected<StyleProfileView, std::string> ensure_style_profile_view(db::Pool& pool, std::string_view data_space_id,
                                                                       std::string_view timestamp) {
    QM_TRY(ensure_style_profile(pool, data_space_id, timestamp));
    return read_back(pool, data_space_id, "写作风格画像建立后读回失败");
}

// Starts from "unavailable" and switches only when the client reports Ready, so unreadable
// settings or a failed preparation produce an unavailable view instead of an error. Other fields
// of the view pass through untouched.
StyleProfileView check_style_learning_availability(StyleProfileView view, const base::V5Paths& paths) {
    view.learning_available = false;
    view.learning_label = std::string(kLearningUnavailableLabel);
    auto v5 = settings::load_v5_settings(paths, paths.variant);
    if (!v5) return view;
    const auto profile = llm_gateway::default_deepseek_profile(llm_gateway::llm_service_bases(&*v5));
    auto prepared = llm_gateway::prepare_direct_llm_client(profile);
    if (prepared && *prepared == llm_gateway::DirectClientReadiness::Ready) {
        view.learning_available = true;
        view.learning_label = "写作风格学习可用";
    }
    return view;
}

// Returns the trimmed copy, which is what callers should store. Length is measured after trimming
// and in Unicode scalars, not bytes: a Chinese character that takes three bytes in UTF-8 counts as
// one, and surrounding blanks count as none.
std::expected<std::string, std::string> validate_style_statement(std::string_view statement) {
    const std::string_view trimmed = core::trim_unicode_whitespace(statement);
    if (trimmed.empty()) return Fail("写作风格判断不能为空");
    if (core::count_scalars(trimmed) > kMaxStatementChars)
        return Fail(fmt::format("每项写作风格不能超过 {} 字", kMaxStatementChars));
    return std::string(trimmed);
}

// Checks shape only; statement length and emptiness are left to validate_style_statement at write
// time. Unknown fields are refused at both levels, so a misspelt key fails instead of being
// silently dropped. A null or absent "enabled" leaves the optional unset, which means no change,
// and a null "dimensions" means no edits. An empty object is therefore valid input.
std::expected<UpdateStyleProfileInput, std::string> parse_update_style_profile_input(const core::Json& input) {
    if (!input.is_object()) return Fail("expected an object");
    UpdateStyleProfileInput out;
    for (const auto& [key, value] : input.items()) {
        if (key == "enabled") {
            if (value.is_null()) continue;
            if (!value.is_boolean()) return Fail("invalid type for `enabled`, expected a boolean");
            out.enabled = value.get<bool>();
        } else if (key == "dimensions") {
            if (value.is_null()) continue;
            if (!value.is_array()) return Fail("invalid type for `dimensions`, expected a sequence");
            for (const auto& e : value) {
                if (!e.is_object()) return Fail("invalid type for a dimension edit, expected an object");
                StyleDimensionEdit edit;
                bool has_dimension = false, has_statement = false;
                for (const auto& [k, v] : e.items()) {
                    if (k == "dimension") {
                        // The string test has to come first, because get<std::string>() throws on
                        // another JSON type.
                        if (!v.is_string() || !style_dimension_label(v.get<std::string>()))
                            return Fail("unknown variant for `dimension`, expected one of `detail`, "
                                        "`conclusion_position`, `analysis_path`, `structure`, `tone`");
                        edit.dimension = v.get<std::string>();
                        has_dimension = true;
                    } else if (k == "statement") {
                        if (!v.is_string()) return Fail("invalid type for `statement`, expected a string");
                        edit.statement = v.get<std::string>();
                        has_statement = true;
                    } else {
                        return Fail(fmt::format("unknown field `{}`, expected `dimension` or `statement`", k));
                    }
                }
                // Flags record presence, since an empty statement string is indistinguishable from
                // a missing one once stored in the edit.
                if (!has_dimension) return Fail("missing field `dimension`");
                if (!has_statement) return Fail("missing field `statement`");
                out.dimensions.push_back(std::move(edit));
            }
        } else {
            return Fail(fmt::format("unknown field `{}`, expected `enabled` or `dimensions`", key));
        }
    }
    return out;
}

// Applies the switch and the edits together: any failure returns before commit, including an
// invalid statement late in the list. Ensuring the profile comes first because the statements
// below are plain UPDATEs, which would match no rows for a new data space.
std::expected<StyleProfileView, std::string> update_style_profile(db::Pool& pool, std::string_view data_space_id,
                                                                  const UpdateStyleProfileInput& input) {
    const std::string now = core::now_rfc3339();
    QM_TRY(ensure_style_profile(pool, data_space_id, now));
    {
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return fail("开始写作风格编辑事务失败：", txn.error());
        // An unset optional skips this, keeping the stored switch. Setting it to its current value
        // still advances the revision, while an input with only dimension edits leaves the
        // revision as it was.
        if (input.enabled) {
            auto r = txn->conn().execute(
                "UPDATE assistant_style_profiles SET enabled = ?1, revision = revision + 1, updated_at = ?2 WHERE "
                "data_space_id = ?3",
                static_cast<int64_t>(*input.enabled ? 1 : 0), now, data_space_id);
            if (!r) return fail("更新写作风格开关失败：", r.error());
        }
        // Edits run in input order, so if a dimension appears twice the later statement wins. Each
        // one marks the dimension as user-written and locked; the stored value and evidence count
        // are kept.
        for (const auto& edit : input.dimensions) {
            const std::string statement = QM_TRY(validate_style_statement(edit.statement));
            auto r = txn->conn().execute(
                "UPDATE assistant_style_profile_dimensions SET statement = ?1, origin = 'user', user_locked = 1, "
                "updated_at = ?2 WHERE data_space_id = ?3 AND dimension = ?4",
                statement, now, data_space_id, edit.dimension);
            if (!r) return fail("保存律师修改的写作风格失败：", r.error());
        }
        if (auto done = txn->commit(); !done) return fail("提交写作风格编辑事务失败：", done.error());
    }
    return read_back(pool, data_space_id, "写作风格编辑后读回失败");
}

// Returns the profile to its starting state without deleting its rows. The enabled switch is not
// touched, so a disabled profile stays disabled. The row, the dimensions and the jobs change in
// one transaction, so a reader cannot see cleared dimensions beside an old evidence count once it
// commits.
std::expected<StyleProfileView, std::string> clear_style_profile(db::Pool& pool, std::string_view data_space_id) {
    const std::string now = core::now_rfc3339();
    QM_TRY(ensure_style_profile(pool, data_space_id, now));
    {
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return fail("开始清空写作风格画像失败：", txn.error());
        db::Connection& c = txn->conn();
        // Observation restarts at the current time with both checkpoints at zero. The diff becomes
        // '[]' and not NULL because it is read as a plain string and parse_diff accepts only an
        // array.
        if (auto r = c.execute(
                "UPDATE assistant_style_profiles SET observation_started_at = ?1, last_document_checkpoint = 0, "
                "last_adoption_checkpoint = 0, last_evidence_count = 0, last_diff_json = '[]', last_learned_at = NULL, "
                "revision = revision + 1, updated_at = ?1 WHERE data_space_id = ?2",
                now, data_space_id);
            !r)
            return fail("清空写作风格画像失败：", r.error());
        // This also discards user-written statements and their locks. With each statement back at
        // kStillObserving, view_status can only answer "observing".
        if (auto r = c.execute(
                "UPDATE assistant_style_profile_dimensions SET value = NULL, statement = ?1, origin = 'learned', "
                "user_locked = 0, evidence_count = 0, updated_at = ?2 WHERE data_space_id = ?3",
                kStillObserving, now, data_space_id);
            !r)
            return fail("重置写作风格维度失败：", r.error());
        // Removes the data space's learning jobs along with the state they were queued for.
        // Matching no rows is a success.
        if (auto r = c.execute("DELETE FROM assistant_style_profile_jobs WHERE data_space_id = ?1", data_space_id); !r)
            return fail("清理写作风格学习任务失败：", r.error());
        if (auto done = txn->commit(); !done) return fail("提交清空写作风格画像失败：", done.error());
    }
    return read_back(pool, data_space_id, "清空写作风格画像后读回失败");
}

// Gives nullopt unless the profile is enabled and ready, so the caller can leave the section out
// entirely. Dimensions still under observation are skipped: with two settled out of five, two
// bullet lines appear. The fixed text tells the model that these are tendencies and that other
// instructions and facts take precedence.
std::optional<std::string> render_style_profile_prompt_section(const StyleProfileView& view) {
    if (!view.enabled || view.status != "ready") return std::nullopt;
    std::string lines;
    for (const auto& d : view.dimensions)
        if (d.statement != kStillObserving) lines += fmt::format("- {}：{}\n", d.label, d.statement);
    // A loaded view that is "ready" has at least one settled statement; this check covers views
    // assembled some other way, avoiding a heading with nothing under it.
    if (lines.empty()) return std::nullopt;
    return "════════════════ 学到的写作风格（软件根据近期文稿总结）════════════════\n"
           "以下只是软件观察到的表达倾向，不是硬性规则。系统宪法、任务合同、用户本轮要求、案件事实、工具返回和已确认的具体"
           "记忆优先；发生冲突时忽略本段。\n" +
           lines + fmt::format("依据：来自最近 {} 份文稿。\n", view.evidence_count);
}

// A missing profile and one that is not ready both give an empty optional, so only a failed or
// damaged read is an error. It does not create a profile as a side effect.
std::expected<std::optional<std::string>, std::string> build_style_profile_prompt_section(
    db::Pool& pool, std::string_view data_space_id) {
    auto view = QM_TRY(load_style_profile_view(pool, data_space_id));
    if (!view) return std::optional<std::string>();
    return render_style_profile_prompt_section(*view);
}

}  // namespace qm::assistant_style_profile
