/*
 * Turns plain statute texts into an SQLite database in two stages that meet in StatuteVersion. The
 * reading stage parses each text as a header block, a blank line, then headings and articles, and
 * stops at the first text it cannot accept. The writing stage takes the parsed versions, fills a
 * temporary database inside one transaction, builds the indexes last and then renames the file
 * over the target. Errors travel up as message strings in std::expected, so a failure in either
 * stage leaves the target as it was.
 */
#include "law_db_builder.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "foundation/core/regex.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "law/law_db/law_names.h"
#include "law/law_db/parsers.h"

namespace qm::law_builder {

namespace {

// A macro and not a constant, because the patterns below are built by joining adjacent string
// literals. It matches one numeral character, either an ASCII digit or a Chinese numeral.
#define QM_NUMERAL "[0-9零〇一二三四五六七八九十百千万亿两]"

// Splits at '\n' and drops a '\r' before it, so CRLF texts give the same lines. Blank lines are
// kept, because parse_statute_text ends the header at one and derives line numbers from the index.
// A last line without a newline is still returned.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    for (char c : text) {
        if (c == '\n') {
            if (!current.empty() && current.back() == '\r') current.pop_back();
            out.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Splits at the first colon of the kind found and trims both sides, so "施行日期：2024-03-01" gives the
// key 施行日期 and the value 2024-03-01. The full-width colon is tried first: "a:b：c" splits into
// "a:b" and "c". colon.size() matters because the full-width form takes several bytes.
std::optional<std::pair<std::string, std::string>> header_field(std::string_view line) {
    for (std::string_view colon : {"：", ":"}) {
        const size_t at = line.find(colon);
        if (at != std::string_view::npos) return std::make_pair(core::trim_copy(line.substr(0, at)), core::trim_copy(line.substr(at + colon.size())));
    }
    return std::nullopt;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stored words: the version's and the article's.
std::pair<std::string, std::string> stored_status(std::string_view status) {
    // A revised and a repealed law are stored alike: the version as superseded, its articles as
    // repealed. The last return serves 现行有效, since parse_statute_text lets only four status words
    // through.
    if (status == "已修订" || status == "已废止") return {"superseded", "repealed"};
    if (status == "尚未施行") return {"pending", "pending"};
    return {"effective", "effective"};
}

std::string db_text(const db::DbError& e) { return e.text(); }

}  // namespace

std::expected<StatuteVersion, std::string> parse_statute_text(std::string_view text) {
    // A heading needs whitespace or the line end right after its 编, 分编, 章 or 节, so running text
    // that merely begins with such a reference is not taken for one.
    const core::Regex& book = QM_REGEX("^第" QM_NUMERAL "+编(\\s|$)", "statute book heading");
    const core::Regex& part = QM_REGEX("^第" QM_NUMERAL "+分编(\\s|$)", "statute part heading");
    const core::Regex& chapter = QM_REGEX("^第" QM_NUMERAL "+章(\\s|$)", "statute chapter heading");
    const core::Regex& section = QM_REGEX("^第" QM_NUMERAL "+节(\\s|$)", "statute section heading");
    // Group 1 is the whole number, group 2 its numeral, group 3 the optional suffix and group 4
    // the text. The whitespace before the text is required, so a line opening with "第五条规定的" stays
    // body text.
    const core::Regex& article =
        QM_REGEX("^(第(" QM_NUMERAL "+)条)(之" QM_NUMERAL "+)?[\\s]+(.+)$", "statute article line");
    StatuteVersion v;
    const auto lines = lines_of(text);
    size_t i = 0;
    // The header runs to the first blank line. The index i outlives this loop so that the body
    // loop can carry on from there with the same line count.
    for (; i < lines.size(); ++i) {
        const std::string line = core::trim_copy(lines[i]);
        if (line.empty()) break;
        auto field = header_field(line);
        if (!field) return std::unexpected("第 " + std::to_string(i + 1) + " 行不是「名称：值」的文件头");
        const auto& [key, value] = *field;
        // Unknown keys are an error, so a misspelt field name cannot silently lose its value. A
        // repeated key overwrites the earlier value.
        if (key == "法规名称") v.law_name = value;
        else if (key == "类型") v.law_type = value;
        else if (key == "公布日期") v.publish_date = value;
        else if (key == "施行日期") v.effective_date = value;
        else if (key == "状态") v.status = value;
        else if (key == "废止日期") v.repeal_date = value;
        else if (key == "废止原因") v.repeal_reason = value;
        else if (key == "取代者") v.replaced_by = value;
        else return std::unexpected("第 " + std::to_string(i + 1) + " 行的文件头「" + key + "」不认识");
    }
    if (v.law_name.empty()) return std::unexpected(std::string("文件头缺少「法规名称」"));
    // Dates may be left out, but one that is given must exist in the calendar: 2019-02-30 is
    // refused.
    for (const auto* date : {&v.publish_date, &v.effective_date, &v.repeal_date}) {
        if (!date->empty() && !law_db::is_real_ymd_date(*date)) return std::unexpected("日期「" + *date + "」不是 YYYY-MM-DD");
    }
    if (v.status.empty()) v.status = "现行有效";
    if (v.status != "现行有效" && v.status != "已修订" && v.status != "已废止" && v.status != "尚未施行") {
        return std::unexpected("状态「" + v.status + "」应为 现行有效、已修订、已废止 或 尚未施行");
    }
    std::string book_heading, part_heading, chapter_heading, section_heading;
    // Joins the headings now in force from the outermost inwards, skipping empty levels, as in
    // "第二编 分则 第二章 危害公共安全罪". The section is stored in its own field.
    auto chapter_path = [&] {
        std::string out;
        for (const auto* h : {&book_heading, &part_heading, &chapter_heading}) {
            if (h->empty()) continue;
            if (!out.empty()) out += " ";
            out += *h;
        }
        return out;
    };
    for (++i; i < lines.size(); ++i) {
        const std::string line = core::trim_copy(lines[i]);
        if (line.empty()) continue;
        // Headings are tested before articles and body text, so they never end up in an article's
        // content. Each heading clears the levels beneath it; otherwise the first articles of a
        // new book would carry the last chapter of the old one.
        if (book.is_match(line)) {
            book_heading = line, part_heading.clear(), chapter_heading.clear(), section_heading.clear();
        } else if (part.is_match(line)) {
            part_heading = line, chapter_heading.clear(), section_heading.clear();
        } else if (chapter.is_match(line)) {
            chapter_heading = line, section_heading.clear();
        } else if (section.is_match(line)) {
            section_heading = line;
        } else if (auto m = article.find(line)) {
            // For 第一百三十三条之一 the number is 第一百三十三条, number_num is 133 and the suffix is 之一. The
            // headings are copied in here, so later ones do not change this article.
            StatuteArticle a;
            a.number = std::string(m->group(1).value_or(""));
            a.number_num = law_db::parse_article_number(m->group(2).value_or(""));
            a.suffix = std::string(m->group(3).value_or(""));
            a.chapter = chapter_path();
            a.section = section_heading;
            a.content = core::trim_copy(m->group(4).value_or(""));
            v.articles.push_back(std::move(a));
        } else if (!v.articles.empty()) {
            // A line that is neither heading nor article start, such as an item （一）, continues the
            // latest article on a new line. Before the first article there is nothing to attach it
            // to, hence the error below.
            v.articles.back().content += "\n" + line;
        } else {
            return std::unexpected("第 " + std::to_string(i + 1) + " 行不在任何条文之下");
        }
    }
    return v;
}

std::expected<std::pair<CorpusFacts, std::vector<StatuteVersion>>, std::string> read_statute_folder(
    const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return std::unexpected("不是目录：" + folder.string());
    CorpusFacts facts;
    const auto corpus = folder / "corpus.txt";
    if (!std::filesystem::is_regular_file(corpus, ec)) return std::unexpected(std::string("目录里缺少 corpus.txt"));
    // More lenient than the statute header: lines without a colon and unknown keys are skipped,
    // and a fact that is not given stays empty.
    for (const auto& line : lines_of(read_file(corpus))) {
        auto field = header_field(line);
        if (!field) continue;
        if (field->first == "版本") facts.corpus_version = field->second;
        else if (field->first == "数据截止") facts.data_cutoff = field->second;
        else if (field->first == "快照日期") facts.snapshot_date = field->second;
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const auto& p = entry.path();
        if (p.extension() == ".txt" && p.filename() != "corpus.txt") files.push_back(p);
    }
    // Directory iteration has no defined order. Sorting fixes the order of the versions, and with
    // it the row ids and which bad file is reported first.
    std::sort(files.begin(), files.end());
    std::vector<StatuteVersion> versions;
    for (const auto& f : files) {
        auto v = parse_statute_text(read_file(f));
        if (!v) return std::unexpected(f.filename().string() + "：" + v.error());
        versions.push_back(std::move(*v));
    }
    return std::make_pair(std::move(facts), std::move(versions));
}

std::expected<void, std::string> write_law_db(const std::filesystem::path& out, const CorpusFacts& facts,
                                              const std::vector<StatuteVersion>& versions) {
    std::error_code ec;
    if (!out.parent_path().empty()) std::filesystem::create_directories(out.parent_path(), ec);
    // Kept in the target's directory so the final rename stays within one file system. For
    // data/law_data.db and process 4321 it is data/.law_data.db.tmp-4321. A leftover of that name
    // is removed first, since its tables would make CREATE TABLE fail.
    const auto temp = out.parent_path() / ("." + out.filename().string() + ".tmp-" + std::to_string(::getpid()));
    std::filesystem::remove(temp, ec);
    auto fail = [&](std::string message) -> std::expected<void, std::string> {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return std::unexpected(std::move(message));
    };
    {
        auto conn = db::Connection::open(temp, db::OpenMode{.read_only = false, .create = true});
        if (!conn) return fail(db_text(conn.error()));
        auto run = [&](std::string_view sql) { return conn->exec(sql); };
        if (auto r = run("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;"
                         "CREATE TABLE corpus_meta (key TEXT PRIMARY KEY, value TEXT);"
                         "CREATE TABLE law_versions (id INTEGER PRIMARY KEY, law_name TEXT NOT NULL, norm_name TEXT NOT "
                         "NULL, law_type_label TEXT, publish_date TEXT, effective_date TEXT, status TEXT NOT NULL);"
                         "CREATE TABLE law_articles (id INTEGER PRIMARY KEY, version_id INTEGER REFERENCES "
                         "law_versions(id), law_name TEXT NOT NULL, law_type_label TEXT, article_number TEXT, "
                         "article_number_num INTEGER, article_suffix TEXT NOT NULL DEFAULT '', chapter TEXT, section "
                         "TEXT, content TEXT, article TEXT, publish_date TEXT, effective_date TEXT, status TEXT NOT "
                         "NULL, repeal_date TEXT, repeal_reason TEXT, replaced_by TEXT);");
            !r) {
            return fail(db_text(r.error()));
        }
        auto null_if_empty = [](const std::string& s) { return s.empty() ? std::optional<std::string>() : s; };
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"schema_version", "3"},
                 {"corpus_version", facts.corpus_version},
                 {"data_cutoff", facts.data_cutoff},
                 {"snapshot_date", facts.snapshot_date}}) {
            if (value.empty()) continue;
            if (auto r = conn->execute("INSERT INTO corpus_meta (key, value) VALUES (?1, ?2)", key, value); !r) {
                return fail(db_text(r.error()));
            }
        }
        for (const auto& v : versions) {
            // norm_name holds the canonical name without its state prefix, or the canonical name
            // itself if there is none to strip. law_name keeps the spelling of the text.
            const std::string canonical = law_db::canonical_law_name(v.law_name);
            const std::string norm = law_db::strip_prc_prefix(canonical).value_or(canonical);
            const auto [version_status, article_status] = stored_status(v.status);
            if (auto r = conn->execute(
                    "INSERT INTO law_versions (law_name, norm_name, law_type_label, publish_date, effective_date, "
                    "status) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    v.law_name, norm, null_if_empty(v.law_type), null_if_empty(v.publish_date),
                    null_if_empty(v.effective_date), version_status);
                !r) {
                return fail(db_text(r.error()));
            }
            // Read before the articles go in, because each of their inserts moves the last row id.
            const int64_t version_id = conn->last_insert_rowid();
            for (const auto& a : v.articles) {
                if (auto r = conn->execute(
                        "INSERT INTO law_articles (version_id, law_name, law_type_label, article_number, "
                        "article_number_num, article_suffix, chapter, section, content, article, publish_date, "
                        "effective_date, status, repeal_date, repeal_reason, replaced_by) VALUES (?1, ?2, ?3, ?4, ?5, "
                        "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
                        version_id, v.law_name, null_if_empty(v.law_type), a.number, a.number_num, a.suffix,
                        null_if_empty(a.chapter), null_if_empty(a.section), a.content, v.law_name + a.number + a.suffix,
                        null_if_empty(v.publish_date), null_if_empty(v.effective_date), article_status,
                        null_if_empty(v.repeal_date), null_if_empty(v.repeal_reason), null_if_empty(v.replaced_by));
                    !r) {
                    return fail(db_text(r.error()));
                }
            }
        }
        // Runs after all inserts. The full-text table keeps no copy of the text but refers to
        // law_articles by id, so its column names must match that table, and nothing is indexed
        // until 'rebuild' reads the rows. COMMIT closes the transaction begun with the tables.
        if (auto r = run("CREATE INDEX law_articles_by_number ON law_articles (law_name, article_number_num, "
                         "article_suffix);"
                         "CREATE INDEX law_versions_by_name ON law_versions (law_name);"
                         "CREATE INDEX law_versions_by_norm ON law_versions (norm_name);"
                         "CREATE VIRTUAL TABLE law_articles_fts USING fts5(content, article, law_name, "
                         "content='law_articles', content_rowid='id', tokenize='trigram');"
                         "INSERT INTO law_articles_fts (law_articles_fts) VALUES ('rebuild');"
                         "COMMIT;");
            !r) {
            return fail(db_text(r.error()));
        }
    }
    // The connection's scope has ended by now, so the rename moves a finished file and replaces an
    // existing target in one step.
    std::filesystem::rename(temp, out, ec);
    if (ec) return fail("改名失败：" + ec.message());
    return {};
}

}  // namespace qm::law_builder
