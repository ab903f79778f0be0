// The records of saved sorting work (batch checkpoints and cached
// suggestions), their strict readers and the checkpoint bookkeeping.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "casework/archive/archive.h"
#include "casework/archive_sorting/archive_sorting.h"
#include "casework/archive_sorting/json_members.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"

namespace qm::archive_sorting {

namespace fs = std::filesystem;

namespace {

using core::Json;

// A record field reader: it refuses a value of the wrong type and, through
// `only`, any key it does not list.
struct Reader {
    // Only a reference is held, so the JSON value must outlive the reader. The parsers below keep
    // to this by building nested readers inside the loop that visits their element.
    const Json& object;
    bool ok = true;

    // Catches surplus keys but not missing ones; those are left to field(). The returned flag also
    // carries failures from earlier calls, and a value that is not an object is refused outright.
    bool only(std::initializer_list<std::string_view> keys) {
        if (!object.is_object()) return ok = false;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) ok = false;
        }
        return ok;
    }
    // Tells three cases apart: a missing key gives nullptr and fails only if required, while a key
    // stored as null gives a valid pointer to a JSON null. Callers that accept null must therefore
    // test is_null() themselves.
    const Json* field(std::string_view key, bool required) {
        if (!object.is_object()) {
            ok = false;
            return nullptr;
        }
        const auto it = object.find(key);
        if (it == object.end()) {
            if (required) ok = false;
            return nullptr;
        }
        return &*it;
    }
    // With required set to false a missing key reads as empty text and ok is untouched. A key that
    // is present must still hold a string, so an explicit null is refused even for an optional
    // field.
    std::string text(std::string_view key, bool required = true) {
        const Json* v = field(key, required);
        if (!v) return {};
        if (!v->is_string()) {
            ok = false;
            return {};
        }
        return v->get<std::string>();
    }
    // A null pointer counts as a failure, which lets the result of field() be passed straight in.
    // Negative integers and floating-point numbers are refused, so 3 is accepted while -3 and 3.0
    // are not.
    std::uint64_t u64(const Json* v) {
        if (!v || !v->is_number_unsigned()) {
            // A non-negative integer may be stored as signed.
            if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
            ok = false;
            return 0;
        }
        return v->get<std::uint64_t>();
    }
    std::uint64_t u64(std::string_view key) { return u64(field(key, true)); }
    // Missing and null both mean "no value" and are not failures. A value of the wrong type comes
    // back from u64() as 0 with ok already cleared.
    std::optional<std::uint32_t> optional_u32(std::string_view key) {
        const Json* v = field(key, false);
        if (!v || v->is_null()) return std::nullopt;
        const std::uint64_t n = u64(v);
        // The cast below wraps an oversized number, for example 4294967296 becomes 0, so clearing
        // ok here is what keeps that wrapped value from being used.
        if (n > std::numeric_limits<std::uint32_t>::max()) ok = false;
        return static_cast<std::uint32_t>(n);
    }
    bool boolean(std::string_view key) {
        const Json* v = field(key, true);
        if (!v || !v->is_boolean()) {
            ok = false;
            return false;
        }
        return v->get<bool>();
    }
    // Returns a reference, never a null, so callers can loop over the result directly. On a
    // missing key or a wrong type the loop simply runs zero times, and ok records whether that was
    // a failure.
    const Json& array(std::string_view key, bool required = true) {
        // Static because a reference to it leaves the function; a local array would be gone before
        // the caller's loop began.
        static const Json empty = Json::array();
        const Json* v = field(key, required);
        if (!v) return empty;
        if (!v->is_array()) {
            ok = false;
            return empty;
        }
        return *v;
    }
    // All or nothing: one element that is not a string empties the whole result, so no caller sees
    // a shortened list.
    std::vector<std::string> texts(std::string_view key, bool required = true) {
        std::vector<std::string> out;
        for (const Json& v : array(key, required)) {
            if (!v.is_string()) {
                ok = false;
                return {};
            }
            out.push_back(v.get<std::string>());
        }
        return out;
    }
};

// A file's bytes as one JSON value; a key named twice makes it unreadable.
std::optional<Json> parse_record(std::string_view bytes) {
    core::JsonReadOptions options;
    options.duplicate_keys = core::DuplicateKeys::Refuse;
    auto parsed = core::parse_json(bytes, options);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// An absent page is written as null rather than left out, and optional_u32() turns that null back
// into an empty optional.
Json optional_page(const std::optional<std::uint32_t>& page) { return page ? Json(*page) : Json(nullptr); }

}  // namespace

// Splits the identity into pieces, then hashes them trimmed, sorted and without duplicates, so
// order, repeats and blank lines do not change the digest. For example "b\na\nb" and "a\x1e" "b"
// both hash the text "a\nb\n".
std::string preprocess_input_digest(std::string_view identity) {
    const std::string_view trimmed = core::trim_unicode_whitespace(identity);
    // Empty text is the signal for "no digest", which preprocess_revision_key() answers with its
    // fallback. The limit counts Unicode scalars after trimming, not bytes.
    if (trimmed.empty() || core::count_scalars(trimmed) > 1'048'576) return {};
    // The ordered set does both the sorting and the removal of duplicates; an unordered container
    // would make the digest depend on iteration order.
    std::set<std::string> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= trimmed.size(); ++i) {
        // The loop runs one step past the last byte so that the final piece, which has no
        // separator after it, is also closed. The size test must come first, since it keeps
        // trimmed[i] from being read at that extra step.
        if (i == trimmed.size() || trimmed[i] == '\n' || trimmed[i] == '\x1e') {
            const std::string_view piece = core::trim_unicode_whitespace(trimmed.substr(start, i - start));
            if (!piece.empty()) pieces.emplace(piece);
            start = i + 1;
        }
    }
    std::string input;
    // The newline after each piece keeps the boundaries in the hashed text: "ab" with "c" differs
    // from "a" with "bc". No piece can contain a newline itself, because newlines are split
    // points.
    for (const std::string& p : pieces) input += p + '\n';
    return core::sha256_hex(input);
}

// The digest of the input takes precedence, and the trimmed plan revision is used only when that
// digest is empty. If both arguments are blank the key is empty too.
std::string preprocess_revision_key(std::string_view plan_revision, std::string_view input_identity) {
    std::string digest = preprocess_input_digest(input_identity);
    if (!digest.empty()) return digest;
    return std::string(core::trim_unicode_whitespace(plan_revision));
}

// ---------------------------------------------------------------- batch checkpoints

namespace {

// The keys of the record that a run does not change, in their order.
Json checkpoint_fixed_keys(const BatchCheckpoint& c) {
    // Both written forms of a checkpoint start from this object. A key added here also has to
    // enter the comparison and the Head in head_text(), and the key list in
    // batch_checkpoint_from_json(), which refuses keys it does not know.
    return Json{{"ruleVersion", c.rule_version},
                {"caseId", c.case_id},
                {"planRevision", c.plan_revision},
                {"modelFingerprint", c.model_fingerprint},
                {"contextFingerprint", c.context_fingerprint},
                {"requestDigest", c.request_digest},
                {"plannedBatches", c.planned_batches},
                {"batchDigests", c.batch_digests}};
}

Json failed_batches_json(const BatchCheckpoint& c) {
    Json failed = Json::array();
    for (const FailedBatch& f : c.failed_batches) failed.push_back({{"ordinal", f.ordinal}, {"reason", f.reason}});
    return failed;
}

// The key names and their order are repeated by hand in stored_item_text(), so the two have to
// change together.
Json stored_item(const CheckpointItem& i) { return Json{{"ordinal", i.ordinal}, {"item", i.item}}; }

// The same text as stored_item(i).dump(), without copying the item.
std::string stored_item_text(const CheckpointItem& i) {
    // The ordinal is plain digits and needs no escaping; the item goes through dump(), which
    // escapes its strings and throws on text that is not valid UTF-8.
    return "{\"ordinal\":" + std::to_string(i.ordinal) + ",\"item\":" + i.item.dump() + "}";
}

}  // namespace

Json batch_checkpoint_json(const BatchCheckpoint& c) {
    Json record = checkpoint_fixed_keys(c);
    record["doneBatches"] = c.done_batches;
    record["failedBatches"] = failed_batches_json(c);
    // The reference points into the record, so the items are added in place. No further key may be
    // added to the record while it is in use, since that could move the array.
    Json& items = record["items"] = Json::array();
    for (const CheckpointItem& i : c.items) items.push_back(stored_item(i));
    return record;
}

// Serialises the fixed keys once and reuses the text while they stay equal. The returned reference
// points into head_, so it holds only until a later call replaces the head.
const std::string& CheckpointItemTexts::head_text(const BatchCheckpoint& c) {
    // Every field written by checkpoint_fixed_keys() is compared. A field left out here could
    // change in the checkpoint while the old text went on being written.
    const bool same = head_ && head_->rule_version == c.rule_version && head_->case_id == c.case_id &&
                      head_->plan_revision == c.plan_revision && head_->model_fingerprint == c.model_fingerprint &&
                      head_->context_fingerprint == c.context_fingerprint &&
                      head_->request_digest == c.request_digest && head_->planned_batches == c.planned_batches &&
                      head_->batch_digests == c.batch_digests;
    if (!same) {
        // The text is built before head_ is assigned, so if dump() throws, the previous head stays
        // whole and still matches its own text.
        std::string text = checkpoint_fixed_keys(c).dump();
        text.pop_back();  // the closing brace: more keys follow
        head_ = Head{c.rule_version,        c.case_id,        c.plan_revision,   c.model_fingerprint,
                     c.context_fingerprint, c.request_digest, c.planned_batches, c.batch_digests,
                     std::move(text)};
    }
    return head_->text;
}

// Joins the kept head, the freshly written batch lists and one text per run of items with the same
// ordinal. A kept run is found by ordinal and item count, so a save does not serialise each item
// again.
std::string CheckpointItemTexts::record_text(const BatchCheckpoint& c) {
    std::string text = head_text(c);
    text += ",\"doneBatches\":" + Json(c.done_batches).dump() + ",\"failedBatches\":" + failed_batches_json(c).dump() +
            ",\"items\":[";
    // Holds the ordinals already met in this call. For items with ordinals 1, 1, 2, 1 the runs are
    // {1, 1}, {2} and {1}; the last finds 1 in the set and is written from its own items.
    std::set<std::uint64_t> seen;
    bool first = true;
    // There is no step in the header because the body sets at to end. The run always covers at
    // least the item at its start, so the loop moves forward each time.
    for (std::size_t at = 0; at < c.items.size();) {
        const std::uint64_t ordinal = c.items[at].ordinal;
        std::size_t end = at;
        while (end < c.items.size() && c.items[end].ordinal == ordinal) ++end;
        // A batch's items lie together; a batch met twice is written out as it stands.
        const bool once = seen.insert(ordinal).second;
        auto kept = texts_.find(ordinal);
        std::string fresh;
        if (!once || kept == texts_.end() || kept->second.count != end - at) {
            for (std::size_t i = at; i < end; ++i) {
                // This comma separates items inside a run; the one guarded by first separates the
                // runs.
                if (i > at) fresh += ',';
                fresh += stored_item_text(c.items[i]);
            }
            // Only the first run of an ordinal is stored, so a second run cannot overwrite it. The
            // move leaves fresh without its text, which is why the append below reads from kept in
            // this case.
            if (once) kept = texts_.insert_or_assign(ordinal, Kept{end - at, std::move(fresh)}).first;
        }
        if (!first) text += ',';
        text += once ? kept->second.text : fresh;
        first = false;
        at = end;
    }
    text += "]}";
    return text;
}

// Checks shape only: known keys, required fields and types. Whether the ordinals make sense
// together is left to checkpoint_is_consistent(), which read_checkpoint() calls afterwards.
std::optional<BatchCheckpoint> batch_checkpoint_from_json(const Json& value) {
    Reader r{value};
    // Leaving early also covers a value that is not an object, before any field is read.
    if (!r.only({"ruleVersion", "caseId", "planRevision", "modelFingerprint", "contextFingerprint", "requestDigest",
                 "plannedBatches", "batchDigests", "doneBatches", "failedBatches", "items"})) {
        return std::nullopt;
    }
    BatchCheckpoint c;
    c.rule_version = r.text("ruleVersion");
    c.case_id = r.text("caseId");
    c.plan_revision = r.text("planRevision");
    c.model_fingerprint = r.text("modelFingerprint");
    c.context_fingerprint = r.text("contextFingerprint");
    c.request_digest = r.text("requestDigest");
    c.planned_batches = r.u64("plannedBatches");
    c.batch_digests = r.texts("batchDigests");
    for (const Json& n : r.array("doneBatches")) c.done_batches.push_back(r.u64(&n));
    for (const Json& f : r.array("failedBatches")) {
        Reader fr{f};
        fr.only({"ordinal", "reason"});
        c.failed_batches.push_back({fr.u64("ordinal"), fr.text("reason")});
        r.ok = r.ok && fr.ok;
    }
    for (const Json& i : r.array("items")) {
        Reader ir{i};
        ir.only({"ordinal", "item"});
        const std::uint64_t ordinal = ir.u64("ordinal");
        const Json* item = ir.field("item", true);
        r.ok = r.ok && ir.ok;
        // The pointer is null only when the key is missing, and then ok is already false. An item
        // may be any JSON value, even null, and is kept as it is.
        if (item) c.items.push_back({ordinal, *item});
    }
    if (!r.ok) return std::nullopt;
    return c;
}

// Ordinals count from 1 to planned_batches, appear once in their list and are never both done and
// failed. With 3 planned, done {1} and failed {3} passes and leaves 2 open, while done {1, 2} and
// failed {2} is refused.
bool checkpoint_is_consistent(const BatchCheckpoint& c) {
    // With nothing planned no ordinal is in range, so only two empty lists can agree with it.
    if (c.planned_batches == 0) return c.done_batches.empty() && c.failed_batches.empty();
    std::set<std::uint64_t> done, failed;
    for (const std::uint64_t n : c.done_batches) {
        if (n < 1 || n > c.planned_batches || !done.insert(n).second) return false;
    }
    for (const FailedBatch& f : c.failed_batches) {
        if (f.ordinal < 1 || f.ordinal > c.planned_batches || !failed.insert(f.ordinal).second) return false;
        if (done.contains(f.ordinal)) return false;
    }
    return true;
}

// Replaces all that is known about one batch, so recording a retry leaves neither old items nor an
// old failure behind. The other batches are not touched.
void record_batch_outcome(BatchCheckpoint& c, std::uint64_t ordinal, bool succeeded, const std::vector<Json>& items,
                          const std::optional<std::string>& reason) {
    // Removing the old items first and appending the new ones at the end keeps a batch's items
    // next to each other, which is what lets record_text() treat them as one run.
    std::erase_if(c.items, [&](const CheckpointItem& i) { return i.ordinal == ordinal; });
    for (const Json& item : items) c.items.push_back({ordinal, item});
    std::erase(c.done_batches, ordinal);
    std::erase_if(c.failed_batches, [&](const FailedBatch& f) { return f.ordinal == ordinal; });
    if (succeeded) {
        c.done_batches.push_back(ordinal);
        // Batches may finish in any order; sorting makes the stored list the same for each.
        // Finishing 3, 1, 2 gives [1, 2, 3].
        std::sort(c.done_batches.begin(), c.done_batches.end());
    } else if (reason) {
        // A batch that neither succeeded nor has a reason ends up in neither list, so it counts as
        // not yet run.
        c.failed_batches.push_back({ordinal, *reason});
    }
}

// Only the done list is consulted, so failed batches are offered again. With 4 planned, done {1,
// 3} and failed {4} the result is {2, 4}, in ascending order.
std::vector<std::uint64_t> pending_batches(const BatchCheckpoint& c) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t n = 1; n <= c.planned_batches; ++n) {
        if (std::find(c.done_batches.begin(), c.done_batches.end(), n) == c.done_batches.end()) out.push_back(n);
    }
    return out;
}

// Whatever goes wrong, from a bad path to a damaged or outdated record, the answer is the same
// empty result, so the caller cannot tell it from having no checkpoint.
std::optional<BatchCheckpoint> read_checkpoint(const fs::path& v5_dir, const CheckpointIdentity& id) {
    auto path = preprocess_cache_entry_path(v5_dir, id.case_id, id.request_digest, CacheEntryKind::Checkpoint);
    if (!path) return std::nullopt;
    auto bytes = read_preprocess_cache_file(*path);
    // Two levels: the outer one is a failed read, the inner one a read that found no content to
    // return.
    if (!bytes || !*bytes) return std::nullopt;
    auto value = parse_record(**bytes);
    if (!value) return std::nullopt;
    auto c = batch_checkpoint_from_json(*value);
    // The path is built from the case and request digest alone, so the plan, model and context
    // must be compared with the stored record before its batches can be reused.
    if (!c || c->rule_version != kPreprocessCacheRuleVersion || c->case_id != id.case_id ||
        c->plan_revision != id.plan_revision || c->model_fingerprint != id.model_fingerprint ||
        c->context_fingerprint != id.context_fingerprint || c->request_digest != id.request_digest ||
        !checkpoint_is_consistent(*c)) {
        return std::nullopt;
    }
    return c;
}

std::expected<void, std::string> write_checkpoint(const fs::path& v5_dir, const BatchCheckpoint& c,
                                                  const std::function<void()>& before_rename) {
    return write_preprocess_cache_entry(v5_dir, c.case_id, c.request_digest, CacheEntryKind::Checkpoint,
                                        batch_checkpoint_json(c), before_rename);
}

// Writes the same checkpoint from the texts kept between saves, so unchanged batches need not be
// serialised again.
std::expected<void, std::string> write_checkpoint(const fs::path& v5_dir, const BatchCheckpoint& c,
                                                  CheckpointItemTexts& texts, const std::function<void()>& before_rename) {
    std::optional<std::string> bytes;
    try {
        // This can throw when a string cannot be dumped. The fallback then builds the full record
        // and hands it to the other overload, whose result becomes the result of this call.
        bytes = texts.record_text(c);
    } catch (const std::exception&) {
        // The record form reports what cannot be written out.
        return write_checkpoint(v5_dir, c, before_rename);
    }
    return write_preprocess_cache_record_text(v5_dir, c.case_id, c.request_digest, CacheEntryKind::Checkpoint,
                                              c.rule_version, c.case_id, std::move(*bytes), before_rename);
}

// Filters by rule version, case and plan revision only, so checkpoints made for different models
// or requests can be returned together. An unreadable or foreign file is skipped and does not stop
// the listing.
std::vector<BatchCheckpoint> list_case_checkpoints(const fs::path& v5_dir, std::string_view case_id,
                                                   std::string_view plan_revision) {
    std::vector<BatchCheckpoint> out;
    auto dir = preprocess_cache_case_dir(v5_dir, case_id);
    if (!dir) return out;
    std::error_code ec;
    std::vector<fs::path> files;
    // The error_code forms do not throw on file system errors: a folder that cannot be opened
    // yields no files, and an error part way ends the scan with the names found so far.
    for (fs::directory_iterator it(*dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().ends_with(".checkpoint.json")) files.push_back(it->path());
    }
    // The folder's own order is not stable across file systems; name order is.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        auto bytes = read_preprocess_cache_file(file);
        if (!bytes || !*bytes) continue;
        auto value = parse_record(**bytes);
        if (!value) continue;
        auto c = batch_checkpoint_from_json(*value);
        if (!c || c->rule_version != kPreprocessCacheRuleVersion || c->case_id != case_id ||
            c->plan_revision != plan_revision) {
            continue;
        }
        out.push_back(std::move(*c));
    }
    return out;
}

// ---------------------------------------------------------------- cached suggestions

Json cached_suggestions_json(const CachedSuggestions& c) {
    Json sources = Json::array();
    for (const CachedSuggestion& s : c.sources) {
        Json spans = Json::array();
        for (const CachedSpan& span : s.spans) {
            // JSON has no form for NaN or infinity, so such a confidence is stored as null, the
            // same as an absent one, and reads back as absent.
            const bool finite = span.confidence && std::isfinite(*span.confidence);
            // The number passed in equals the count of add() calls that follow: 7 here, 6 for a
            // source and 8 for the record.
            spans.push_back(JsonMembers(7)
                                .add("start", optional_page(span.start))
                                .add("end", optional_page(span.end))
                                .add("code", span.code)
                                .add("confidence", finite ? Json(*span.confidence) : Json(nullptr))
                                .add("reason", span.reason)
                                .add("sourceRole", span.source_role)
                                .add("quote", span.quote)
                                .take());
        }
        sources.push_back(JsonMembers(6)
                              .add("relPath", s.rel_path)
                              .add("container", s.container)
                              .add("sourceKey", s.source_key)
                              .add("physicalPages", s.physical_pages)
                              .add("pagesTrusted", s.pages_trusted)
                              .add("spans", std::move(spans))
                              .take());
    }
    return JsonMembers(8)
        .add("ruleVersion", c.rule_version)
        .add("caseId", c.case_id)
        .add("planRevision", c.plan_revision)
        .add("sourceKeys", c.source_keys)
        .add("sources", std::move(sources))
        .add("modelNote", c.model_note)
        .add("completeness", c.completeness)
        .add("failedSourceKeys", c.failed_source_keys)
        .take();
}

// Uses one reader per level, for record, source and span. Each level passes its failure up, so a
// single bad span makes the whole record unreadable.
std::optional<CachedSuggestions> cached_suggestions_from_json(const Json& value) {
    Reader r{value};
    if (!r.only({"ruleVersion", "caseId", "planRevision", "sourceKeys", "sources", "modelNote", "completeness",
                 "failedSourceKeys"})) {
        return std::nullopt;
    }
    CachedSuggestions c;
    c.rule_version = r.text("ruleVersion");
    c.case_id = r.text("caseId");
    c.plan_revision = r.text("planRevision");
    c.source_keys = r.texts("sourceKeys");
    for (const Json& s : r.array("sources")) {
        Reader sr{s};
        sr.only({"relPath", "container", "sourceKey", "physicalPages", "pagesTrusted", "spans"});
        CachedSuggestion out;
        out.rel_path = sr.text("relPath");
        out.container = sr.text("container", false);
        out.source_key = sr.text("sourceKey");
        const std::uint64_t pages = sr.u64("physicalPages");
        // Tested before the narrowing cast, which would otherwise turn 4294967297 pages into 1.
        if (pages > std::numeric_limits<std::uint32_t>::max()) sr.ok = false;
        out.physical_pages = static_cast<std::uint32_t>(pages);
        out.pages_trusted = sr.boolean("pagesTrusted");
        for (const Json& span : sr.array("spans")) {
            Reader pr{span};
            pr.only({"start", "end", "code", "confidence", "reason", "sourceRole", "quote"});
            CachedSpan cs;
            cs.start = pr.optional_u32("start");
            cs.end = pr.optional_u32("end");
            cs.code = pr.text("code");
            // The key itself must be present, but its value may be null, which leaves the
            // confidence unset. Text, booleans and other types are refused.
            if (const Json* conf = pr.field("confidence", true); conf && conf->is_number()) {
                cs.confidence = conf->get<float>();
            } else if (!conf || !conf->is_null()) {
                pr.ok = false;
            }
            cs.reason = pr.text("reason");
            cs.source_role = pr.text("sourceRole");
            cs.quote = pr.text("quote");
            sr.ok = sr.ok && pr.ok;
            out.spans.push_back(std::move(cs));
        }
        r.ok = r.ok && sr.ok;
        c.sources.push_back(std::move(out));
    }
    c.model_note = r.text("modelNote");
    // A record without this key keeps the default from the struct, and that default has to pass
    // the check on the next line as well.
    if (r.field("completeness", false)) c.completeness = r.text("completeness");
    if (c.completeness != "complete" && c.completeness != "partial") r.ok = false;
    c.failed_source_keys = r.texts("failedSourceKeys", false);
    if (!r.ok) return std::nullopt;
    return c;
}

std::expected<void, std::string> write_suggestion_cache(const fs::path& v5_dir, std::string_view key,
                                                        const CachedSuggestions& record) {
    return write_preprocess_cache_entry(v5_dir, record.case_id, key, CacheEntryKind::Suggestions,
                                        cached_suggestions_json(record));
}

// Has three outcomes: an error for a bad path, a failed read or a damaged entry; an empty optional
// when there is no entry or it belongs to other inputs; otherwise the record.
std::expected<std::optional<CachedSuggestions>, std::string> read_suggestion_cache(
    const fs::path& v5_dir, std::string_view case_id, std::string_view key, std::string_view plan_revision,
    std::vector<std::string> source_keys) {
    auto path = preprocess_cache_entry_path(v5_dir, case_id, key, CacheEntryKind::Suggestions);
    if (!path) return std::unexpected(path.error());
    auto bytes = read_preprocess_cache_file(*path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<CachedSuggestions>();
    auto value = parse_record(**bytes);
    auto c = value ? cached_suggestions_from_json(*value) : std::nullopt;
    if (!c) return std::unexpected(std::string("建议缓存条目损坏，已忽略。"));
    // Both key lists are compared as sorted copies, so order is ignored but repeats count: [b, a]
    // matches [a, b], while [a, a, b] does not. The returned record keeps its stored order.
    std::vector<std::string> stored = c->source_keys;
    std::sort(stored.begin(), stored.end());
    std::sort(source_keys.begin(), source_keys.end());
    if (c->rule_version != kPreprocessCacheRuleVersion || c->case_id != case_id || c->plan_revision != plan_revision ||
        stored != source_keys) {
        return std::optional<CachedSuggestions>();
    }
    return c;
}

}  // namespace qm::archive_sorting

// ---------------------------------------------------------------- cached screenshot groups

namespace qm::archive_sorting {

namespace {

using core::Json;

}  // namespace

Json image_group_draft_json(const ImageGroupDraft& g) {
    Json evidence = Json::array();
    for (const GroupEvidence& e : g.evidence) evidence.push_back({{"member", e.member}, {"kind", e.kind}, {"quote", e.quote}});
    return Json{{"groupId", g.group_id},
                {"title", g.title},
                {"members", g.members},
                {"memberShas", g.member_shas},
                {"categoryCode", g.category_code},
                {"reason", g.reason},
                {"evidence", evidence},
                {"orderReason", g.order_reason},
                {"orderUnconfirmed", g.order_unconfirmed},
                {"source", g.source},
                {"verifiedSessionTitle", g.verified_session_title ? Json(*g.verified_session_title) : Json(nullptr)}};
}

namespace {

// Unknown keys of a group and of its evidence are skipped.
std::optional<ImageGroupDraft> image_group_from_json(const Json& value) {
    Reader r{value};
    ImageGroupDraft g;
    g.group_id = r.text("groupId");
    g.title = r.text("title");
    g.members = r.texts("members");
    g.member_shas = r.texts("memberShas");
    g.category_code = r.text("categoryCode");
    g.reason = r.text("reason");
    for (const Json& given : r.array("evidence")) {
        // The converted value stays in e for the whole pass, which the reader built on it needs. A
        // failed conversion may leave the loop at once because the group is already lost.
        auto e = archive::record_as_object(given, {"member", "kind", "quote"}, 3, "GroupEvidence");
        if (!e) {
            r.ok = false;
            break;
        }
        Reader er{*e};
        g.evidence.push_back({er.text("member"), er.text("kind"), er.text("quote")});
        r.ok = r.ok && er.ok;
    }
    g.order_reason = r.text("orderReason");
    g.order_unconfirmed = r.boolean("orderUnconfirmed");
    g.source = r.text("source");
    // Missing and null both leave the title unset. Any other value goes through text(), which
    // refuses it unless it is a string.
    if (const Json* title = r.field("verifiedSessionTitle", false); title && !title->is_null()) {
        g.verified_session_title = r.text("verifiedSessionTitle");
    }
    if (!r.ok) return std::nullopt;
    return g;
}

}  // namespace

Json cached_image_groups_json(const CachedImageGroups& c) {
    Json groups = Json::array(), drafts = Json::array();
    for (const ImageGroupDraft& g : c.groups) groups.push_back(image_group_draft_json(g));
    for (const ImageGroupDraft& g : c.round1_drafts) drafts.push_back(image_group_draft_json(g));
    return Json{{"ruleVersion", c.rule_version},
                {"groupRuleVersion", c.group_rule_version},
                {"caseId", c.case_id},
                {"planRevision", c.plan_revision},
                {"modelFingerprint", c.model_fingerprint},
                {"contextFingerprint", c.context_fingerprint},
                {"featureDigest", c.feature_digest},
                {"groups", groups},
                {"rejected", c.rejected},
                {"notes", c.notes},
                {"unprocessed", c.unprocessed},
                {"doneFeatureBatches", c.done_feature_batches},
                {"round1Drafts", drafts},
                {"mergeStatus", c.merge_status},
                {"complete", c.complete}};
}

// The identity texts, groups and complete are required. The rejected, notes and unprocessed lists,
// the done batches, the first-round drafts and the merge status may be missing and then read as
// empty.
std::optional<CachedImageGroups> cached_image_groups_from_json(const Json& value) {
    Reader r{value};
    if (!r.only({"ruleVersion", "groupRuleVersion", "caseId", "planRevision", "modelFingerprint", "contextFingerprint",
                 "featureDigest", "groups", "rejected", "notes", "unprocessed", "doneFeatureBatches", "round1Drafts",
                 "mergeStatus", "complete"})) {
        return std::nullopt;
    }
    CachedImageGroups c;
    c.rule_version = r.text("ruleVersion");
    c.group_rule_version = r.text("groupRuleVersion");
    c.case_id = r.text("caseId");
    c.plan_revision = r.text("planRevision");
    c.model_fingerprint = r.text("modelFingerprint");
    c.context_fingerprint = r.text("contextFingerprint");
    c.feature_digest = r.text("featureDigest");
    // Shared by the final groups and the first-round drafts. One unreadable group fails the whole
    // record instead of being left out.
    const auto groups_of = [&](const char* key, std::vector<ImageGroupDraft>& out, bool required) {
        for (const Json& g : r.array(key, required)) {
            auto draft = image_group_from_json(g);
            if (!draft) r.ok = false;
            else out.push_back(std::move(*draft));
        }
    };
    groups_of("groups", c.groups, true);
    c.rejected = r.texts("rejected", false);
    c.notes = r.texts("notes", false);
    c.unprocessed = r.texts("unprocessed", false);
    for (const Json& n : r.array("doneFeatureBatches", false)) c.done_feature_batches.push_back(r.u64(&n));
    // The list must rise strictly: [1, 2, 5] and an empty list pass, [2, 1] and [1, 2, 2] do not.
    // Looking at neighbours is enough to find repeats because the order has been checked first.
    if (!std::is_sorted(c.done_feature_batches.begin(), c.done_feature_batches.end()) ||
        std::adjacent_find(c.done_feature_batches.begin(), c.done_feature_batches.end()) != c.done_feature_batches.end()) {
        r.ok = false;
    }
    groups_of("round1Drafts", c.round1_drafts, false);
    c.merge_status = r.text("mergeStatus", false);
    c.complete = r.boolean("complete");
    if (!r.ok) return std::nullopt;
    return c;
}

std::expected<void, std::string> write_image_groups_cache(const fs::path& v5_dir, std::string_view key,
                                                          const CachedImageGroups& record) {
    // Refused before anything is written, since read_image_groups_cache() would reject an entry
    // with another group rule version anyway.
    if (record.group_rule_version != kImageGroupRuleVersion) return std::unexpected(std::string("图片分组规则版本不一致，未写入。"));
    return write_preprocess_cache_entry(v5_dir, record.case_id, key, CacheEntryKind::ImageGroups,
                                        cached_image_groups_json(record));
}

// The key only locates the file. The stored versions, case, plan, model, context and feature
// digest must all match too, and any mismatch or read failure counts as having no entry.
std::optional<CachedImageGroups> read_image_groups_cache(const fs::path& v5_dir, std::string_view key,
                                                         const ImageGroupsIdentity& id) {
    auto path = preprocess_cache_entry_path(v5_dir, id.case_id, key, CacheEntryKind::ImageGroups);
    if (!path) return std::nullopt;
    auto bytes = read_preprocess_cache_file(*path);
    if (!bytes || !*bytes) return std::nullopt;
    auto value = parse_record(**bytes);
    auto c = value ? cached_image_groups_from_json(*value) : std::nullopt;
    if (!c || c->rule_version != kPreprocessCacheRuleVersion || c->group_rule_version != kImageGroupRuleVersion ||
        c->case_id != id.case_id || c->plan_revision != id.plan_revision || c->model_fingerprint != id.model_fingerprint ||
        c->context_fingerprint != id.context_fingerprint || c->feature_digest != id.feature_digest) {
        return std::nullopt;
    }
    // A merge that failed leaves the grouping unfinished, whatever was stored.
    if (c->merge_status == "failed") c->complete = false;
    return c;
}

}  // namespace qm::archive_sorting
