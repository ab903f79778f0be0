/*
 * Checks the unit ids, the plan validation and the record decoders by comparing results and exact
 * refusal texts. The helpers build raw sources, decode them, compute the matching id and wrap it
 * all in a decoded unit, so a test starts from a consistent unit and then disturbs one thing. The
 * expected texts are full strings, so rewording a message in the implementation means changing it
 * here as well.
 */
#include "casework/archive/archive_units.h"

#include <gtest/gtest.h>

#include "foundation/core/hash.h"

namespace qm::archive {
namespace {

using core::Json;

// Leaves out `contentKey`, so sources built here also exercise its default. By default the source
// is unverified and has no digest.
Json source(const std::string& rel, Json coverage, const std::string& digest = "", bool verified = false) {
    return Json{{"relPath", rel}, {"contentSha256", digest}, {"sourceVerified", verified}, {"coverage", coverage}};
}
Json file() { return Json{{"kind", "file"}}; }
Json pages(int start, int end) { return Json{{"kind", "pdf_pages"}, {"start", start}, {"end", end}}; }
Json image(int index) { return Json{{"kind", "image"}, {"index", index}}; }

// Sources are decoded before compute_unit_id sees them, since it reads members that must exist. If
// the id is refused, a well-formed placeholder takes its place and the unit can still be built for
// a refusal test. `review` defaults to true because the sources are unverified by default and
// would otherwise be refused for that reason. value() throws on a decoding error, so only
// decodable input belongs here.
Json unit(Json sources, bool review = true) {
    Json decoded_sources = Json::array();
    for (const Json& s : sources) decoded_sources.push_back(decode_unit_source(s).value());
    const auto id = compute_unit_id(decoded_sources);
    return decode_archive_unit(Json{{"unitId", id ? *id : std::string("au_0000000000000000")},
                                    {"sources", decoded_sources},
                                    {"code", "lt_1"},
                                    {"confidence", 0.5},
                                    {"reason", "filename:起诉状"},
                                    {"normalizedName", "起诉状"},
                                    {"procedureStage", "first_instance"},
                                    {"sourceReviewRequired", review}})
        .value();
}

// Lists the ids in the same order as the units, so for distinct ids the order check cannot be the
// cause of a failure. Tests of the order itself call validate_archive_units directly.
std::string check(const std::vector<Json>& units, const std::set<std::string>& known = {}) {
    Json list = Json::array(), order = Json::array();
    for (const Json& u : units) {
        list.push_back(u);
        order.push_back(u["unitId"]);
    }
    auto r = validate_archive_units(list, order, known);
    return r ? std::string("ok") : r.error();
}

TEST(ArchiveUnits, IdentityOfTheThreeShapes) {
    const Json whole = Json::array({decode_unit_source(source("a.pdf", file())).value()});
    EXPECT_EQ(unit_identity_text(whole).value(), "file\na.pdf\nunverified");
    EXPECT_EQ(compute_unit_id(whole).value(), "au_" + core::sha256_hex("file\na.pdf\nunverified").substr(0, 16));
    const Json span = Json::array({decode_unit_source(source("a.pdf", pages(3, 5))).value()});
    EXPECT_EQ(unit_identity_text(span).value(), "pages\na.pdf\nunverified\n3-5");
    const Json ab = Json::array({decode_unit_source(source("a.jpg", image(1))).value(),
                                 decode_unit_source(source("b.jpg", image(2))).value()});
    // The same two sources listed the other way round must give the same id, because the image
    // blocks are sorted before hashing.
    const Json ba = Json::array({ab[1], ab[0]});
    EXPECT_EQ(compute_unit_id(ab).value(), compute_unit_id(ba).value());
    // A file beside an image fits none of the three shapes, and the refusal comes through
    // compute_unit_id unchanged.
    EXPECT_EQ(compute_unit_id(Json::array({whole[0], ab[0]})).error(),
              "一个归档单元只能是整文件、单个连续页段或有序图片组。");
    EXPECT_EQ(compute_unit_id(Json::array()).error(), "归档单元缺少来源。");
}

TEST(ArchiveUnits, ThePlanCheck) {
    // Right length and hex digits, but upper case, which does not count as a digest. The same text
    // gives two different refusals below, depending on whether the source also claims to be
    // verified.
    const std::string upper(64, 'A');
    const std::string digest = core::sha256_hex("x");
    struct Case {
        const char* name;
        std::vector<Json> units;
        std::string answer;
    };
    // The page cases sit on both sides of each limit: start 0 against 1, and end 100000 against
    // 100001. The bare name "pdf" shows that the dot of the extension is required. The repeated
    // unit is refused by its id in the first pass, before the order is looked at.
    const std::vector<Case> cases = {
        {"a whole file", {unit(Json::array({source("卷/a.pdf", file())}))}, "ok"},
        {"a verified file", {unit(Json::array({source("a.pdf", file(), digest, true)}), false)}, "ok"},
        {"unverified without review", {unit(Json::array({source("a.pdf", file())}), false)},
         "来源尚未核验，不能标成已确认来源。"},
        {"upper-case digest marked verified", {unit(Json::array({source("a.pdf", file(), upper, true)}))},
         "来源尚未核验，不能标成已确认来源。"},
        {"upper-case digest", {unit(Json::array({source("a.pdf", file(), upper)}))}, "来源摘要无效。"},
        {"a page span of B.PDF", {unit(Json::array({source("B.PDF", pages(1, 100000))}))}, "ok"},
        {"a page span of pdf", {unit(Json::array({source("pdf", pages(1, 2))}))}, "页段只属于 PDF。"},
        {"start 0", {unit(Json::array({source("a.pdf", pages(0, 2))}))}, "页段必须是从 1 开始的连续范围。"},
        {"start after end", {unit(Json::array({source("a.pdf", pages(3, 2))}))}, "页段必须是从 1 开始的连续范围。"},
        {"end 100001", {unit(Json::array({source("a.pdf", pages(1, 100001))}))}, "页段必须是从 1 开始的连续范围。"},
        {"an image twice", {unit(Json::array({source("a.jpg", image(1)), source("a.jpg", image(2))}))},
         "图片组里同一张图出现了两次，不能重复装订。"},
        {"an index twice", {unit(Json::array({source("a.jpg", image(1)), source("b.jpg", image(1))}))},
         "图片组内序号重复。"},
        {"a path outside", {unit(Json::array({source("../a.pdf", file())}))}, "归档来源必须是本案相对路径。"},
        {"the same unit twice", {unit(Json::array({source("a.pdf", file())})), unit(Json::array({source("a.pdf", file())}))},
         "归档单元身份不在本案计划内。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(c.units), c.answer);
    }
    std::vector<Json> images;
    Json many = Json::array();
    // Paths and indexes all differ, so the duplicate checks stay quiet and the number of sources
    // is the only thing that can fail.
    for (int i = 1; i <= 501; ++i) many.push_back(source("p/" + std::to_string(i) + ".jpg", image(i)));
    Json five_hundred = many;
    // Position 500 is the 501st element, which leaves exactly the 500 that are still allowed.
    five_hundred.erase(500);
    EXPECT_EQ(check({unit(five_hundred)}), "ok");
    Json decoded = Json::array();
    for (const Json& s : many) decoded.push_back(decode_unit_source(s).value());
    // Asks compute_unit_id directly, which shows that the limit belongs to the shape check and
    // holds outside the plan check too.
    EXPECT_EQ(compute_unit_id(decoded).error(), "单个归档单元来源超过500个，未保存。请拆开后重试，原草稿未覆盖。");
}

TEST(ArchiveUnits, KeptIdsAndTheOrder) {
    Json u = unit(Json::array({source("a.pdf", file())}));
    // A well-formed id that does not match the sources: refused alone, accepted once it is passed
    // as known.
    u["unitId"] = "au_0123456789abcdef";
    EXPECT_EQ(check({u}), "归档单元身份不在本案计划内。");
    EXPECT_EQ(check({u}, {"au_0123456789abcdef"}), "ok");
    Json bad = u;
    // Upper-case hex digits break the id format, and being listed as known does not help, since
    // the format is tested first.
    bad["unitId"] = "au_0123456789ABCDEF";
    EXPECT_EQ(check({bad}, {"au_0123456789ABCDEF"}), "归档单元身份不在本案计划内。");

    const Json a = unit(Json::array({source("a.pdf", file())}));
    const Json b = unit(Json::array({source("b.pdf", file())}));
    const Json units = Json::array({a, b});
    // Three ways to miss a permutation of two ids: one repeated, one left out, and one replaced by
    // an id that no unit has.
    for (const Json& order : {Json::array({a["unitId"], a["unitId"]}), Json::array({a["unitId"]}),
                              Json::array({a["unitId"], "au_0123456789abcdef"})}) {
        EXPECT_EQ(validate_archive_units(units, order, {}).error(), "归档单元顺序与单元不一致。");
    }
    // The order need not follow the sequence of the units; b before a is as good as a before b.
    EXPECT_TRUE(validate_archive_units(units, Json::array({b["unitId"], a["unitId"]}), {}));
}

TEST(ArchiveUnits, RecordDecoding) {
    EXPECT_EQ(decode_unit_source(Json{{"relPath", "a.pdf"}, {"coverage", {{"kind", "video"}}}}).error(),
              "unknown variant `video`, expected one of `file`, `pdf_pages`, `image`");
    // A source without `coverage` has no default to fall back on and must fail.
    EXPECT_FALSE(decode_unit_source(Json{{"relPath", "a.pdf"}}));
    Json u = unit(Json::array({source("a.pdf", file())}));
    u["surprise"] = 1;
    EXPECT_TRUE(decode_archive_unit(u).error().starts_with("unknown field `surprise`"));
    // The array form: the 17 values in order.
    const Json whole = unit(Json::array({source("a.pdf", file())}));
    Json values = Json::array();
    // Relies on items() giving the members in the order the decoder wrote them, which is the table
    // order the array form expects.
    for (const auto& [k, v] : whole.items()) values.push_back(v);
    EXPECT_EQ(decode_archive_unit(values).value(), whole);

    // The confidence is an integer on purpose, as a number of either kind is accepted. The result
    // has nine members: four given, five defaulted, and `extra` dropped rather than refused as it
    // would be in an archive unit.
    Json row{{"relPath", "a.pdf"}, {"code", "lt_1"}, {"confidence", 1}, {"reason", "manual"}, {"extra", true}};
    auto assignment = decode_sort_assignment(row);
    ASSERT_TRUE(assignment);
    EXPECT_FALSE(assignment->contains("extra"));
    EXPECT_EQ(assignment->size(), 9u);
    row.erase("confidence");
    EXPECT_EQ(decode_sort_assignment(row).error(), "missing field `confidence`");
    // The array form: the values in member order, the defaulted ones may be
    // left off; too few or too many values fail.
    struct ArrayCase {
        // An empty `error` means the values must decode; otherwise the text must match exactly.
        // Four values is the shortest accepted form and nine the longest.
        const char* name;
        Json values;
        std::string error;  // empty: reads
    } arrays[] = {
        {"four values", Json::array({"a.pdf", "A1", 1, "r"}), ""},
        {"all nine", Json::array({"a.pdf", "A1", 1, "r", "n", "p", "c", "s", "g"}), ""},
        {"two texts", Json::array({"a.pdf", "A1"}), "invalid length 2, expected struct SortAssignment with 9 elements"},
        {"ten values", Json::array({"a.pdf", "A1", 1, "r", "n", "p", "c", "s", "g", "x"}),
         "invalid length 10, expected fewer elements in array"},
        {"a text for the confidence", Json::array({"a.pdf", "A1", "1", "r"}), "invalid type: string \"1\", expected f32"},
    };
    for (const ArrayCase& c : arrays) {
        SCOPED_TRACE(c.name);
        auto read = decode_sort_assignment(c.values);
        if (!c.error.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->size(), 9u);
        EXPECT_EQ((*read)["relPath"], "a.pdf");
        EXPECT_EQ((*read)["confidence"], 1.0);
        // With four values the trailing members must come out as empty text, not be missing, so
        // both a middle and the last defaulted member are looked at.
        EXPECT_EQ((*read)["normalizedName"], c.values.size() == 9 ? "n" : "");
        EXPECT_EQ((*read)["suggestedStage"], c.values.size() == 9 ? "g" : "");
    }

    // Leaves out both maps and gives `aiNote` as null: the maps must come back as empty objects,
    // while the note must disappear from the result.
    Json summary{{"lawFirm", ""}, {"identity", ""}, {"claimsAndResult", ""}, {"fileTimeline", ""}, {"issues", ""},
                 {"lessons", ""}, {"archiveNote", ""}, {"retention", "long20"}, {"aiNote", nullptr}};
    auto decoded = decode_summary_draft(summary);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_FALSE(decoded->contains("aiNote"));
    EXPECT_EQ((*decoded)["formFields"], Json::object());
    // The keys are given in reverse, so the expected text holds only if the decoder puts them in
    // key order.
    summary["formFields"] = Json{{"b", "2"}, {"a", "1"}};
    EXPECT_EQ(core::to_json_text(decode_summary_draft(summary)->at("formFields")), "{\"a\":\"1\",\"b\":\"2\"}");
    summary["formFields"] = Json{{"a", 1}};
    EXPECT_FALSE(decode_summary_draft(summary));
    // Removes the bad map from the step before, so that the unknown retention value is the only
    // reason left to refuse the draft.
    summary.erase("formFields");
    summary["retention"] = "forever";
    EXPECT_FALSE(decode_summary_draft(summary));
}

}  // namespace
}  // namespace qm::archive
