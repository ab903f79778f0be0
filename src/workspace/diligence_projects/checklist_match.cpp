// AI matching of a request round against the project's index cards: the
// prefilter that picks the pairs, the start that freezes them into a batch
// and its ledger, the proposal tool the matcher agent writes through, and
// the run that works the batch chunk by chunk and settles it.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "agent/agent_store/builtin_agents.h"
#include "agent/agent_store/runs.h"
#include "agent/agent_store/tasks.h"
#include "case/analysis_jobs/job_claim.h"
#include "case/analysis_jobs/job_claim_checkpoint.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "models/skills/snapshots.h"

namespace qm::diligence_projects {

using E = DiligenceError;
using analysis_jobs::AnalysisJob;
using analysis_jobs::AnalysisJobState;

// ------------------------------------------------------------------ the prefilter

namespace {

// The two kinds that form tokens are cut differently, so a run of characters may not mix them.
// Everything else only separates runs.
enum class CharKind { none, cjk, word };

// The first range is a single span of code points from 0x3400 to 0x9FFF. Letters and digits count
// only in their ASCII form, so accented letters, full-width digits and punctuation all act as
// separators.
CharKind char_kind(char32_t c) {
    if (c >= 0x3400 && c <= 0x9FFF) return CharKind::cjk;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return CharKind::word;
    return CharKind::none;
}

// Turns one finished run into tokens and empties it for the next. Words become one lowercase
// token, while a CJK run becomes its overlapping pairs, since there are no spaces to show where a
// word ends.
void end_token(std::vector<std::string>& chars, CharKind kind, std::set<std::string>& out) {
    if (chars.empty()) return;
    if (kind == CharKind::word) {
        // A single letter or digit is dropped, because it would be shared by texts that have
        // nothing else in common.
        if (chars.size() >= 2) {
            std::string word;
            for (const auto& c : chars) word += c;
            out.insert(core::ascii_lower(word));
        }
    } else if (chars.size() == 1) {
        // A lone CJK character has no neighbour to pair with, so it is kept as it is and not lost.
        out.insert(chars[0]);
    } else {
        // Four characters give three pairs: 营业执照 becomes 营业, 业执 and 执照. The bound is written as i
        // + 1 < size so that the last character is only ever the second half of a pair.
        for (std::size_t i = 0; i + 1 < chars.size(); ++i) out.insert(chars[i] + chars[i + 1]);
    }
    chars.clear();
}

// Counts distinct tokens found in both sets. Repeating a word in a text does not raise the score,
// because the sets hold it once.
std::int32_t shared_tokens(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::int32_t n = 0;
    for (const auto& t : a) n += b.contains(t) ? 1 : 0;
    return n;
}

// A material is carried by its position in the candidate list, so sorting a tier moves two small
// numbers and not the whole record.
struct Scored {
    std::size_t position;
    std::int32_t score;
};

// Moves the best of one tier into the result until the item has n pairs. The count and the taken
// positions belong to the caller and run on across the tiers, so a later tier only fills the
// places an earlier one left free.
void take_prefilter_tier(std::vector<Scored> tier, bool fallback, const PrefilterItem& item,
                         const std::vector<IndexMatchCandidate>& materials, std::size_t n, std::set<std::size_t>& taken,
                         std::vector<PrefilterCandidate>& out, std::size_t& count) {
    // The sort has to be stable: materials with equal scores then keep their order in the input
    // list, and the same data gives the same pairs on each run.
    std::stable_sort(tier.begin(), tier.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    for (const auto& s : tier) {
        if (count >= n) return;
        // A position is used once for an item. The ledger depends on this, because the run refuses
        // a batch holding the same item and source view twice.
        if (!taken.insert(s.position).second) continue;
        const auto& m = materials[s.position];
        // The score and the fallback mark travel with the pair. The start later uses the mark to
        // tell strong pairs from weak ones when it counts coverage.
        out.push_back({item.round_item_id, m.card_id, m.source_view_id, m.summary, item.group, m.source_view_revision,
                       s.score, fallback});
        ++count;
    }
}

// The result is a view into the material's own string, so it may not outlive the material. A
// missing type and a blank one both come out empty.
std::string_view trimmed_type(const IndexMatchCandidate& m) {
    return m.material_type ? core::trim_unicode_whitespace(*m.material_type) : std::string_view{};
}

}  // namespace

// Walks the text one code point at a time and collects runs of the same kind. For "2024年报A" the
// digits end where the first CJK character starts, giving "2024" and "年报"; the final "A" is a word
// of one character and is dropped.
std::set<std::string> tokenize_match_text(std::string_view text) {
    std::set<std::string> out;
    std::vector<std::string> pending;
    CharKind pending_kind = CharKind::none;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        // A decoder step of length zero would leave the position where it is, so the loop stops
        // here and cannot spin.
        if (step.length == 0) break;
        // An invalid sequence is treated like punctuation: it ends the current run, and reading
        // goes on behind it.
        const CharKind kind = step.valid ? char_kind(step.scalar) : CharKind::none;
        // The old run must be closed before the new kind is stored, since the kind decides how the
        // run is cut. Closing an empty run does nothing, so several separators in a row are
        // harmless.
        if (kind == CharKind::none || kind != pending_kind) {
            end_token(pending, pending_kind, out);
            pending_kind = kind;
        }
        if (kind != CharKind::none) pending.emplace_back(text.substr(pos, step.length));
        pos += step.length;
    }
    // The loop closes a run only when the kind changes, so a text that ends in a word or CJK
    // character needs this last call.
    end_token(pending, pending_kind, out);
    return out;
}

// Joins what a card offers for comparison. Only the file name is used from the path, so folder
// names do not count as shared words. An empty path or one that is not valid UTF-8 adds nothing,
// and the spaces keep words of neighbouring parts from running together.
std::string material_match_text(const IndexMatchCandidate& material) {
    std::string name;
    if (!material.relative_path.empty() && core::is_valid_utf8(material.relative_path))
        name = std::filesystem::path(material.relative_path).filename().string();
    return name + " " + material.summary + " " + material.key_fields_json.value_or("");
}

// A card typed 'other' does not match, not even a group of that name; it is handled as
// unclassified instead. The comparison is exact apart from spaces around the type.
bool material_type_matches_group(const IndexMatchCandidate& material, std::string_view group) {
    const auto type = trimmed_type(material);
    return !type.empty() && type != "other" && type == group;
}

// Covers a missing type, a blank one and 'other'. A card typed for a different group is neither a
// match nor unclassified, which is what leaves it for the last tier of the prefilter.
bool material_is_unclassified(const IndexMatchCandidate& material) {
    const auto type = trimmed_type(material);
    return type.empty() || type == "other";
}

// Picks at most n materials per item in tiers: cards of the item's own group first, then
// unclassified cards, and cards of other groups only if the item has none of its own. With n = 3,
// two own cards and five unclassified ones, the result is both own cards plus the best-scoring
// unclassified one as a fallback.
std::vector<PrefilterCandidate> prefilter_checklist_matches(const std::vector<PrefilterItem>& items,
                                                            const std::vector<IndexMatchCandidate>& materials,
                                                            std::size_t n) {
    // Zero is raised to one, so a limit of zero does not silently switch matching off.
    if (n == 0) n = 1;
    std::vector<std::set<std::string>> material_tokens;
    material_tokens.reserve(materials.size());
    // Materials are cut into tokens once, before the loop over the items, and stay index for index
    // in step with the list of materials.
    for (const auto& m : materials) material_tokens.push_back(tokenize_match_text(material_match_text(m)));
    std::vector<PrefilterCandidate> out;
    for (const auto& item : items) {
        const auto tokens = tokenize_match_text(item.title + " " + item.requirement + " " + item.requested_text);
        std::vector<Scored> a, b, c;
        for (std::size_t i = 0; i < materials.size(); ++i) {
            // The score orders the cards within a tier but does not choose the tier. Own and
            // unclassified cards are kept even with a score of zero; a card of another group needs
            // at least one shared token.
            const Scored s{i, shared_tokens(tokens, material_tokens[i])};
            if (material_type_matches_group(materials[i], item.group))
                a.push_back(s);
            else if (material_is_unclassified(materials[i]))
                b.push_back(s);
            else if (s.score >= 1)
                c.push_back(s);
        }
        // Both start afresh for each item, so the limit holds per item and one material may be
        // paired with several items.
        std::set<std::size_t> taken;
        std::size_t count = 0;
        // Has to be read before the tier is moved into the call on the next line, after which its
        // contents can no longer be relied on.
        const bool own_group = !a.empty();
        take_prefilter_tier(std::move(a), false, item, materials, n, taken, out, count);
        take_prefilter_tier(std::move(b), true, item, materials, n, taken, out, count);
        // Cards filed under another group are the weakest guess. They come after the unclassified
        // ones and only use places still free.
        if (!own_group) take_prefilter_tier(std::move(c), true, item, materials, n, taken, out, count);
    }
    return out;
}

// ------------------------------------------------------------------ the start

namespace {

void log_line(const std::string& line) { base::append_diagnostic_log_line(line); }

// Logs the failing step with its detail and returns the general persistence error, so callers can
// tell the steps apart only by the log. It accepts errors that convert to a string as well as
// those that offer text(), and the choice is made at compile time.
template <class Err>
std::unexpected<E> persistence(std::string_view step, const Err& e) {
    if constexpr (std::is_convertible_v<Err, std::string>)
        log_line(fmt::format("[diligence-match] {} failed: {}", step, e));
    else
        log_line(fmt::format("[diligence-match] {} failed: {}", step, e.text()));
    return std::unexpected(E::persistence_failed);
}

}  // namespace

// The field 'failed' holds the rows in state 'retryable_failed', so it is a number that a later
// retry can bring down and not a final result.
core::Json checklist_match_progress_json(const ChecklistMatchProgress& p) {
    core::Json out = core::Json::object();
    out["batchId"] = p.batch_id;
    out["jobId"] = p.job_id;
    out["roundId"] = p.round_id;
    out["state"] = p.state;
    out["jobState"] = p.job_state;
    out["createdAt"] = p.created_at;
    out["total"] = p.total;
    out["pending"] = p.pending;
    out["running"] = p.running;
    out["succeeded"] = p.succeeded;
    out["failed"] = p.failed;
    out["candidates"] = p.candidates;
    return out;
}

// Reads one batch with the counts of its ledger in a single query, so the numbers belong to the
// same moment. Without a batch id it takes the newest batch of the project.
std::expected<std::optional<ChecklistMatchProgress>, DiligenceError> load_checklist_match_progress(
    db::V5Database& database, std::string_view space, std::string_view project_id,
    std::optional<std::string_view> batch_id) {
    const std::string project(core::trim_unicode_whitespace(project_id));
    // A batch id that is given but blank is an error. It must not slip through as an empty string,
    // because the query reads that as no filter and would answer with the newest batch instead.
    if (project.empty() || (batch_id && core::is_blank(*batch_id))) return std::unexpected(E::invalid_input);
    auto conn = database.acquire();
    if (!conn) return persistence("progress", conn.error());
    const std::string wanted = batch_id ? std::string(core::trim_unicode_whitespace(*batch_id)) : std::string();
    // Comparisons count as 0 or 1 in SQLite, so a sum over them counts rows. The outer joins keep
    // a batch that has no job or ledger rows, and COALESCE turns the resulting nulls into an empty
    // state and zeros. 'candidates' counts outcomes, so these rows are part of the succeeded ones.
    auto st = conn->get().query(
        "SELECT batch.id, batch.analysis_job_id, batch.round_id, batch.state, COALESCE(job.state, ''), "
        "batch.created_at, COUNT(ledger.id), COALESCE(SUM(ledger.state = 'pending'), 0), "
        "COALESCE(SUM(ledger.state = 'running'), 0), COALESCE(SUM(ledger.state = 'succeeded'), 0), "
        "COALESCE(SUM(ledger.state = 'retryable_failed'), 0), COALESCE(SUM(ledger.outcome = 'candidate'), 0) "
        "FROM diligence_match_batches batch LEFT JOIN analysis_jobs job ON job.id = batch.analysis_job_id AND "
        "job.data_space_id = batch.data_space_id LEFT JOIN diligence_match_ledger ledger ON ledger.batch_id = "
        "batch.id AND ledger.data_space_id = batch.data_space_id AND ledger.case_id = batch.case_id WHERE "
        "batch.data_space_id = ?1 AND batch.case_id = ?2 AND (?3 = '' OR batch.id = ?3) GROUP BY batch.id "
        "ORDER BY batch.created_at DESC, batch.id DESC LIMIT 1",
        space, project, wanted);
    if (!st) return persistence("progress", st.error());
    auto row = st->step();
    if (!row) return persistence("progress", row.error());
    // Having no batch is a normal answer, given as an empty optional. Callers have to tell it
    // apart from the error side.
    if (!*row) return std::optional<ChecklistMatchProgress>();
    ChecklistMatchProgress p;
    p.batch_id = st->column_text(0);
    p.job_id = st->column_text(1);
    p.round_id = st->column_text(2);
    p.state = st->column_text(3);
    p.job_state = st->column_text(4);
    p.created_at = st->column_text(5);
    p.total = st->column_int64(6);
    p.pending = st->column_int64(7);
    p.running = st->column_int64(8);
    p.succeeded = st->column_int64(9);
    p.failed = st->column_int64(10);
    p.candidates = st->column_int64(11);
    return std::optional<ChecklistMatchProgress>(std::move(p));
}

// The checks run from the strongest evidence to the weakest and the first that fits wins. For
// example, an item with no earlier match, no strong pair and three fallback pairs is uncertain;
// with one strong pair added it would be a candidate.
RoundItemCoverage classify_round_item_coverage(bool confirmed, bool candidate_match, std::int64_t strong_pairs,
                                               std::int64_t fallback_pairs) {
    if (confirmed) return RoundItemCoverage::provided_confirmed;
    if (candidate_match || strong_pairs > 0) return RoundItemCoverage::candidate;
    if (fallback_pairs == 0) return RoundItemCoverage::unmatched;
    return RoundItemCoverage::uncertain;
}

// Four states that the user can act on get a full sentence to show. The others become a code with
// a fixed prefix, which callers and tests compare literally, such as
// diligence_checklist_match_not_found.
std::string checklist_match_error_text(DiligenceError e) {
    switch (e) {
        case E::index_not_ready:
            return "材料索引还没跑完，AI 匹配暂时开不了。请在进度条上等这一轮结束；若已经停住，点「继续处理」，"
                   "或到「材料」里点「检查新材料」再跑一轮。";
        case E::no_usable_material:
            return "这个项目还没有任何一份材料读出可用正文，没有东西可以拿来匹配。请在材料列表里对未读出的材料点"
                   "「识别操作」重新识别，跑完再开始 AI 匹配。";
        case E::round_empty:
            return "本轮清单里没有任何条目，AI 匹配没有可核对的目标。请先在清单里添加或启用需要核查的条目，再开始 AI "
                   "匹配。";
        case E::no_candidate_pair:
            return "本轮清单条目和已索引材料没有可比对的组合。请确认清单条目填了要求说明、材料已读出正文，再开始 AI "
                   "匹配。";
        default: return "diligence_checklist_match_" + std::string(diligence_error_code(e));
    }
}

// The warning key is left out when there is no warning, so a reader must check that it is there
// and not expect null.
core::Json checklist_match_start_json(const ChecklistMatchStart& s) {
    core::Json out = core::Json::object();
    out["jobId"] = s.job_id;
    out["batchId"] = s.batch_id;
    out["roundId"] = s.round_id;
    out["roundRevision"] = s.round_revision;
    out["ledgerCount"] = s.ledger_count;
    out["providedConfirmed"] = s.provided_confirmed;
    out["candidate"] = s.candidate;
    out["unmatched"] = s.unmatched;
    out["uncertain"] = s.uncertain;
    out["notIndexed"] = s.not_indexed;
    if (s.not_indexed_warning) out["notIndexedWarning"] = *s.not_indexed_warning;
    return out;
}

// Freezes the work of one match: it checks the model and the input, picks the pairs, and writes
// the task, the job, the batch and one ledger row per pair in a single transaction. Nothing is
// sent to the model here; run_diligence_checklist_match later works from the frozen rows.
std::expected<ChecklistMatchStart, DiligenceError> start_diligence_checklist_match(
    db::V5Database& database, std::string_view space, std::string_view principal,
    const StartDiligenceChecklistMatchInput& input, const ResolveMatchModel& resolve_model) {
    // The model first: without one nothing else is worth checking.
    if (!resolve_model) return std::unexpected(E::state_conflict);
    // The reason for a missing model goes to the log only. The caller gets the same state conflict
    // as when no resolver was passed at all.
    auto model = resolve_model();
    if (!model) {
        log_line("[diligence-match] model unavailable: " + model.error());
        return std::unexpected(E::state_conflict);
    }
    // The matcher delivers its results only through the proposal tool, so a model without tool
    // calls or without strict sampling of their arguments cannot be used.
    if (!model->supports_tool_calls || !model->supports_strict_tool_sampling)
        return std::unexpected(E::state_conflict);
    agent_store::ModelCapabilitySnapshot capability;
    capability.provider_id = model->provider_id;
    capability.model_id = model->model_id;
    capability.supports_text = model->supports_text_input;
    capability.supports_images = model->supports_image_input;
    capability.image_capability =
        model->supports_image_input ? agent_store::ImageCapability::supported : agent_store::ImageCapability::unsupported;
    capability.supports_tools = true;
    capability.supports_strict_schema = true;
    capability.context_window_tokens = model->context_window_tokens;
    // The snapshot lists the proposal tool as the only capability. A new id for each start means
    // that two batches do not share a snapshot.
    auto snapshot = agent_store::build_capability_snapshot("diligence-checklist-match-" + core::new_uuid_v4(),
                                                           std::string(space), {std::string(kMatchProposalTool)},
                                                           capability);
    if (!snapshot) return persistence("capability_snapshot", snapshot.error());
    // Taken from the pool before the transaction opens; the job row below stores its id, and the
    // run reads that id back.
    auto skills = skills::freeze_skill_set_snapshot(database.pool(), space);
    if (!skills) return persistence("skill_set", skills.error());

    if (auto p = principal_in_data_space(database, space, principal); !p) return std::unexpected(p.error());
    const std::string project_id(core::trim_unicode_whitespace(input.project_id));
    const std::string round_id(core::trim_unicode_whitespace(input.round_id));
    // The ids are tested after trimming, so spaces alone count as empty. A revision below 1 is
    // refused as bad input here and does not come back as a stale revision later.
    if (project_id.empty() || round_id.empty() || input.expected_round_revision < 1)
        return std::unexpected(E::invalid_input);
    // Placed before the candidates are read, because that query leaves out the cards that carry a
    // duplicate_of mark.
    diligence::reconcile_diligence_content_duplicates_or_log(database.pool(), space, project_id);
    // Makes sure the snapshot belongs to this space and grants exactly one tool before any row
    // refers to it.
    if (snapshot->data_space_id != space ||
        snapshot->capabilities != std::vector<std::string>{std::string(kMatchProposalTool)})
        return std::unexpected(E::state_conflict);

    ChecklistMatchStart out;
    out.job_id = core::new_uuid_v4();
    out.batch_id = core::new_uuid_v4();
    out.round_id = round_id;
    const std::string task_id = core::new_uuid_v4();
    // One time stamp serves the batch and its ledger rows, so they share the same creation time.
    const std::string now = core::now_rfc3339();

    // The write lock is taken before the first read, so no other writer can change the round, the
    // cards or the matches between the checks and the inserts. Leaving early drops the transaction
    // and with it anything already inserted.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return persistence("begin", txn.error());
    db::Connection& conn = txn->conn();

    std::string root_id;
    std::int64_t generation = 0;
    {
        // The inner join on the material root makes a project without a folder look the same as a
        // missing or archived one: no row, so not found. Index jobs are joined loosely, so a
        // project that has not been indexed still gives a row, with generation 0. Rows are grouped
        // by root and the first one is used.
        auto st = conn.query(
            "SELECT root.id, COALESCE(MAX(index_job.scan_generation), 0) FROM case_files project "
            "JOIN material_roots root ON root.owner_kind = 'case' AND root.owner_id = project.id AND "
            "root.data_space_id = project.data_space_id "
            "LEFT JOIN analysis_jobs index_job ON index_job.data_space_id = project.data_space_id AND "
            "index_job.owner_id = project.id AND index_job.goal = 'diligence_material_index_v1' AND "
            "index_job.state IN ('succeeded', 'partial') "
            "WHERE project.id = ?1 AND project.data_space_id = ?2 AND project.matter_kind = 'diligence' AND "
            "project.scenario = 'diligence' AND project.archived_at IS NULL GROUP BY root.id",
            project_id, space);
        if (!st) return persistence("project", st.error());
        auto row = st->step();
        if (!row) return persistence("project", row.error());
        if (!*row) return std::unexpected(E::not_found);
        root_id = st->column_text(0);
        generation = st->column_int64(1);
    }
    // Generations that count start at 1. Zero means that no index job has ended as succeeded or
    // partial, so there are no finished cards to rely on yet.
    if (generation < 1) return std::unexpected(E::index_not_ready);
    {
        // Binds the start to the round the caller was looking at. A round that is not in this
        // project is a state conflict, while one that has changed in the meantime is a stale
        // revision.
        auto st = conn.query("SELECT revision FROM diligence_round WHERE data_space_id = ?1 AND case_id = ?2 AND id = ?3",
                             space, project_id, round_id);
        if (!st) return persistence("round", st.error());
        auto row = st->step();
        if (!row) return persistence("round", row.error());
        if (!*row) return std::unexpected(E::state_conflict);
        out.round_revision = st->column_int64(0);
        if (out.round_revision != input.expected_round_revision) return std::unexpected(E::stale_revision);
    }
    std::vector<PrefilterItem> items;
    {
        // Archived checklist items are left out, so no pair is made for them. The group falls back
        // to its name when there is no key, and the same expression is used again by the run, so
        // both see the same groups.
        auto st = conn.query(
            "SELECT item_row.id, COALESCE(item.group_key, item.group_name), item.title, item.requirement, "
            "item_row.requested_text FROM diligence_round_item item_row JOIN diligence_checklist_item item ON "
            "item.id = item_row.item_id AND item.data_space_id = item_row.data_space_id AND item.case_id = "
            "item_row.case_id WHERE item_row.data_space_id = ?1 AND item_row.case_id = ?2 AND item_row.round_id = ?3 "
            "AND item.archived_at IS NULL ORDER BY item.sort_order, item.id",
            space, project_id, round_id);
        if (!st) return persistence("round_items", st.error());
        while (true) {
            auto row = st->step();
            if (!row) return persistence("round_items", row.error());
            if (!*row) break;
            // Filled by position, so the order of the selected columns has to follow the order of
            // the fields.
            items.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3),
                             st->column_text(4)});
        }
    }
    std::vector<IndexMatchCandidate> materials;
    {
        // Only cards worth comparing are read: status 'ok', a summary that is not blank, no
        // duplicate mark, and a source view still at the revision the card was made from. The
        // order by card id decides ties in the prefilter and so makes the choice of pairs
        // repeatable. The path may be missing, which leaves it empty.
        auto st = conn.query(
            fmt::format("SELECT card.id, card.source_view_id, card.source_view_revision, card.summary, "
                        "card.material_type, card.key_fields_json, COALESCE(binding.relative_path, ''), "
                        "card.model_version, card.user_locked FROM diligence_material_index card "
                        "JOIN source_views source ON source.id = card.source_view_id AND source.data_space_id = "
                        "card.data_space_id AND source.revision = card.source_view_revision "
                        "LEFT JOIN source_view_source_bindings binding ON binding.source_view_id = card.source_view_id "
                        "AND binding.data_space_id = card.data_space_id "
                        "WHERE card.data_space_id = ?1 AND card.case_id = ?2 AND card.status = 'ok' AND "
                        "length(trim(card.summary)) > 0 AND (card.duplicate_of IS NULL OR "
                        "length(trim(card.duplicate_of)) = 0) AND {} ORDER BY card.id",
                        diligence::current_index_card_condition()),
            space, project_id);
        if (!st) return persistence("candidates", st.error());
        while (true) {
            auto row = st->step();
            if (!row) return persistence("candidates", row.error());
            if (!*row) break;
            IndexMatchCandidate m;
            m.card_id = st->column_text(0);
            m.source_view_id = st->column_text(1);
            m.source_view_revision = st->column_int64(2);
            m.summary = st->column_text(3);
            m.material_type = st->column_optional_text(4);
            m.key_fields_json = st->column_optional_text(5);
            m.relative_path = st->column_text(6);
            m.model_version = st->column_optional_text(7);
            m.user_locked = st->column_int64(8) != 0;
            materials.push_back(std::move(m));
        }
    }
    // The three empty outcomes have separate errors because the user has to do something different
    // about each: add items, get materials read, or complete their text.
    if (items.empty()) return std::unexpected(E::round_empty);
    if (materials.empty()) return std::unexpected(E::no_usable_material);
    out.not_indexed = count_items_without_index_card(materials);
    // Can be empty even with items and materials present: this happens when the cards are all
    // typed for groups other than the items' own and share no token with them.
    const auto pairs = prefilter_checklist_matches(items, materials, kMatchPairsPerItem);
    if (pairs.empty()) return std::unexpected(E::no_candidate_pair);

    // Results already stored for the round's items, which feed the coverage counts. They do not
    // change the pairs: a confirmed item is matched again like the others.
    std::set<std::string> confirmed, candidate_matches;
    {
        // Folds the matches of an item into two flags. The outer join keeps items without a match,
        // and both flags are then 0.
        auto st = conn.query(
            "SELECT item_row.id, COALESCE(MAX(CASE WHEN m.disposition = 'confirmed' THEN 1 ELSE 0 END), 0), "
            "COALESCE(MAX(CASE WHEN m.disposition = 'candidate' THEN 1 ELSE 0 END), 0) FROM diligence_round_item "
            "item_row LEFT JOIN diligence_item_material_match m ON m.round_item_id = item_row.id AND "
            "m.data_space_id = item_row.data_space_id AND m.case_id = item_row.case_id WHERE item_row.data_space_id = "
            "?1 AND item_row.case_id = ?2 AND item_row.round_id = ?3 GROUP BY item_row.id",
            space, project_id, round_id);
        if (!st) return persistence("matches", st.error());
        while (true) {
            auto row = st->step();
            if (!row) return persistence("matches", row.error());
            if (!*row) break;
            // Confirmed is tested first, so an item that has both a confirmed and an open match is
            // entered only as confirmed.
            if (st->column_int64(1) != 0)
                confirmed.insert(st->column_text(0));
            else if (st->column_int64(2) != 0)
                candidate_matches.insert(st->column_text(0));
        }
    }
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> pair_counts;  // strong, fallback
    // The first number counts strong pairs, the second fallback ones.
    for (const auto& p : pairs) ++(p.fallback ? pair_counts[p.round_item_id].second : pair_counts[p.round_item_id].first);
    for (const auto& item : items) {
        // An item without pairs is not in the map yet, and the lookup creates it with two zeros.
        // Each item adds to exactly one counter below, so the four counters add up to the number
        // of items.
        const auto counts = pair_counts[item.round_item_id];
        switch (classify_round_item_coverage(confirmed.contains(item.round_item_id),
                                             candidate_matches.contains(item.round_item_id), counts.first,
                                             counts.second)) {
            case RoundItemCoverage::provided_confirmed: ++out.provided_confirmed; break;
            case RoundItemCoverage::candidate: ++out.candidate; break;
            case RoundItemCoverage::unmatched: ++out.unmatched; break;
            case RoundItemCoverage::uncertain: ++out.uncertain; break;
        }
    }

    // The rows go in from the outside inwards: the snapshot and the task before the job that names
    // them, the job before its batch, and the batch before its ledger.
    if (auto s = agent_store::ensure_capability_snapshot(conn, *snapshot); !s)
        return persistence("capability_snapshot", s.error());
    agent_store::NewAgentTask task;
    task.id = task_id;
    task.data_space_id = std::string(space);
    task.title = "尽调清单 AI 匹配";
    if (auto t = agent_store::create_agent_task(conn, task); !t) return persistence("task", t.error());
    analysis_jobs::NewAnalysisJob job;
    job.id = out.job_id;
    job.data_space_id = std::string(space);
    job.agent_task_id = task_id;
    job.owner_kind = "case_file";
    job.owner_id = project_id;
    job.material_root_id = root_id;
    // Records which state of the index the pairs were taken from.
    job.scan_generation = generation;
    job.goal = std::string(kMatchGoal);
    job.skill_set_snapshot_id = skills->id;
    job.capability_snapshot_id = snapshot->id;
    // The whole model is stored with the job. The run takes its provider, model and limits from
    // there, so a change of settings after the start does not affect this batch.
    job.model = *model;
    if (auto j = analysis_jobs::insert_analysis_job(conn, job); !j) return persistence("job", j.error());
    if (auto b = conn.execute("INSERT INTO diligence_match_batches (id, data_space_id, case_id, analysis_job_id, "
                              "round_id, round_revision, state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                              "?6, 'prepared', ?7, ?7)",
                              out.batch_id, space, project_id, out.job_id, round_id, out.round_revision, now);
        !b)
        return persistence("batch", b.error());
    // Each pair gets a row with a copy of the summary and its hash. The agent is shown this copy,
    // so a card rewritten later does not change what is judged, and the run compares the hash
    // before using it.
    for (const auto& p : pairs) {
        if (auto l = conn.execute(
                "INSERT INTO diligence_match_ledger (id, data_space_id, case_id, batch_id, round_item_id, index_id, "
                "source_view_id, source_view_revision, summary_snapshot, summary_sha256, state, created_at, "
                "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'pending', ?11, ?11)",
                core::new_uuid_v4(), space, project_id, out.batch_id, p.round_item_id, p.index_id, p.source_view_id,
                p.source_view_revision, p.summary, core::sha256_hex(p.summary), now);
            !l)
            return persistence("ledger", l.error());
        ++out.ledger_count;
    }
    // Up to this point nothing is visible to others. A failed commit leaves no task, job or batch
    // behind, and the ids in the result are not handed out.
    if (auto c = txn->commit(); !c) return persistence("commit", c.error());
    out.not_indexed_warning = missing_index_card_notice(out.not_indexed);
    return out;
}

// ------------------------------------------------------------------ the proposal tool

namespace {

using host_tools::HostToolError;

// The states in which a ledger row may still get a result. It is added to the WHERE clause of the
// updates below, so a row that has succeeded is not overwritten.
constexpr std::string_view kLedgerSettleable = "state IN ('pending', 'running', 'retryable_failed')";

// The limit of 128 is in bytes. Ids with spaces around them are refused and not trimmed, because
// the same text is used as the exact key into the frozen units.
bool required_unit_field(const core::Json& args, std::string_view key) {
    const auto it = args.find(std::string(key));
    if (it == args.end() || !it->is_string()) return false;
    const auto& text = it->get_ref<const std::string&>();
    return !text.empty() && text.size() <= 128 && core::trim_unicode_whitespace(text) == text;
}

// Returns the message for the first rule that is broken, or nothing when the arguments are
// acceptable. The schema states similar limits, but the arguments are checked here again, since a
// model can send anything.
std::optional<std::string> validate_proposal(const core::Json& args) {
    if (!args.is_object()) return "工具参数必须是对象";
    static const std::set<std::string> allowed{"round_item_id", "source_view_id", "confidence", "reason",
                                               "evidence_anchor"};
    for (auto it = args.begin(); it != args.end(); ++it)
        if (!allowed.contains(it.key())) return "尽调候选包含未授权字段";
    const auto confidence = args.find("confidence");
    // The type test has to come before the value is read. Both ends of the range are allowed, so
    // 0.0 and 1.0 pass, and values that are not finite are refused.
    if (confidence == args.end() || !confidence->is_number() || !std::isfinite(confidence->get<double>()) ||
        confidence->get<double>() < 0.0 || confidence->get<double>() > 1.0)
        return "confidence 必须在 0 到 1 之间";
    const auto reason = args.find("reason");
    if (reason == args.end() || !reason->is_string() ||
        core::is_blank(reason->get_ref<const std::string&>()) ||
        core::count_scalars(core::trim_unicode_whitespace(reason->get_ref<const std::string&>())) > 2000)
        return "缺少有效字段:reason";
    // The anchor may be left out, but if the key is there it needs a real text: null or blanks are
    // refused. Its limit of 1000 is counted before trimming, while the one for the reason is
    // counted after.
    if (const auto anchor = args.find("evidence_anchor"); anchor != args.end()) {
        if (!anchor->is_string() || core::is_blank(anchor->get_ref<const std::string&>()) ||
            core::count_scalars(anchor->get_ref<const std::string&>()) > 1000)
            return "evidence_anchor 无效";
    }
    for (std::string_view key : {"round_item_id", "source_view_id"})
        if (!required_unit_field(args, key)) return "缺少有效字段:" + std::string(key);
    return std::nullopt;
}

}  // namespace

// The tool is bound to one case, one batch and the units of one chunk, so a proposal can reach
// nothing beyond them. The database is kept as a pointer and must outlive the tool; everything
// else is owned.
DiligenceMatchProposalTool::DiligenceMatchProposalTool(db::V5Database& database, std::string data_space_id,
                                                       std::string principal_id, std::string case_id,
                                                       std::string batch_id, std::string model_version,
                                                       std::map<MatchUnitKey, MatchUnit> units)
    : database_(&database),
      space_(std::move(data_space_id)),
      principal_(std::move(principal_id)),
      case_id_(std::move(case_id)),
      batch_id_(std::move(batch_id)),
      model_version_(std::move(model_version)),
      units_(std::move(units)) {}

std::string DiligenceMatchProposalTool::description() const {
    return "为当前冻结的尽调清单条目提出材料匹配候选。只能写 candidate，不能确认、拒绝或覆盖人工已审结果。";
}

// Tells the model what validate_proposal will accept. The field names, limits and required keys
// appear in both places and have to be changed together.
core::Json DiligenceMatchProposalTool::input_schema() const {
    auto text = [](int max) {
        return core::Json{{"type", "string"}, {"minLength", 1}, {"maxLength", max}};
    };
    core::Json schema = core::Json::object();
    schema["type"] = "object";
    schema["additionalProperties"] = false;
    schema["properties"] = core::Json{{"round_item_id", text(128)},
                                      {"source_view_id", text(128)},
                                      {"confidence", {{"type", "number"}, {"minimum", 0.0}, {"maximum", 1.0}}},
                                      {"reason", text(2000)},
                                      {"evidence_anchor", text(1000)}};
    schema["required"] = core::Json::array({"round_item_id", "source_view_id", "confidence", "reason"});
    return schema;
}

// Passes an error on unchanged, so the agent sees why its proposal was refused. On success the
// content is the JSON text built by the recorder.
host_tools::ToolResult<host_tools::ToolOutput> DiligenceMatchProposalTool::call(
    const core::Json& arguments, const host_tools::ToolCallContext& context) const {
    auto recorded = record_diligence_match_proposal(arguments, context);
    if (!recorded) return std::unexpected(recorded.error());
    host_tools::ToolOutput out;
    out.content = std::move(*recorded);
    return out;
}

// Books a malformed proposal on the ledger row it named. This is a best effort: a failure in here
// is swallowed, because the caller returns the original validation error in any case.
void DiligenceMatchProposalTool::record_invalid_proposal(const MatchUnit& unit, const std::string& error_text) const {
    // Cut by characters and not by bytes, so the stored text cannot end in the middle of one.
    const std::string text(core::prefix_scalars(error_text, 1000));
    auto txn = db::begin_immediate_transaction(*database_);
    if (!txn) return;
    std::int64_t revision = 0;
    std::string state;
    {
        // Reads the current revision instead of the one in the unit, so the failure can be
        // recorded even if the row has moved on since the chunk was read.
        auto st = txn->conn().query("SELECT revision, state FROM diligence_match_ledger WHERE id = ?1 AND "
                                    "data_space_id = ?2 AND case_id = ?3 AND batch_id = ?4",
                                    unit.ledger_id, space_, case_id_, batch_id_);
        if (!st) return;
        auto row = st->step();
        if (!row || !*row) return;
        revision = st->column_int64(0);
        state = st->column_text(1);
    }
    // A row that already succeeded keeps its result; a bad repeat for the same pair does not undo
    // it.
    if (state != "pending" && state != "running" && state != "retryable_failed") return;
    auto changed = txn->conn().execute(
        fmt::format("UPDATE diligence_match_ledger SET state = 'retryable_failed', reason_code = 'invalid_proposal', "
                    "last_error = ?1, outcome = NULL, match_id = NULL, attempt_count = attempt_count + 1, revision = "
                    "revision + 1, updated_at = ?2 WHERE id = ?3 AND data_space_id = ?4 AND case_id = ?5 AND "
                    "batch_id = ?6 AND revision = ?7 AND {}",
                    kLedgerSettleable),
        text, core::now_rfc3339(), unit.ledger_id, space_, case_id_, batch_id_, revision);
    // Commits only if exactly the one row was hit. Otherwise the transaction is dropped and
    // nothing is changed.
    if (changed && *changed == 1) (void)txn->commit();
}

// Checks one proposal and writes it as a candidate match, settling its ledger row in the same
// transaction. A new pair is inserted, an open candidate is refreshed, and a match that a person
// has reviewed stays as it is.
host_tools::ToolResult<std::string> DiligenceMatchProposalTool::record_diligence_match_proposal(
    const core::Json& args, const host_tools::ToolCallContext& context) const {
    // The call must come from the case the tool was built for. This is tested before anything
    // else, so a foreign call leaves no trace in the ledger.
    if (!context.case_id || *context.case_id != case_id_) return std::unexpected(HostToolError::case_scope_missing());
    // The unit is looked up before the arguments are validated. That way a proposal with, say, a
    // confidence of 1.5 can still be booked against the pair it names; one that names no known
    // pair has no row to be booked on.
    const MatchUnit* named = nullptr;
    if (args.is_object()) {
        const auto r = args.find("round_item_id");
        const auto s = args.find("source_view_id");
        if (r != args.end() && s != args.end() && r->is_string() && s->is_string())
            if (auto it = units_.find({r->get<std::string>(), s->get<std::string>()}); it != units_.end())
                named = &it->second;
    }
    if (auto invalid = validate_proposal(args)) {
        auto error = HostToolError::invalid_arguments(*invalid);
        if (named) record_invalid_proposal(*named, error.text());
        return std::unexpected(std::move(error));
    }
    // The arguments are in order, but the pair is not among those of this chunk. An item and a
    // source view that exist separately are not enough; they must have been frozen together.
    if (!named) return std::unexpected(HostToolError::invalid_arguments("候选不属于冻结 batch/ledger"));
    const MatchUnit& unit = *named;
    const std::string round_item = args["round_item_id"].get<std::string>();
    const std::string source_view = args["source_view_id"].get<std::string>();
    const double confidence = args["confidence"].get<double>();
    const std::string reason(core::trim_unicode_whitespace(args["reason"].get_ref<const std::string&>()));
    std::optional<std::string> anchor;
    if (args.contains("evidence_anchor"))
        anchor = std::string(core::trim_unicode_whitespace(args["evidence_anchor"].get_ref<const std::string&>()));
    const std::string now = core::now_rfc3339();
    auto dbe = [](const db::DbError& e) { return HostToolError::from_database(e); };

    auto txn = db::begin_immediate_transaction(*database_);
    if (!txn) return std::unexpected(dbe(txn.error()));
    db::Connection& conn = txn->conn();
    std::optional<std::string> match_id, disposition, reviewed_by;
    std::int64_t match_revision = 0;
    {
        // The match is looked up by item and source view without regard to the batch, so results
        // from earlier batches are found and reused.
        auto st = conn.query("SELECT id, disposition, reviewed_by, revision FROM diligence_item_material_match WHERE "
                             "data_space_id = ?1 AND case_id = ?2 AND round_item_id = ?3 AND source_view_id = ?4",
                             space_, case_id_, round_item, source_view);
        if (!st) return std::unexpected(dbe(st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(dbe(row.error()));
        if (*row) {
            match_id = st->column_text(0);
            disposition = st->column_text(1);
            reviewed_by = st->column_optional_text(2);
            match_revision = st->column_int64(3);
        }
    }
    // Reported back to the agent; it changes only when an existing match is kept as it is.
    std::string written = "candidate";
    if (!match_id) {
        match_id = core::new_uuid_v4();
        if (auto w = conn.execute(
                "INSERT INTO diligence_item_material_match (id, data_space_id, case_id, round_item_id, "
                "document_link_id, source_view_id, source_view_revision, evidence_anchor, match_method, "
                "model_version, confidence, reason, disposition, created_by, created_at, updated_at, revision) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'ai', ?9, ?10, ?11, 'candidate', ?12, ?13, ?13, 1)",
                *match_id, space_, case_id_, round_item, unit.document_link_id, source_view, unit.source_view_revision,
                anchor, model_version_, confidence, reason, principal_, now);
            !w)
            return std::unexpected(dbe(w.error()));
    } else if (*disposition == "candidate" && !reviewed_by) {
        auto w = conn.execute(
            "UPDATE diligence_item_material_match SET evidence_anchor = ?1, model_version = ?2, confidence = ?3, "
            "reason = ?4, revision = revision + 1, updated_at = ?5 WHERE data_space_id = ?6 AND case_id = ?7 AND "
            "round_item_id = ?8 AND source_view_id = ?9 AND disposition = 'candidate' AND reviewed_by IS NULL AND "
            "revision = ?10",
            anchor, model_version_, confidence, reason, now, space_, case_id_, round_item, source_view, match_revision);
        if (!w) return std::unexpected(dbe(w.error()));
        if (*w != 1) return std::unexpected(HostToolError::internal("尽调候选 revision 已变化"));
    } else {
        // The match was confirmed, rejected or otherwise reviewed and is left alone. The ledger
        // row is still settled below and points to the kept match, so the pair does not count as
        // unfinished.
        written = "preserved_reviewed";
    }
    // Expects the ledger revision read when the chunk was loaded. After one accepted proposal the
    // revision and state have both changed, so a second one for the same pair finds no row.
    auto settled = conn.execute(
        fmt::format("UPDATE diligence_match_ledger SET state = 'succeeded', outcome = 'candidate', match_id = ?1, "
                    "attempt_count = attempt_count + 1, reason_code = NULL, last_error = NULL, revision = revision + "
                    "1, updated_at = ?2 WHERE id = ?3 AND data_space_id = ?4 AND case_id = ?5 AND batch_id = ?6 AND "
                    "revision = ?7 AND {}",
                    kLedgerSettleable),
        *match_id, now, unit.ledger_id, space_, case_id_, batch_id_, unit.ledger_revision);
    if (!settled) return std::unexpected(dbe(settled.error()));
    // Returning here drops the transaction, so the match written above is undone as well. A match
    // without its settled ledger row cannot be left behind.
    if (*settled != 1) return std::unexpected(HostToolError::internal("尽调匹配 ledger revision 已变化"));
    if (auto c = txn->commit(); !c) return std::unexpected(dbe(c.error()));
    core::Json result = core::Json::object();
    result["match_id"] = *match_id;
    result["source_view_revision"] = unit.source_view_revision;
    result["write_disposition"] = written;
    return result.dump();
}

// ------------------------------------------------------------------ the run

std::vector<std::vector<std::string>> chunk_units_by_group(const std::vector<MatchWorkRow>& rows, std::size_t size) {
    // A size of zero would keep the loop below from advancing, so it is raised to one.
    if (size == 0) size = 1;
    // The map sorts the groups by key, and within a group the ids keep the order of the rows.
    // Equal input therefore gives equal chunks.
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& r : rows) groups[r.group_key].push_back(r.ledger_id);
    std::vector<std::vector<std::string>> chunks;
    // Cuts each group separately, so a chunk does not mix groups. Five ids at a size of two give
    // chunks of 2, 2 and 1, and the min keeps the last one from running past the end.
    for (const auto& [key, ids] : groups)
        for (std::size_t i = 0; i < ids.size(); i += size)
            chunks.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + size)));
    return chunks;
}

// The text comes from joining provider and model id in SQL, which gives null as soon as one of
// them is null. A job without a complete model is stopped here, before a tool is built with it.
std::expected<std::string, std::string> require_frozen_model(const std::optional<std::string>& model) {
    if (!model || core::is_blank(*model)) return std::unexpected("尽调匹配缺少冻结模型");
    return *model;
}

namespace {

constexpr std::string_view kMatchTask =
    "仅依据冻结的清单请求与材料摘要提出候选；不得确认或拒绝。本批只覆盖该组清单项及其第一级候选。";

// Both helpers word an error the way the tools do and reduce it to plain text, since the run
// reports its failures as strings.
std::string internal_text(std::string_view message) { return HostToolError::internal(std::string(message)).text(); }
std::string db_text(const db::DbError& e) { return HostToolError::from_database(e).text(); }

}  // namespace

// Loads the units of one chunk, compares them with what was frozen, and launches the agent with a
// tool limited to these units. An error means the group could not be worked; on success the flag
// comes from the port, and the caller reads true as a failed tool call.
std::expected<bool, std::string> run_diligence_match_group(db::V5Database& database, const AnalysisJob& job,
                                                          const FrozenMatchRuntime& frozen,
                                                          const std::set<std::string>& chunk,
                                                          DiligenceMatchAgentPort& agent, std::size_t runs_following) {
    if (frozen.context_window_tokens < 0) return std::unexpected("invalid frozen context window");
    // The upper bound is the largest value an unsigned 32-bit integer can hold. Zero passes both
    // checks and is what the run fills in when the job has no limit stored.
    if (frozen.max_output_tokens < 0 || frozen.max_output_tokens > 4'294'967'295LL)
        return std::unexpected("invalid frozen output budget");
    // Asks the port before any unit is read, so an unusable runtime ends the chunk early.
    if (auto checked = agent.check_runtime(frozen); !checked) return std::unexpected(checked.error());
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    std::string principal;
    {
        // Takes the oldest principal of the space, with the id breaking ties, so that the choice
        // is the same each time. Without a row the text stays empty, and the count below then
        // refuses it.
        auto st = conn->get().query(
            "SELECT id FROM execution_principals WHERE data_space_id = ?1 ORDER BY created_at, id LIMIT 1",
            job.data_space_id);
        if (!st) return std::unexpected(st.error().text());
        auto row = st->step();
        if (!row) return std::unexpected(row.error().text());
        if (*row) principal = st->column_text(0);
    }
    if (core::is_blank(job.owner_id) || core::is_blank(job.id) || core::is_blank(frozen.batch_id))
        return std::unexpected(HostToolError::invalid_arguments("尽调匹配冻结身份无效").text());
    {
        auto st = conn->get().query("SELECT COUNT(*) FROM execution_principals WHERE id = ?1 AND data_space_id = ?2",
                                    principal, job.data_space_id);
        if (!st) return std::unexpected(db_text(st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(db_text(row.error()));
        if (!*row || st->column_int64(0) != 1) return std::unexpected(internal_text("尽调匹配缺少本机执行主体"));
    }
    // Holds one ledger row with its card, item and model. It is filled by position further down,
    // so the order of the fields counts: the texts, then the two revisions, then the model.
    struct UnitRow {
        std::string ledger_id, sha, round_item, source_view, link, requested, summary, group;
        std::int64_t revision, source_revision;
        std::optional<std::string> model;
    };
    std::vector<UnitRow> rows;
    {
        // Only the chunk's own units are read; the set is handed over as one
        // JSON array of ledger ids.
        core::Json chunk_ids = core::Json::array();
        for (const auto& id : chunk) chunk_ids.push_back(id);
        // The joins go back from the ledger to the job, so a row counts only if batch, case and
        // job still belong together and both the batch and the row are open. The requested text is
        // read live, while the summary is the copy frozen at the start.
        auto st = conn->get().query(
            "SELECT ledger.id, ledger.revision, ledger.summary_sha256, ledger.round_item_id, ledger.source_view_id, "
            "ledger.source_view_revision, card.document_link_id, item_row.requested_text, ledger.summary_snapshot, "
            "job.provider_id || '/' || job.model_id, COALESCE(item.group_key, item.group_name) "
            "FROM diligence_match_ledger ledger "
            "JOIN diligence_match_batches batch ON batch.id = ledger.batch_id AND batch.data_space_id = "
            "ledger.data_space_id AND batch.case_id = ledger.case_id "
            "JOIN analysis_jobs job ON job.id = batch.analysis_job_id AND job.data_space_id = batch.data_space_id "
            "JOIN diligence_material_index card ON card.id = ledger.index_id AND card.data_space_id = "
            "ledger.data_space_id AND card.case_id = ledger.case_id "
            "JOIN diligence_round_item item_row ON item_row.id = ledger.round_item_id AND item_row.data_space_id = "
            "ledger.data_space_id AND item_row.case_id = ledger.case_id "
            "JOIN diligence_checklist_item item ON item.id = item_row.item_id AND item.data_space_id = "
            "item_row.data_space_id AND item.case_id = item_row.case_id "
            "WHERE ledger.batch_id = ?1 AND ledger.data_space_id = ?2 AND ledger.case_id = ?3 AND job.id = ?4 AND "
            "job.goal = 'diligence_checklist_match_v1' AND batch.state IN ('prepared', 'running', 'partial') AND "
            "ledger.state IN ('pending', 'running', 'retryable_failed') AND ledger.id IN (SELECT value FROM "
            "json_each(?5)) "
            "ORDER BY COALESCE(item.group_key, item.group_name), ledger.id",
            frozen.batch_id, job.data_space_id, job.owner_id, job.id, chunk_ids.dump());
        if (!st) return std::unexpected(db_text(st.error()));
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(db_text(row.error()));
            if (!*row) break;
            if (!chunk.contains(st->column_text(0))) continue;
            rows.push_back({st->column_text(0), st->column_text(2), st->column_text(3), st->column_text(4),
                            st->column_text(6), st->column_text(7), st->column_text(8), st->column_text(10),
                            st->column_int64(1), st->column_int64(5), st->column_optional_text(9)});
        }
    }
    // The ids in a chunk are unique, so equal sizes mean that each one was found. If a row has
    // been settled or lost a joined row in the meantime, the whole chunk is refused and no part of
    // it is worked.
    if (rows.size() != chunk.size())
        return std::unexpected(internal_text("尽调重试选择集与冻结 ledger 不再精确一致"));
    // Only an empty chunk gets here with equal sizes. The guard is needed because the code below
    // reads the first row.
    if (rows.empty()) return std::unexpected(internal_text("尽调匹配冻结批次没有可执行单元"));
    std::map<MatchUnitKey, MatchUnit> units;
    std::optional<std::string> group = rows.front().group;
    core::Json eligible = core::Json::array();
    for (const auto& r : rows) {
        // Compares the copy of the summary with the hash stored beside it at the start, so the
        // agent does not judge a text that has changed since.
        if (core::sha256_hex(r.summary) != r.sha) return std::unexpected(internal_text("尽调匹配冻结摘要哈希不一致"));
        if (r.model != rows.front().model) return std::unexpected(internal_text("尽调匹配 batch 的冻结模型不一致"));
        // The pair is the key by which a proposal finds its ledger row. Two rows with the same
        // pair would leave one that could not be reached, so this is an error.
        if (!units.emplace(MatchUnitKey{r.round_item, r.source_view},
                           MatchUnit{r.ledger_id, r.link, r.revision, r.source_revision})
                 .second)
            return std::unexpected(internal_text("尽调匹配冻结批次存在重复单元"));
        // The group is named in the task only if the rows all share it. Once two differ it stays
        // empty, and the later rows do not set it again.
        if (group && *group != r.group) group.reset();
        eligible.push_back(core::Json{{"group_key", r.group},
                                      {"requested_text", r.requested},
                                      {"round_item_id", r.round_item},
                                      {"source_view_id", r.source_view},
                                      {"summary", r.summary}});
    }
    auto model = require_frozen_model(rows.front().model);
    if (!model) return std::unexpected(internal_text(model.error()));
    MatchGroupLaunch launch;
    launch.frozen = frozen;
    launch.data_space_id = job.data_space_id;
    launch.case_id = job.owner_id;
    launch.job_id = job.id;
    // The units are moved into the tool, which from here on holds the list of allowed pairs. The
    // rows are still intact, since the tool's data was built from copies.
    launch.tools.push_back(std::make_unique<DiligenceMatchProposalTool>(
        database, job.data_space_id, principal, job.owner_id, frozen.batch_id, *model, std::move(units)));
    // Compares the tool that is actually handed over with the one name granted in the snapshot,
    // before the launch takes place.
    if (launch.tools.size() != 1 || launch.tools.front()->name() != kMatchProposalTool)
        return std::unexpected(internal_text("尽调匹配 ToolRegistry 与冻结授权不闭合"));
    // Each launch gets its own task text, holding only the pairs of this chunk, the shared group
    // or null, and the fixed instruction.
    core::Json task = core::Json::object();
    task["eligible_matches"] = std::move(eligible);
    task["group_key"] = group ? core::Json(*group) : core::Json(nullptr);
    task["task"] = std::string(kMatchTask);
    launch.task_json = task.dump();
    launch.runs_following = runs_following;
    // Checked before the launch, so a missing agent profile comes back as an ordinary failure of
    // this chunk.
    if (!agent_store::find_builtin_agent(kMatcherAgent)) return std::unexpected("missing diligence matcher assistant profile");
    return agent.launch(std::move(launch));
}

namespace {

// Keeps stored messages to 1000 characters without splitting one.
std::string cut_error(std::string_view text) { return std::string(core::prefix_scalars(text, 1000)); }

}  // namespace

// Closes a run: rows still open get a final state, then the batch, the job and its checkpoint
// follow in the same transaction. With a retry set only the rows in it are settled. The flag
// 'completed' says that the chunks were gone through, as opposed to a run that stopped beforehand.
std::expected<AnalysisJobState, std::string> finalize_diligence_match_batch(
    db::V5Database& database, std::string_view batch_id, std::string_view message, const AnalysisJob& job,
    const std::optional<std::set<std::string>>& retry, AnalysisJobState requested, bool completed,
    const core::Clock& clock) {
    const std::string now = core::now_rfc3339(clock);
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(txn.error().text());
    db::Connection& conn = txn->conn();
    // Counts the failed rows of the batch, or just one row when an id is given; the answer is then
    // 0 or 1.
    auto count_failed = [&](const std::optional<std::string>& only) -> std::expected<std::int64_t, std::string> {
        auto st = only ? conn.query("SELECT COUNT(*) FROM diligence_match_ledger WHERE batch_id = ?1 AND "
                                    "data_space_id = ?2 AND case_id = ?3 AND state = 'retryable_failed' AND id = ?4",
                                    batch_id, job.data_space_id, job.owner_id, *only)
                       : conn.query("SELECT COUNT(*) FROM diligence_match_ledger WHERE batch_id = ?1 AND "
                                    "data_space_id = ?2 AND case_id = ?3 AND state = 'retryable_failed'",
                                    batch_id, job.data_space_id, job.owner_id);
        if (!st) return std::unexpected(st.error().text());
        auto row = st->step();
        if (!row) return std::unexpected(row.error().text());
        return *row ? st->column_int64(0) : 0;
    };
    // During a retry only failures among the retried rows count here. Older failures elsewhere in
    // the batch say nothing about how this run went.
    std::int64_t failed = 0;
    if (retry) {
        for (const auto& id : *retry) {
            auto n = count_failed(id);
            if (!n) return std::unexpected(n.error());
            failed += *n;
        }
    } else {
        auto n = count_failed(std::nullopt);
        if (!n) return std::unexpected(n.error());
        failed = *n;
    }
    // Decides what silence about a pair means. If the run went through and succeeded, or its
    // failures are already booked on certain rows, an open row was looked at without a proposal:
    // no candidate. If a tool failed and no row carries the failure, it cannot be placed, so the
    // open rows are all marked for retry.
    const bool no_candidate = completed && (failed > 0 || requested == AnalysisJobState::succeeded);
    // Both forms touch only open rows, so candidates and failures already recorded stay. The
    // second form uses ?5 for the error text, which is why the id added for a retry is ?5 in the
    // one case and ?6 in the other.
    const std::string settle =
        no_candidate ? "UPDATE diligence_match_ledger SET state = 'succeeded', outcome = 'no_candidate', match_id = "
                       "NULL, reason_code = NULL, last_error = NULL, revision = revision + 1, updated_at = ?1 WHERE "
                       "batch_id = ?2 AND data_space_id = ?3 AND case_id = ?4 AND state IN ('pending', 'running')"
                     : "UPDATE diligence_match_ledger SET state = 'retryable_failed', reason_code = "
                       "'unscoped_invalid_proposal', last_error = ?5, outcome = NULL, match_id = NULL, revision = "
                       "revision + 1, updated_at = ?1 WHERE batch_id = ?2 AND data_space_id = ?3 AND case_id = ?4 AND "
                       "state IN ('pending', 'running')";
    const std::string error = cut_error(message);
    if (retry) {
        for (const auto& id : *retry) {
            auto w = no_candidate ? conn.execute(settle + " AND id = ?5", now, batch_id, job.data_space_id,
                                                 job.owner_id, id)
                                  : conn.execute(settle + " AND id = ?6", now, batch_id, job.data_space_id,
                                                 job.owner_id, error, id);
            if (!w) return std::unexpected(w.error().text());
        }
    } else {
        auto w = no_candidate ? conn.execute(settle, now, batch_id, job.data_space_id, job.owner_id)
                              : conn.execute(settle, now, batch_id, job.data_space_id, job.owner_id, error);
        if (!w) return std::unexpected(w.error().text());
    }
    // Counted again over the whole batch, also after a retry. If five rows had failed and a retry
    // of two went well, three are left and the batch ends as partial.
    auto all_failed = count_failed(std::nullopt);
    if (!all_failed) return std::unexpected(all_failed.error());
    // Succeeded needs both a clean run and no failed row left in the batch. Anything else ends as
    // partial, from which a further run may start.
    const AnalysisJobState end =
        requested == AnalysisJobState::succeeded && *all_failed == 0 ? AnalysisJobState::succeeded
                                                                     : AnalysisJobState::partial;
    if (auto w = conn.execute("UPDATE diligence_match_batches SET state = ?1, updated_at = ?2 WHERE id = ?3 AND "
                              "data_space_id = ?4 AND case_id = ?5",
                              std::string(analysis_jobs::to_text(end)), now, batch_id, job.data_space_id,
                              job.owner_id);
        !w)
        return std::unexpected(w.error().text());
    // Loaded again inside the transaction, so the change of state starts from the stored job and
    // not from the copy the run was started with.
    auto current = analysis_jobs::load_analysis_job(conn, job.id, job.data_space_id);
    if (!current) return std::unexpected(current.error().text());
    // The capability of the latest checkpoint is needed for the closing one. If there is none, the
    // return drops the transaction and the ledger and batch changes go with it.
    auto binding = analysis_jobs::find_latest_checkpoint_capability(conn, *current);
    if (!binding) return std::unexpected(binding.error().text());
    if (!*binding) return std::unexpected(materials::PipelineError::corrupt("收口 AnalysisJob 前缺少可恢复 checkpoint provenance").text());
    auto closed = analysis_jobs::transition_analysis_job_state(conn, *current, end, std::nullopt, clock);
    if (!closed) return std::unexpected(closed.error().text());
    // Written from the job as it is after the transition, so the checkpoint shows the closed
    // state. The order of these two calls cannot be swapped.
    if (auto cp = analysis_jobs::write_analysis_checkpoint(conn, *closed, **binding, clock); !cp)
        return std::unexpected(cp.error().text());
    // Ledger, batch, job and checkpoint become visible together; a reader does not find a closed
    // job with open rows.
    if (auto c = txn->commit(); !c) return std::unexpected(c.error().text());
    return end;
}

// Works a frozen batch from its first chunk to its closing state. A plain run takes the open rows,
// a retry takes just the failed rows named in the set. Chunks run one after another, and a failing
// chunk does not stop those behind it.
std::expected<AnalysisJobState, std::string> run_diligence_checklist_match(
    db::V5Database& database, const AnalysisJob& job, const std::optional<std::set<std::string>>& retry,
    DiligenceMatchAgentPort& agent, const core::Clock& clock) {
    if (job.goal != kMatchGoal) return std::unexpected("diligence matcher received wrong goal");
    FrozenMatchRuntime frozen;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(conn.error().text());
        // The batch is reached through its job, and the job must already be running, so the caller
        // has to claim it first. A batch in state 'partial' is accepted, which is what makes a
        // retry possible.
        auto st = conn->get().query(
            "SELECT batch.id, job.provider_id, job.model_id, job.context_window_tokens, job.max_output_tokens, "
            "job.capability_catalog_revision, job.skill_set_snapshot_id FROM diligence_match_batches batch JOIN "
            "analysis_jobs job ON job.id = batch.analysis_job_id AND job.data_space_id = batch.data_space_id AND "
            "job.owner_id = batch.case_id WHERE job.id = ?1 AND job.data_space_id = ?2 AND job.goal = "
            "'diligence_checklist_match_v1' AND job.state = 'running' AND batch.state IN ('prepared', 'running', "
            "'partial')",
            job.id, job.data_space_id);
        if (!st) return std::unexpected(st.error().text());
        auto row = st->step();
        if (!row) return std::unexpected(row.error().text());
        if (!*row) return std::unexpected("diligence matcher requires exactly one running click-time frozen batch");
        frozen.batch_id = st->column_text(0);
        // Nulls turn into empty texts and zeros here and are not refused yet. The check for a
        // complete model follows for each chunk.
        frozen.provider_id = st->column_optional_text(1).value_or("");
        frozen.model_id = st->column_optional_text(2).value_or("");
        frozen.context_window_tokens = st->column_optional_int64(3).value_or(0);
        frozen.max_output_tokens = st->column_optional_int64(4).value_or(0);
        frozen.capability_catalog_revision = st->column_optional_text(5).value_or("");
        frozen.skill_set_snapshot_id = st->column_text(6);
    }
    // However the run is left from here on, the port hears that no run
    // follows.
    struct RunsEnded {
        DiligenceMatchAgentPort& agent;
        ~RunsEnded() { agent.runs_ended(); }
    } runs_ended{agent};
    // Announces the frozen runtime once for all chunks; the guard above, already in place,
    // supplies the matching end.
    agent.runs_starting(frozen);
    const std::string now = core::now_rfc3339(clock);
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(conn.error().text());
        // The state 'running' is accepted too, so a run that was cut off can be taken up again.
        if (auto w = conn->get().execute("UPDATE diligence_match_batches SET state = 'running', updated_at = ?1 WHERE "
                                         "id = ?2 AND data_space_id = ?3 AND case_id = ?4 AND state IN ('prepared', "
                                         "'partial', 'running')",
                                         now, frozen.batch_id, job.data_space_id, job.owner_id);
            !w)
            return std::unexpected(w.error().text());
    }
    // Ties the batch, the job and the retry set together, so the three ways out below differ only
    // in message, state and completion.
    auto finish = [&](std::string_view message, AnalysisJobState requested, bool completed) {
        return finalize_diligence_match_batch(database, frozen.batch_id, message, job, retry, requested, completed,
                                              clock);
    };
    // Kept outside the block so that the transaction inside it is gone before finish opens its
    // own. Both ask for the write lock.
    bool drift = false;
    if (retry) {
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return std::unexpected(txn.error().text());
        std::int64_t changed = 0;
        for (const auto& id : *retry) {
            // Only rows still marked as failed are reset, each raising the count by one. An id
            // that is unknown, belongs to another batch or has been settled adds nothing and so
            // shows up as drift. An empty set gives 0 = 0 and ends below for lack of work.
            auto w = txn->conn().execute(
                "UPDATE diligence_match_ledger SET state = 'running', reason_code = NULL, last_error = NULL, "
                "revision = revision + 1, updated_at = ?1 WHERE id = ?2 AND batch_id = ?3 AND data_space_id = ?4 AND "
                "case_id = ?5 AND state = 'retryable_failed'",
                now, id, frozen.batch_id, job.data_space_id, job.owner_id);
            if (!w) return std::unexpected(w.error().text());
            changed += *w;
        }
        // On a drift the transaction is dropped, which rolls the reset back.
        drift = changed != static_cast<std::int64_t>(retry->size());
        if (!drift)
            if (auto c = txn->commit(); !c) return std::unexpected(c.error().text());
    }
    // None of the rows is retried when the set does not fit exactly. The run closes as partial
    // without having launched the agent.
    if (drift) return finish("retry_ledger_scope_drift", AnalysisJobState::partial, false);
    std::vector<MatchWorkRow> work;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(conn.error().text());
        // Open rows include those in state 'running', which covers the ones just reset and any
        // left by a run that was cut off. Failed rows are not read, so a plain run does not retry
        // them.
        auto st = conn->get().query(
            "SELECT ledger.id, COALESCE(item.group_key, item.group_name) FROM diligence_match_ledger ledger "
            "JOIN diligence_round_item item_row ON item_row.id = ledger.round_item_id AND item_row.data_space_id = "
            "ledger.data_space_id AND item_row.case_id = ledger.case_id "
            "JOIN diligence_checklist_item item ON item.id = item_row.item_id AND item.data_space_id = "
            "item_row.data_space_id AND item.case_id = item_row.case_id "
            "WHERE ledger.batch_id = ?1 AND ledger.data_space_id = ?2 AND ledger.case_id = ?3 AND ledger.state IN "
            "('pending', 'running') ORDER BY COALESCE(item.group_key, item.group_name), ledger.id",
            frozen.batch_id, job.data_space_id, job.owner_id);
        if (!st) return std::unexpected(st.error().text());
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error().text());
            if (!*row) break;
            std::string id = st->column_text(0);
            // A retry must not pick up other open rows of the batch, which belong to a plain run.
            if (retry && !retry->contains(id)) continue;
            work.push_back({std::move(id), st->column_text(1)});
        }
    }
    // Without rows there is nothing to launch. The batch still has to be closed, so this goes
    // through finish and not through a plain error return.
    if (work.empty()) return finish("尽调匹配冻结批次没有可执行单元", AnalysisJobState::partial, false);
    // Two kinds of trouble are kept apart: a group that could not be run at all, which leaves an
    // error text, and a group that ran but had a failing tool call, which leaves only the flag.
    bool tool_failed = false, group_failed = false;
    std::string last_failure;
    const auto chunks = chunk_units_by_group(work, kMatchChunkSize);
    for (std::size_t at = 0; at < chunks.size(); ++at) {
        const auto& chunk = chunks[at];
        const std::set<std::string> ids(chunk.begin(), chunk.end());
        // The last argument tells how many chunks are still to come: with three chunks it is 2, 1
        // and 0. It allows the port to know when it has reached the final launch.
        auto ran = run_diligence_match_group(database, job, frozen, ids, agent, chunks.size() - at - 1);
        if (ran) {
            tool_failed = tool_failed || *ran;
            continue;
        }
        group_failed = true;
        last_failure = ran.error();
        // A blank error gets a standard text, so a failed row does not end up with an empty
        // reason.
        const std::string error =
            core::is_blank(ran.error()) ? std::string("diligence group runtime failure") : cut_error(ran.error());
        // The failure is stored before the next chunk starts, in a transaction of its own, so it
        // is not lost if a later step breaks off.
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return std::unexpected(txn.error().text());
        const std::string stamp = core::now_rfc3339(clock);
        for (const auto& id : chunk) {
            // Limited to open rows: pairs that were settled before the group failed keep their
            // candidates, and only the rest is offered for a retry.
            auto w = txn->conn().execute(
                "UPDATE diligence_match_ledger SET state = 'retryable_failed', reason_code = "
                "'unscoped_invalid_proposal', last_error = ?1, outcome = NULL, match_id = NULL, revision = revision + "
                "1, updated_at = ?2 WHERE id = ?3 AND batch_id = ?4 AND data_space_id = ?5 AND case_id = ?6 AND state "
                "IN ('pending', 'running')",
                error, stamp, id, frozen.batch_id, job.data_space_id, job.owner_id);
            if (!w) return std::unexpected(w.error().text());
        }
        if (auto c = txn->commit(); !c) return std::unexpected(c.error().text());
    }
    const bool any = group_failed || tool_failed;
    // The last group error wins over the general text. The message is stored only if finish has to
    // mark open rows as failed.
    const std::string message = !last_failure.empty() ? last_failure : any ? "diligence tool failure" : "";
    // The run counts as completed even when a chunk failed. If chunk one fails and chunk two runs
    // but leaves two pairs without a proposal, the failed rows of chunk one are already booked, so
    // those two become 'no_candidate' and the batch ends as partial.
    return finish(message, any ? AnalysisJobState::partial : AnalysisJobState::succeeded, true);
}

}  // namespace qm::diligence_projects
