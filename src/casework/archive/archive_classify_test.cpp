/*
 * Checks the deterministic sorter with small in-memory materials: the file helper builds each one
 * from a path, and the rule, memory and recognised-text functions get their texts and digests as
 * plain values. The early tests take the pieces alone, namely title finding, stage and name
 * building, keyword hits and agent names. Later tests run the whole rule chain, then the chain
 * with a SortMemory laid over it, where the order of precedence matters. Expected codes,
 * confidences and reason strings are compared exactly, so changing a threshold or a reason's
 * wording in the sorter means changing the tables here. No test reads a file from disk.
 */
#include "casework/archive/archive_classify.h"

#include <gtest/gtest.h>

namespace qm::archive {
namespace {

using core::Json;

// Makes a material from its path alone. The name is what follows the last slash and the extension
// what follows the name's last dot, without the dot: "二审/a.pdf" gives "a.pdf" and "pdf". A path
// without a slash is its own name, and a name without a dot has an empty extension.
ScannedMaterialFile file(const std::string& rel) {
    ScannedMaterialFile f;
    f.rel_path = rel;
    f.file_name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    const std::size_t dot = f.file_name.rfind('.');
    f.extension = dot == std::string::npos ? "" : f.file_name.substr(dot + 1);
    return f;
}

TEST(ArchiveClassify, TitlesNearTheTop) {
    // The index is zero-based and counts the court's line, so the title on the second line is 1.
    // The keyword 判决书 is found although the line reads 民事判决书, because a leading 民事 is allowed.
    EXPECT_EQ(find_title_line("北京市朝阳区人民法院\n民事判决书\n（2024）京0105民初1号", "判决书"), 1u);
    EXPECT_EQ(find_title_line("北京市朝阳区人民法院民事判决书", "判决书"), 0u);
    // Table bars, bold marks and spaces between the characters do not hide a title, so a heading
    // that was recognised as a table cell still counts.
    EXPECT_EQ(find_title_line("| **起 诉 状** |", "起诉状"), 0u);
    // Six numbered lines push the title to the seventh, index 6, one past the last line that is
    // looked at.
    EXPECT_FALSE(find_title_line("1\n2\n3\n4\n5\n6\n起诉状", "起诉状"));
    // The word stands near the top here, but inside a sentence, and a mention is not a title.
    EXPECT_FALSE(find_title_line("本案起诉状如下", "起诉状"));
    EXPECT_TRUE(has_document_title("授权委托书\n委托人：甲"));
    EXPECT_FALSE(has_document_title("情况说明"));
}

TEST(ArchiveClassify, StagesAndNames) {
    struct Case {
        const char* rel;
        const char* code;
        const char* text;
        const char* stage;
        const char* name;
    };
    // Each row gives path, code and text, then the expected stage and name. In the first row the
    // folder 二审 sets the stage and the name's prefix, while the title in the text replaces the
    // camera's file name: "二审-起诉状.jpg". The second row has the same path but no known title in its
    // text, so the camera name stays behind the prefix. Rows with a common or unknown stage get no
    // prefix.
    const Case cases[] = {
        {"二审/IMG_20240105_1130.jpg", "lt_7", "起诉状\n原告：张三", "second_instance", "二审-起诉状.jpg"},
        {"二审/IMG_20240105_1130.jpg", "lt_7", "情况说明", "second_instance", "二审-IMG_20240105_1130.jpg"},
        {"材料/起诉状.pdf", "lt_7", "起诉状\n原告", "first_instance", "一审-起诉状.pdf"},
        {"身份证.jpg", "lt_20", "营业执照\n名称：某公司", "common", "营业执照.jpg"},
        {"营业执照.jpg", "lt_20", "居民身份证\n身份证\n姓名", "common", "营业执照.jpg"},
        {"杂项.pdf", "lt_3", "情况说明", "unknown", "杂项.pdf"},
        {"再审/申请.pdf", "lt_7", "申请", "retrial", "申请.pdf"},
        // An enforcement paper names the judgment's first-instance docket.
        {"强制执行申请书.pdf", "lt_7", "强制执行申请书\n请求强制执行（2023）京0105民初1234号民事判决书", "common",
         "强制执行申请书.pdf"},
        {"受理通知.pdf", "lt_14", "执行案件受理通知书\n（2024）京0105执6789号\n依据（2023）京0105民初1234号民事判决书",
         "common", "受理通知.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        // An "ocr:" reason must leave categorySource empty. The check after the loop shows the
        // contrast: a "memory:path" reason is copied into it, so a reader of the assignment can
        // tell remembered categories from fresh ones.
        const Json a = build_sort_assignment(file(c.rel), c.code, 0.9, "ocr:x", c.text);
        EXPECT_EQ(a["procedureStage"], c.stage);
        EXPECT_EQ(a["normalizedName"], c.name);
        EXPECT_EQ(a["categorySource"], "");
    }
    EXPECT_EQ(build_sort_assignment(file("a.pdf"), "lt_10", 1.0, "memory:path", "")["categorySource"], "memory:path");
}

TEST(ArchiveClassify, KeywordHitsAndAgents) {
    // Both hits carry lt_17, so there is no conflict and the longer keyword is the one reported:
    // five characters of 民事判决书 against three of 判决书.
    const auto one = resolve_keyword_hits(file("a.pdf"), {{"lt_17", "判决书"}, {"lt_17", "民事判决书"}}, 0.9, "ocr", "");
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)["code"], "lt_17");
    EXPECT_EQ((*one)["reason"], "ocr:民事判决书");
    // Two different codes cannot be settled by keyword length. The 0.9 passed in is dropped for
    // 0.0, and the reason lists the keywords, not the codes; the rule chain below names its
    // conflicts by code instead.
    const auto two = resolve_keyword_hits(file("a.pdf"), {{"lt_4", "委托合同"}, {"lt_5", "收费"}}, 0.9, "ocr", "");
    EXPECT_EQ((*two)["code"], "unclassified");
    EXPECT_EQ((*two)["confidence"], 0.0);
    EXPECT_EQ((*two)["reason"], "conflict:委托合同、收费");
    // No hits give no assignment at all, rather than an unclassified one, so a caller can go on to
    // its next rule.
    EXPECT_FALSE(resolve_keyword_hits(file("a.pdf"), {}, 0.9, "ocr", ""));

    // Four lines test what counts as a name. 张三 ends at the comma, 李四 is taken from the longer
    // label 受托人姓名 and loses its bracketed profession, and a line holding only 律师 yields nobody. 王五
    // is left out because the contract is no power of attorney.
    const std::map<std::string, std::string> texts = {
        {"授权委托书.pdf", "授权委托书\n受托人：张三，律师\n受托人姓名：李四（律师）\n受托人：律师"},
        {"合同.pdf", "受托人：王五"},
    };
    EXPECT_EQ(authorized_agent_names(texts), (std::set<std::string>{"张三", "李四"}));
}

TEST(ArchiveClassify, TheRuleChain) {
    const std::set<std::string> trustees = {"张三"};
    struct Case {
        const char* name;
        ArchiveKind kind;
        const char* rel;
        std::string text;
        const char* code;
        double confidence;
        const char* reason;
    };
    // The rows are independent of each other and cover the chain's outcomes from sure to none.
    // Titles found in the text score 0.9, hints near its start 0.84, a known title in the file
    // name 0.7 and a mere hint in the name 0.66. The trustee set matters to the two social
    // insurance rows: the record naming 张三 becomes lt_20 at 0.82, the one naming 王五 stays
    // unclassified at 0.35. In the weak-hint row, 950 filler characters keep 阅卷 away from the
    // start of the text, which leaves it only 0.2.
    const std::vector<Case> cases = {
        {"a reference case", ArchiveKind::litigation, "类案检索报告.pdf", "民事判决书", "lt_10", 0.86,
         "filename:类案参考材料，非本案裁判"},
        {"a judgment", ArchiveKind::litigation, "a.pdf", "北京市第三中级人民法院\n民事判决书\n（2024）京03民终2号", "lt_17",
         0.9, "ocr:判决书"},
        {"a judgment and a complaint", ArchiveKind::litigation, "a.pdf", "判决书\n起诉状", "unclassified", 0.0,
         "conflict:lt_17、lt_7"},
        {"an application for enforcement quoting its judgment", ArchiveKind::litigation, "a.pdf",
         "强制执行申请书\n申请执行人：张三\n请求事项：请求强制执行（2023）京0105民初1234号民事判决书", "lt_7", 0.9,
         "ocr:强制执行申请书"},
        {"a court's notice quoting the judgment", ArchiveKind::litigation, "a.pdf",
         "北京市朝阳区人民法院\n执行案件受理通知书\n（2024）京0105执6789号\n申请执行人张三申请执行（2023）京0105民初1234号民事判决书",
         "lt_14", 0.9, "ocr:执行案件受理通知书"},
        {"a criminal indictment", ArchiveKind::criminal, "a.pdf", "起诉书\n被告人", "cr_11", 0.9, "ocr:起诉书"},
        {"an expert report", ArchiveKind::litigation, "a.pdf", "司法鉴定意见书", "lt_10", 0.9, "ocr:证据文书标题"},
        {"an identity card", ArchiveKind::litigation, "a.jpg", "中华人民共和国\n居民身份证", "lt_20", 0.86,
         "ocr:身份资格材料（须核对授权关系）"},
        {"a social insurance record naming the trustee", ArchiveKind::litigation, "a.pdf",
         "社会保险权益记录单\n劳动者：张三", "lt_20", 0.82, "ocr:受托人用工资格关联"},
        {"a social insurance record of somebody else", ArchiveKind::litigation, "a.pdf", "社会保险权益记录单\n王五",
         "unclassified", 0.35, "ocr:识别为用工／社保证明，但未找到对应受托人；请核对授权书或手动选择授权委托证明材料"},
        {"hints in the head of the text", ArchiveKind::litigation, "a.pdf", "关于证据清单的说明", "lt_10", 0.84,
         "ocr:证据清单"},
        {"a fee word is never a hint", ArchiveKind::litigation, "a.pdf", "律师费发票", "unclassified", 0.0,
         "unclassified"},
        {"a judgment's name", ArchiveKind::litigation, "民事判决.pdf", "", "lt_17", 0.7, "filename:判决书"},
        {"a name holding a hint only", ArchiveKind::litigation, "民事起诉.pdf", "", "lt_7", 0.66, "filename:民事起诉"},
        {"an identity name", ArchiveKind::litigation, "律师证.jpg", "", "lt_20", 0.86,
         "filename:身份资格材料（须核对授权关系）"},
        {"an evidence-procedure name", ArchiveKind::litigation, "摇号结果.pdf", "", "lt_10", 0.87,
         "filename:质证／鉴定程序材料（摇号）"},
        {"a summons' name", ArchiveKind::litigation, "开庭传票.pdf", "", "lt_14", 0.7, "filename:传票"},
        {"a hint in the name", ArchiveKind::litigation, "送达回证.pdf", "", "lt_14", 0.66, "filename:送达回证"},
        {"a weak hint", ArchiveKind::litigation, "a.pdf", std::string(950, 'x') + "阅卷", "unclassified",
         0.2, "weak:阅卷"},
        {"nothing", ArchiveKind::litigation, "a.pdf", "", "unclassified", 0.0, "unclassified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json r = classify_by_rules(c.kind, file(c.rel), c.text, trustees);
        EXPECT_EQ(r["code"], c.code);
        EXPECT_DOUBLE_EQ(r["confidence"].get<double>(), c.confidence);
        EXPECT_EQ(r["reason"], c.reason);
    }
}

// Court papers sorted by what they are: a summons or a notice goes with the
// court's notices, whatever judgment its text names; a decision with the
// decisions. By its recognised text under a device name, by its file name
// alone, and with a stem memory that remembers the wrong entry.
TEST(ArchiveClassify, CourtPapersAreSortedByWhatTheyAre) {
    // Each text is put together as court line, title, docket number, body, so the title is never
    // on the first line and has to be found below the court's name.
    const std::string court = "北京市朝阳区人民法院\n";
    const std::string docket = "\n（2024）京0105民初1234号\n";
    struct Paper {
        const char* title;
        std::string body;
        const char* code;
    };
    // The bodies deliberately use words of the other entry. The summons warns of a 缺席判决 and the
    // enforcement notice cites a 民事判决书, yet both must stay lt_14. A rule that searched the whole
    // text for 判决 would fail these rows.
    const std::vector<Paper> papers = {
        {"传票", "案由：民间借贷纠纷\n被传唤人：李四\n传唤事由：开庭\n应到时间：2024年3月1日9时\n注意事项：被告经传票传唤，无正当理由拒不到庭的，可以缺席判决。",
         "lt_14"},
        {"出庭通知书", "张三律师：本院受理的原告张三诉被告李四民间借贷纠纷一案，定于2024年3月1日开庭，请准时出庭。", "lt_14"},
        {"受理通知书", "张三：你诉李四民间借贷纠纷一案，本院已立案受理。本案判决后，如不服，可以上诉。", "lt_14"},
        {"案件受理通知书", "张三：你诉李四民间借贷纠纷一案，本院已立案受理。", "lt_14"},
        {"应诉通知书", "李四：本院已受理原告张三诉你民间借贷纠纷一案，现将起诉状副本送达你方。逾期不答辩的，不影响本院审理和判决。",
         "lt_14"},
        {"举证通知书", "张三、李四：根据法律规定，现将举证的有关事项通知如下：逾期提供证据的，本院可以不予采纳，并依法判决。", "lt_14"},
        {"执行通知书", "李四：申请执行人张三申请执行（2023）京0105民初1234号民事判决书，责令你履行。", "lt_14"},
        {"民事判决书", "原告：张三\n被告：李四\n判决如下：被告李四于本判决生效之日起十日内偿还原告借款十万元。", "lt_17"},
        {"民事裁定书", "原告：张三\n被告：李四\n裁定如下：准许原告撤回起诉。", "lt_17"},
        {"民事调解书", "原告：张三\n被告：李四\n经本院主持调解，当事人自愿达成如下协议：被告分期偿还借款。", "lt_17"},
    };
    SortMemory wrong;
    wrong.version = 1;
    for (const Paper& p : papers) {
        SCOPED_TRACE(p.title);
        const std::string text = court + p.title + docket + p.body;
        // Its text under a name that says nothing.
        const Json by_text = classify_by_rules(ArchiveKind::litigation, file("扫描件 3.pdf"), text, {});
        EXPECT_EQ(by_text["code"], p.code) << by_text.dump();
        // Its name alone, without a read text.
        const std::string name = std::string(p.title) + ".pdf";
        const Json by_name = classify_by_rules(ArchiveKind::litigation, file(name), "", {});
        EXPECT_EQ(by_name["code"], p.code) << by_name.dump();
        // A stem remembered under the other entry never overrides what the
        // paper is.
        wrong.by_stem = {{p.title, std::string(p.code) == "lt_14" ? "lt_17" : "lt_14"}};
        // Each paper is placed twice, once with its text and once with an empty one. The file
        // "卷/传票.pdf" has the stem 传票, which is exactly the key planted in the memory, so the wrong
        // code is really on offer in both rounds. No digests are passed and the memory holds no
        // paths, which leaves the stem as its only way in.
        for (const std::string& t : {text, std::string()}) {
            const auto placed = classify_archive_items(ArchiveKind::litigation, {file("卷/" + name)}, {{"卷/" + name, t}}, {},
                                                       wrong, {});
            // Stops this test before placed[0] is read, since indexing an empty vector would be
            // undefined behaviour.
            ASSERT_EQ(placed.size(), 1u);
            EXPECT_EQ(placed[0]["code"], p.code) << placed[0].dump();
        }
    }
}

TEST(ArchiveClassify, MemoryBoundToTheContent) {
    SortMemory m;
    m.version = 1;
    // Three paths are remembered, but just 判决书.pdf has a digest recorded with it. The other two
    // can therefore never reach the full-confidence path match, whatever the files hold now.
    m.by_rel_path = {{"判决书.pdf", "lt_17"}, {"旧.pdf", "lt_12"}, {"收费.pdf", "lt_5"}};
    m.content_sha256 = {{"判决书.pdf", "aaa"}};
    m.by_stem = {{"发票", "lt_5"}, {"备忘", "lt_12"}, {"凭单", "lt_5"}};
    m.stages = {{"判决书.pdf", "retrial"}, {"旧.pdf", "first_instance"}};
    const std::vector<ScannedMaterialFile> files = {file("判决书.pdf"), file("旧.pdf"), file("其他/发票.pdf"),
                                                    file("其他/备忘.pdf"), file("收费.pdf"),
                                                    file("其他/凭单.pdf")};
    struct Want {
        const char* code;
        double confidence;
        const char* reason;
    };
    // Runs the same six files and the same memory with a chosen current digest for 判决书.pdf. The
    // remaining files have no current digest, as if they could not be read.
    auto run = [&](const std::string& judgment_digest) {
        return classify_archive_items(ArchiveKind::litigation, files, {{"判决书.pdf", "一审\n情况说明"}},
                                      {{"判决书.pdf", judgment_digest}}, m, {});
    };
    const auto same = run("aaa");
    // In file order: the matching digest gives the remembered code at 1.0; a path remembered
    // without a digest counts as history at 0.5; 发票 is held for review although its stem is
    // remembered as lt_5; 备忘 follows its stem at 0.55; 收费.pdf is held because of its name,
    // although its path is remembered; and 凭单, whose name says nothing about a fee, is held
    // because the remembered code itself is a fee code.
    const Want want[] = {{"lt_17", 1.0, "memory:path"},
                         {"lt_12", 0.5, "memory:history"},
                         // A fee-voucher name without a read text is a review, and
                         // remembered fee codes never replace it.
                         {"unclassified", 0.2, "待核验收费：文件名含发票，正文未核验"},
                         {"lt_12", 0.55, "memory:stem"},
                         {"unclassified", 0.2, "待核验收费：文件名含收费，正文未核验"},
                         {"unclassified", 0.2, "待核验收费：旧分类记忆未绑定原文，不能定收费"}};
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].rel_path);
        EXPECT_EQ(same[i]["code"], want[i].code);
        EXPECT_DOUBLE_EQ(same[i]["confidence"].get<double>(), want[i].confidence);
        EXPECT_EQ(same[i]["reason"], want[i].reason);
    }
    EXPECT_EQ(same[0]["categorySource"], "memory:path");
    // The text of this file begins with 一审, so the remembered retrial stage has to win over what
    // the text suggests. The normalised name below is built from the winning stage, hence its
    // prefix 再审.
    EXPECT_EQ(same[0]["procedureStage"], "retrial");
    EXPECT_EQ(same[0]["stageSource"], "memory:stage");
    EXPECT_EQ(same[0]["normalizedName"], "再审-判决书.pdf");
    // A stage remembered without a digest is still offered as suggestedStage, and its source says
    // that it comes from history and not from a content match.
    EXPECT_EQ(same[1]["stageSource"], "memory:history");
    EXPECT_EQ(same[1]["suggestedStage"], "first_instance");
    // Edited since: neither the remembered category nor the stage applies.
    const auto edited = run("bbb");
    // The digest is now "bbb" against the recorded "aaa". The path is the same, so these checks
    // would fail if memory were keyed by path alone.
    EXPECT_NE(edited[0]["reason"], "memory:path");
    EXPECT_NE(edited[0]["procedureStage"], "retrial");
    EXPECT_EQ(edited[0]["stageSource"], "");
}

TEST(ArchiveClassify, StemMemoryIsKeyedAsTheMemoryWritesIt) {
    struct Stem {
        const char* path;
        std::optional<std::string> stem;
    };
    // Only the last extension is cut, so 合同.v2.pdf keeps its inner dot. A leading dot starts a
    // name, not an extension, and a backslash is an ordinary character here. There is no stem when
    // the path ends in a slash, or when the name holds a byte such as 0xFF that is not valid
    // UTF-8.
    for (const Stem& c : {Stem{"证据/合同.v2.pdf", "合同.v2"}, Stem{".备忘", ".备忘"}, Stem{"a\\b.pdf", "a\\b"},
                          Stem{"证据/", std::nullopt}, Stem{"证据/\xFF合同.pdf", std::nullopt}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(archive_file_stem(c.path), c.stem);
    }
    // A stem remembered from a file named with the replacement character
    // is no memory of a file whose name is not text at all.
    SortMemory m;
    m.version = 1;
    m.by_stem = {{"\uFFFD合同", "lt_10"}, {"备忘", "lt_12"}};
    // The path keeps the raw byte while the shown name gets the replacement character. The first
    // two files thus look alike by name and differ only in their paths, which is what the stem
    // must be taken from.
    ScannedMaterialFile not_text = file("证据/\xFF合同.pdf");
    not_text.file_name = "\uFFFD合同.pdf";  // as the scan shows it
    const std::vector<ScannedMaterialFile> files = {not_text, file("其他/\uFFFD合同.pdf"), file("其他/备忘.pdf")};
    const auto out = classify_archive_items(ArchiveKind::litigation, files, {}, {}, m, {});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]["code"], "unclassified");
    EXPECT_EQ(out[0]["reason"], "unclassified");
    EXPECT_EQ(out[0]["normalizedName"], "\uFFFD合同.pdf");
    EXPECT_EQ(out[1]["code"], "lt_10");
    EXPECT_EQ(out[1]["reason"], "memory:stem");
    EXPECT_EQ(out[2]["code"], "lt_12");
    EXPECT_EQ(out[2]["reason"], "memory:stem");
}

TEST(ArchiveClassify, TheTitlePassKeepsOnlyConfidentTitles) {
    const std::vector<ScannedMaterialFile> files = {file("a.pdf"), file("b.pdf"), file("c.pdf"), file("民事起诉.pdf")};
    // c.pdf has no entry in the text map at all, which must be treated like a file without a title
    // and not as an error. The result keeps one slot per file, so positions still match the input.
    const auto out = classify_materials_by_document_title(
        ArchiveKind::litigation, files, {{"a.pdf", "民事判决书"}, {"b.pdf", "证据清单说明"}, {"民事起诉.pdf", "说明"}});
    ASSERT_EQ(out.size(), 4u);
    ASSERT_TRUE(out[0]);
    EXPECT_EQ((*out[0])["code"], "lt_17");
    EXPECT_FALSE(out[1]);  // 0.84 is below the bar
    EXPECT_FALSE(out[2]);  // no text
    EXPECT_FALSE(out[3]);  // a file name is not a title
}

TEST(ArchiveClassify, KeywordRules) {
    struct Case {
        const char* name;
        KeywordRule rule;
        const char* text;
        std::optional<std::string> code;
    };
    // The first two rows share one rule and differ in where the keyword stands, which shows that a
    // title rule ignores the body. The pdf阅卷 row has a lower-case keyword against upper-case text,
    // so the text is what gets lowered. The last three rows would all match by their words and are
    // refused because of their codes.
    const Case cases[] = {
        {"a title keyword as the title", {KeywordMatch::title, "lt_17", "判决书"}, "北京市朝阳区人民法院\n民事判决书", "lt_17"},
        {"a title keyword only in the body", {KeywordMatch::title, "lt_17", "判决书"}, "情况说明\n本案判决书已生效", std::nullopt},
        {"a contained word", {KeywordMatch::word, "lt_10", "鉴定报告"}, "附件：司法鉴定报告一份", "lt_10"},
        {"a contained text", {KeywordMatch::text, "lt_14", "开庭通知"}, "关于开庭通知的回执", "lt_14"},
        {"matched lower-cased", {KeywordMatch::word, "lt_8", "pdf阅卷"}, "PDF阅卷笔录", "lt_8"},
        {"no match", {KeywordMatch::word, "lt_8", "阅卷"}, "会见笔录", std::nullopt},
        {"a fee voucher never", {KeywordMatch::word, "lt_5", "律师费"}, "律师费发票", std::nullopt},
        {"nor a criminal one", {KeywordMatch::title, "cr_5", "收据"}, "收据\n收款人：某所", std::nullopt},
        {"nor a non-litigation one", {KeywordMatch::text, "nl_5", "发票"}, "增值税发票", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(keyword_rule_code(c.rule, c.text), c.code) << c.name;
}

TEST(ArchiveClassify, StrongTitlesOnly) {
    struct Case {
        const char* rel;
        const char* text;
        const char* code;  // nullptr: nothing
    };
    const Case cases[] = {
        {"a.pdf", "北京市第三中级人民法院\n民事判决书\n（2024）京03民终2号", "lt_17"},
        {"身份证.jpg", "居民身份证\n姓名：张三", "lt_20"},                // 0.86, the bar itself
        {"类案检索报告.pdf", "民事判决书", nullptr},                         // decided by the name
        {"b.pdf", "判决书\n起诉状", nullptr},                              // a conflict
        {"c.pdf", "本案证据目录如下", nullptr},                              // a hint in the text: 0.84
        {"起诉状.pdf", "", nullptr},                                         // the name alone
        {"d.pdf", "社会保险权益记录单\n受托人：李律师", nullptr},           // employment proof, 0.35 or 0.82
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        // No trustees are passed, so the social insurance row can only come out as unproven; its
        // 受托人 line does not supply one by itself.
        const auto r = classify_by_strong_title(ArchiveKind::litigation, file(c.rel), c.text, {});
        if (!c.code) {
            // The dump runs only when the expectation fails, which is when r holds a value, so the
            // dereference is not reached on an empty result.
            EXPECT_FALSE(r) << r->dump();
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)["code"], c.code);
        EXPECT_TRUE((*r)["reason"].get<std::string>().starts_with("ocr:"));
    }
}

TEST(ArchiveClassify, ARecognisedTextIsBoundToTheFileAsItIs) {
    const std::string sha(64, 'a'), upper(64, 'A'), other(64, 'b');
    auto recognition = [](const char* text, bool truncated, std::string source) {
        return RecognisedText{text, 0, truncated, std::move(source)};
    };
    const std::string cut = "识别稿被截断或没有读出来，未使用正文";
    const std::string stale = "识别稿绑定的原件摘要与当前文件不一致，未使用正文";
    struct Case {
        const char* name;
        std::optional<RecognisedText> recognition;
        std::optional<std::string> current;
        std::optional<std::string> text, message;
    };
    // The rows without a recorded or a current digest still yield the text: a missing digest
    // contradicts nothing, and only two digests that differ make the text stale. Whitespace alone
    // counts as nothing read and shares its message with a text that was cut short.
    const Case cases[] = {
        {"no recognition", std::nullopt, sha, std::nullopt, std::nullopt},
        {"the same content", recognition("民事判决书", false, sha), sha, "民事判决书", std::nullopt},
        {"digests in another letter case", recognition("民事判决书", false, upper), sha, "民事判决书", std::nullopt},
        {"no digest recorded", recognition("民事判决书", false, ""), sha, "民事判决书", std::nullopt},
        {"a file that could not be hashed", recognition("民事判决书", false, sha), std::nullopt, "民事判决书", std::nullopt},
        {"cut short", recognition("民事判决书", true, sha), sha, std::nullopt, cut},
        {"nothing read", recognition(" \n ", false, sha), sha, std::nullopt, cut},
        {"other content", recognition("民事判决书", false, other), sha, std::nullopt, stale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The function takes a pointer so that null can mean no recognition. The pointer leads
        // into the table row, which outlives the call.
        const BoundRecognisedText bound = bind_recognised_text(c.recognition ? &*c.recognition : nullptr, c.current);
        EXPECT_EQ(bound.text, c.text);
        EXPECT_EQ(bound.message, c.message);
    }
}

}  // namespace
}  // namespace qm::archive
