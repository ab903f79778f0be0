// The report's section "七、可投影记录": three fixed tables (contacts, fees,
// timeline) and optionally the case elements as key/value rows. The reader is
// strict and tells the reporter in Chinese what to fix.
#include <fmt/format.h>
#include <unordered_set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/trim.h"
#include "projects/overview_projection/overview_projection.h"
#include "projects/overview_projection/text.h"

namespace qm::overview_projection {

using Fail = std::unexpected<std::string>;
using text::contains;

// Counts the leading # marks and demands whitespace after them. "## a" gives 2, while "##a" and a
// bare "##" give nothing. There is no upper bound, so seven marks give 7.
std::optional<size_t> markdown_heading_level(std::string_view line) {
    line = core::trim(line);
    size_t n = 0;
    while (n < line.size() && line[n] == '#') ++n;
    // Covers both no mark at all and nothing but marks, and so guards the read of line[n] below.
    if (n == 0 || n == line.size()) return std::nullopt;
    const char c = line[n];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return n;
    return std::nullopt;
}

// Compares whole marks as suffixes because the Chinese ones take several bytes; cutting single
// bytes could leave half a character.
std::string trim_trailing_punctuation(std::string_view s) {
    static constexpr std::string_view marks[] = {"。", ".", "，", ",", "、", "；", ";", "：", ":"};
    bool cut = true;
    // Repeats until a full pass cuts nothing, since removing one mark can expose another listed
    // earlier: "甲。，" loses "，" in the first pass and "。" in the second. Spaces are not removed and
    // stop the cutting.
    while (cut) {
        cut = false;
        for (std::string_view m : marks)
            if (s.ends_with(m)) {
                s.remove_suffix(m.size());
                cut = true;
            }
    }
    return std::string(s);
}

// Reduces a judge cell to the part before any bracketed note or mention of an enforcement officer.
// "甲（审判长）" becomes "甲", and so does "甲，执行员乙". A value that starts with 执行员 leaves nothing and
// comes back absent.
Text normalize_handling_judge(std::string_view value) {
    std::string_view s = core::trim(value);
    if (s.empty()) return std::nullopt;
    // The ASCII bracket is looked for only when there is no full-width one.
    if (const size_t p = s.find("（"); p != std::string_view::npos) s = s.substr(0, p);
    else if (const size_t q = s.find('('); q != std::string_view::npos) s = s.substr(0, q);
    if (const size_t e = s.find("执行员"); e != std::string_view::npos) s = s.substr(0, e);
    // Trimming first brings the punctuation to the end where it can be cut; the outer trim removes
    // spaces that the cut exposes.
    std::string out(core::trim(trim_trailing_punctuation(core::trim(s))));
    if (out.empty()) return std::nullopt;
    return out;
}

// Drops bracketed notes that cite a source file in 《》 and keeps other brackets. "已付（《收据.pdf》第2页）"
// becomes "已付", whereas "甲（《合同》）" stays whole because the title has no listed file extension.
std::string clean_table_cell(std::string_view cell) {
    static constexpr std::string_view exts[] = {".pdf", ".docx", ".doc", ".xlsx", ".xls",  ".pptx", ".ppt", ".jpg",
                                                ".jpeg", ".png", ".webp", ".bmp", ".txt", ".md",   ".eml", ".zip"};
    std::string out;
    size_t i = 0;
    while (i < cell.size()) {
        std::string_view close;
        size_t open_len = 0;
        if (cell[i] == '(') close = ")", open_len = 1;
        else if (cell.substr(i).starts_with("（")) close = "）", open_len = std::string_view("（").size();
        if (open_len) {
            // Looks for the nearest closing bracket of the same width; nesting is not tracked.
            const size_t end = cell.find(close, i + open_len);
            if (end != std::string_view::npos) {
                const std::string_view inner = cell.substr(i + open_len, end - i - open_len);
                bool cites_file = false;
                size_t at = inner.find("《");
                // Tries each 《 in the note, so one file name among several titles is enough. A
                // name ends at 》, or at the next 《 or the end of the note if 》 is missing.
                while (at != std::string_view::npos && !cites_file) {
                    std::string_view piece = inner.substr(at + std::string_view("《").size());
                    const size_t next = piece.find("《");
                    if (next != std::string_view::npos) piece = piece.substr(0, next);
                    const size_t stop = piece.find("》");
                    std::string_view name = core::trim(stop == std::string_view::npos ? piece : piece.substr(0, stop));
                    for (std::string_view e : exts)
                        if (name.ends_with(e)) cites_file = true;
                    // Moving on by one byte lands inside the multi-byte mark, which is harmless:
                    // in UTF-8 a search for a whole character cannot match from the middle of
                    // another.
                    at = inner.find("《", at + 1);
                }
                if (cites_file) {
                    i = end + close.size();
                    continue;
                }
            }
            // A bracket that stays has just its opening mark copied. Scanning resumes right behind
            // it, so a further bracket inside is judged on its own.
            out.append(cell.substr(i, open_len));
            i += open_len;
            continue;
        }
        out.push_back(cell[i]);
        ++i;
    }
    return std::string(core::trim(out));
}

namespace {

// Matched as substrings by is_official_role, so a longer title such as 执行法官 is covered by 法官.
constexpr std::string_view kOfficialWords[] = {
    "法官", "法官助理", "人民陪审员", "审判长", "审判员", "书记员", "执行员", "仲裁员", "仲裁秘书", "仲裁庭秘书",
    "首席仲裁员", "检察官", "检察员", "公诉人", "侦查员", "承办警官", "承办民警", "办案人员", "调查官", "听证员",
    "司法警察", "法警", "法院联系人", "法院工作人员", "仲裁联系人", "仲裁委员会联系人", "仲裁工作人员",
    "仲裁委员会工作人员"};

bool is_official_role(const Text& role) {
    const std::string r = core::trim_copy(role.value_or(""));
    if (r.empty()) return false;
    for (std::string_view w : kOfficialWords)
        if (contains(r, w)) return true;
    return false;
}

// find returns npos, the largest value, when a bracket is missing. The smaller position is
// therefore the first bracket present, and with none the whole role is kept.
std::string role_before_parenthesis(std::string_view role) {
    size_t cut = role.find("（");
    const size_t ascii = role.find('(');
    if (ascii < cut) cut = ascii;
    return std::string(core::trim(role.substr(0, cut)));
}

// The numbers matter only relative to each other, when merge_official_contacts picks which title
// to keep. Text in brackets is ignored, so "法官（原书记员）" ranks 80.
int official_role_rank(std::string_view role) {
    const std::string r = role_before_parenthesis(role);
    if (contains(r, "审判长") || contains(r, "首席仲裁员")) return 100;
    if (contains(r, "审判员") || contains(r, "执行法官")) return 90;
    // Must precede the next test: 法官助理 contains 法官 and would otherwise rank 80 instead of 60. For
    // the same reason 首席仲裁员 is tested before 仲裁员.
    if (contains(r, "法官助理")) return 60;
    if (contains(r, "法官") || contains(r, "仲裁员")) return 80;
    if (contains(r, "书记员") || contains(r, "仲裁庭秘书")) return 70;
    if (contains(r, "执行员")) return 60;
    return 10;
}

// A blank side agrees with anything; two filled values must be equal after trimming. This lets a
// row without a phone number join one that has it.
bool compatible(const Text& a, const Text& b) {
    const std::string x = core::trim_copy(a.value_or("")), y = core::trim_copy(b.value_or(""));
    return x.empty() || y.empty() || x == y;
}

// Keeps the first occurrence and its position, so the joined aliases have a stable order.
void push_unique(std::vector<std::string>& list, std::string_view alias) {
    alias = core::trim(alias);
    if (alias.empty()) return;
    for (const auto& a : list)
        if (a == alias) return;
    list.emplace_back(alias);
}

// Adds one contact's aliases to the list, followed by its role if that title was not the one kept.
// Merging 审判员 into 审判长 thus leaves 审判员 as an alias.
void collect_aliases(const PartyContactProjection& c, const std::string& kept_role, std::vector<std::string>& out) {
    if (c.aliases) {
        std::string s = *c.aliases;
        // Both semicolons become line breaks so that one split handles all three separators. The
        // search ends because the replacement contains neither of them.
        for (std::string_view sep : {"；", ";"})
            for (size_t p = s.find(sep); p != std::string::npos; p = s.find(sep)) s.replace(p, sep.size(), "\n");
        size_t start = 0;
        while (true) {
            const size_t nl = s.find('\n', start);
            push_unique(out, std::string_view(s).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    const std::string role = core::trim_copy(c.role.value_or(""));
    if (role != kept_role) push_unique(out, role);
}

}  // namespace

// Folds rows about the same official into the earliest matching row. Both roles must be official,
// the names equal and not blank, and phone, email, id_no and address free of conflict. Other
// contacts pass through in order, even when repeated.
std::vector<PartyContactProjection> merge_official_contacts(std::vector<PartyContactProjection> contacts) {
    std::vector<PartyContactProjection> kept;
    for (auto& n : contacts) {
        // Points into kept and would dangle if the vector grew. The branch that appends continues
        // with the next contact straight away, so the pointer is not used after a push.
        PartyContactProjection* into = nullptr;
        for (auto& k : kept) {
            if (!is_official_role(k.role) || !is_official_role(n.role)) continue;
            const std::string kn = core::trim_copy(k.name.value_or("")), nn = core::trim_copy(n.name.value_or(""));
            if (kn.empty() || kn != nn) continue;
            if (!compatible(k.phone, n.phone) || !compatible(k.email, n.email) || !compatible(k.id_no, n.id_no) ||
                !compatible(k.address, n.address))
                continue;
            into = &k;
            break;
        }
        if (!into) {
            kept.push_back(std::move(n));
            continue;
        }
        PartyContactProjection& k = *into;
        const std::string k_role = core::trim_copy(k.role.value_or("")), n_role = core::trim_copy(n.role.value_or(""));
        const int kr = official_role_rank(k_role), nr = official_role_rank(n_role);
        // The higher rank wins. At equal rank the newcomer wins only with the same title before
        // the bracket and a shorter text, so "审判员" replaces "审判员（主审）"; otherwise the earlier role
        // stays.
        const bool n_wins = nr > kr || (nr == kr && role_before_parenthesis(n_role) == role_before_parenthesis(k_role) &&
                                        n_role.size() < k_role.size());
        const std::string role = n_wins ? n_role : k_role;
        std::vector<std::string> aliases;
        // Both lists are gathered before k.role and k.aliases are overwritten below, since the
        // first call still reads them.
        collect_aliases(k, role, aliases);
        collect_aliases(n, role, aliases);
        std::string joined;
        // Joined with a separator that collect_aliases splits on, so a third row merging into the
        // same contact still finds and removes repeats.
        for (const auto& a : aliases) joined += (joined.empty() ? "" : "；") + a;
        k.role = role;
        k.aliases = joined.empty() ? Text() : Text(joined);
        // Fills blanks from the newcomer. Nothing is lost, because compatible has already ensured
        // that two filled values are equal.
        for (Text PartyContactProjection::*f :
             {&PartyContactProjection::phone, &PartyContactProjection::email, &PartyContactProjection::id_no,
              &PartyContactProjection::address})
            if (core::trim_copy((k.*f).value_or("")).empty()) k.*f = n.*f;
        // The flag takes no part in matching; a value already set on the kept row stays.
        if (!k.is_our_side) k.is_our_side = n.is_our_side;
    }
    return kept;
}

namespace {

using Row = std::vector<Text>;

// The reading position shared by skip_prose and read_fixed_table, each of which continues where
// the last one stopped. end is exclusive, and lines is a reference, so the vector must outlive the
// section.
struct Section {
    const std::vector<std::string_view>& lines;
    size_t end;
    size_t cursor;
};

bool is_row(std::string_view line) {
    std::vector<std::string> cells;
    return text::split_row(line, cells);
}

// Moves to the next heading or table row without consuming it, and reaching the end is no error. A
// line with a | that is not a valid row is refused, because skipping it as prose would silently
// lose a record.
std::expected<void, std::string> skip_prose(Section& s, std::string_view label) {
    for (; s.cursor < s.end; ++s.cursor) {
        const std::string_view line = s.lines[s.cursor];
        if (line.empty()) continue;
        if (line.front() == '#' || is_row(line)) return {};
        if (contains(line, "|"))
            return Fail(fmt::format("{}不是合法 Markdown 表格行（每行必须以 | 开头并以 | 结尾）：{}", label, line));
    }
    return {};
}

// Accepts at least three dashes with optional colons at the ends: "---" and ":---:" pass, "--"
// fails.
bool separator_cell(std::string_view cell) {
    while (!cell.empty() && cell.front() == ':') cell.remove_prefix(1);
    while (!cell.empty() && cell.back() == ':') cell.remove_suffix(1);
    return cell.size() >= 3 && cell.find_first_not_of('-') == std::string_view::npos;
}

// Reads heading, header, separator and rows in that order and leaves the cursor on the first line
// after the table. A table with no rows yields an empty list, which is how a report states that it
// has no such records.
std::expected<std::vector<Row>, std::string> read_fixed_table(Section& s, std::string_view name,
                                                              const std::vector<std::string_view>& columns) {
    if (auto r = skip_prose(s, fmt::format("报告第七节“{}”表之前的内容", name)); !r) return Fail(r.error());
    const std::string heading = fmt::format("### {}", name);
    if (s.cursor >= s.end || s.lines[s.cursor] != heading)
        return Fail(fmt::format("报告第七节缺少固定三级标题“{}”", heading));
    ++s.cursor;
    if (auto r = skip_prose(s, fmt::format("{}表表头", name)); !r) return Fail(r.error());
    if (s.cursor >= s.end) return Fail(fmt::format("{}表缺少表头", name));
    std::vector<std::string> cells;
    if (!text::split_row(s.lines[s.cursor], cells)) return Fail(fmt::format("{}表表头格式错误，必须使用 Markdown 表格", name));
    bool header_ok = cells.size() == columns.size();
    // The count is compared first, and header_ok guards the loop, so neither list is indexed past
    // its end.
    for (size_t i = 0; header_ok && i < cells.size(); ++i) header_ok = cells[i] == columns[i];
    if (!header_ok) {
        std::string expected;
        for (size_t i = 0; i < columns.size(); ++i) expected += (i ? " | " : "") + std::string(columns[i]);
        return Fail(fmt::format("{}表表头或列顺序错误，应为：| {} |", name, expected));
    }
    ++s.cursor;
    // No prose or blank line is skipped here: the separator has to be the very next line after the
    // header.
    if (s.cursor >= s.end) return Fail(fmt::format("{}表缺少 Markdown 分隔行", name));
    std::vector<std::string> sep;
    bool sep_ok = text::split_row(s.lines[s.cursor], sep) && sep.size() == columns.size();
    for (size_t i = 0; sep_ok && i < sep.size(); ++i) sep_ok = separator_cell(sep[i]);
    if (!sep_ok) return Fail(fmt::format("{}表 Markdown 分隔行格式错误", name));
    ++s.cursor;
    std::vector<Row> rows;
    for (; s.cursor < s.end; ++s.cursor) {
        const std::string_view line = s.lines[s.cursor];
        // Blank lines do not end a table; a heading or a line that is not a row does.
        if (line.empty()) continue;
        if (line.front() == '#' || !text::split_row(line, cells)) break;
        if (cells.size() != columns.size())
            return Fail(fmt::format("{}表第 {} 行应有 {} 列，实际有 {} 列", name, rows.size() + 1, columns.size(), cells.size()));
        Row row;
        for (const auto& c : cells) {
            std::string cleaned = clean_table_cell(c);
            // A cell that is empty after cleaning becomes absent. One holding nothing but a
            // bracketed file citation therefore counts as missing, which matters for required
            // columns such as name.
            row.push_back(cleaned.empty() ? Text() : Text(std::move(cleaned)));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// required concerns the key's row, not its value: the row must be there, but its value may be
// blank.
struct ElementKey {
    std::string_view key;
    Text CaseElementsProjection::*member;
    bool required;
};
// Maps the report's Chinese keys to the same members that element_members names for JSON. A new
// element needs an entry in both. 案件领域 is the one key a report may leave out.
const std::vector<ElementKey>& element_keys() {
    using E = CaseElementsProjection;
    static const std::vector<ElementKey> keys = {
        {"案由", &E::cause, true},
        {"审判案号", &E::trial_case_number, true},
        {"执行案号", &E::enforcement_case_number, true},
        {"受理法院/承办机关", &E::authority, true},
        {"案件类型", &E::case_type, true},
        {"案件领域", &E::case_domain, false},
        {"当前程序阶段", &E::procedure_stage, true},
        {"案件状态", &E::case_status, true},
        {"我方代理立场", &E::our_side, true},
        {"委托人", &E::client, true},
        {"对方当事人", &E::opponent, true},
        {"诉讼金额", &E::claim_amount, true},
        {"立案日期", &E::filed_at, true},
        {"预计结案日期", &E::expected_close_at, true},
        {"承办法官", &E::handling_judge, true},
        {"备注", &E::note, true},
    };
    return keys;
}

}  // namespace

// Finds the section, reads its tables in their fixed order and then turns the rows into records.
// Any failure rejects the whole section with a message for the reporter, and the finished payload
// has passed validate_projection_payload.
std::expected<CaseOverviewProjectionPayload, std::string> parse_projectable_records_section(std::string_view body) {
    const auto lines = text::trimmed_lines(body);
    size_t start = 0;
    while (start < lines.size() && lines[start] != "## 七、可投影记录") ++start;
    if (start == lines.size()) return Fail(std::string("案件总览报告缺少“七、可投影记录”章节，无法生成概览表"));
    size_t end = start + 1;
    // The section runs to the next heading of level 1 or 2. The ### table headings are level 3 and
    // stay inside it.
    while (end < lines.size()) {
        const auto level = markdown_heading_level(lines[end]);
        if (level && *level <= 2) break;
        ++end;
    }
    Section s{lines, end, start + 1};
    // The loops below pick cells by position, r[0] to r[7], so a change to this column order must
    // be made there as well.
    auto contacts = read_fixed_table(s, "联系人", {"role", "name", "aliases", "phone", "email", "id_no", "address", "is_our_side"});
    if (!contacts) return Fail(contacts.error());
    auto fees = read_fixed_table(s, "收费", {"item", "amount", "charged_at", "receipt_no", "note"});
    if (!fees) return Fail(fees.error());
    auto timeline = read_fixed_table(s, "时间轴", {"event", "date", "note", "expires_at"});
    if (!timeline) return Fail(timeline.error());
    if (auto r = skip_prose(s, "报告第七节“时间轴”表之后的内容"); !r) return Fail(r.error());
    std::optional<std::vector<Row>> elements;
    // This table is optional. Without its heading case_elements stays unset, but once the heading
    // is there the table's required keys apply.
    if (s.cursor < s.end && s.lines[s.cursor] == "### 案件要素") {
        auto e = read_fixed_table(s, "案件要素", {"key", "value"});
        if (!e) return Fail(e.error());
        elements = std::move(*e);
    }
    if (auto r = skip_prose(s, "报告第七节固定表格之后的内容"); !r) return Fail(r.error());
    // skip_prose stops at a heading or a row, so a cursor short of the end means an extra table or
    // subheading. The number reported counts lines from the start of body, beginning at 1.
    if (s.cursor < s.end)
        return Fail(fmt::format("报告第七节固定表格之后出现无法识别的表格内容（第 {} 行），请只保留固定表格", s.cursor + 1));

    CaseOverviewProjectionPayload p;
    std::vector<PartyContactProjection> people;
    for (size_t i = 0; i < contacts->size(); ++i) {
        const Row& r = (*contacts)[i];
        if (!r[1]) return Fail(fmt::format("联系人表第 {} 行缺少 name", i + 1));
        PartyContactProjection c{r[0], r[1], r[2], r[3], r[4], r[5], r[6], std::nullopt};
        // Letter case is ignored, so TRUE works. An empty cell leaves the flag unset, and any
        // other word is an error rather than a silent false.
        if (r[7]) {
            const std::string v = core::ascii_lower(*r[7]);
            if (v == "true") c.is_our_side = true;
            else if (v == "false") c.is_our_side = false;
            else return Fail(fmt::format("联系人表第 {} 行的 is_our_side 只能填写 true/false 或留空", i + 1));
        }
        people.push_back(std::move(c));
    }
    // Merged after all rows are checked, so the row numbers in the errors above match the table as
    // written.
    p.party_contacts = merge_official_contacts(std::move(people));
    size_t dropped = 0;
    for (size_t i = 0; i < fees->size(); ++i) {
        const Row& r = (*fees)[i];
        bool all_absent = true;
        for (const auto& c : r) all_absent = all_absent && !c;
        // Wholly empty rows are tolerated for fees alone; in the contact and timeline tables they
        // fail for lack of a name or event. They are dropped here because validation refuses blank
        // records.
        if (all_absent) {
            ++dropped;
            continue;
        }
        // i also counts the dropped rows, so the number still points to the right row of the
        // table.
        if (!r[0]) return Fail(fmt::format("收费表第 {} 行缺少 item", i + 1));
        p.fee_records.push_back({r[0], r[1], r[2], r[3], r[4]});
    }
    if (dropped) base::append_diagnostic_log_line(fmt::format("[case-overview-projector] 收费表跳过 {} 行全空行(LLM 输出噪音)", dropped));
    for (size_t i = 0; i < timeline->size(); ++i) {
        const Row& r = (*timeline)[i];
        if (!r[0]) return Fail(fmt::format("时间轴表第 {} 行缺少 event", i + 1));
        p.case_timeline.push_back({r[0], r[1], r[2], r[3]});
    }
    if (elements) {
        // Checked separately because validate_projection_payload counts contacts, fees and
        // timeline rows but not elements.
        if (elements->size() > 1536) return Fail(std::string("案件要素表记录数超过 1536"));
        CaseElementsProjection e;
        std::unordered_set<std::string> seen;
        for (size_t i = 0; i < elements->size(); ++i) {
            const Row& r = (*elements)[i];
            if (!r[0]) return Fail(fmt::format("案件要素表第 {} 行缺少 key", i + 1));
            const ElementKey* known = nullptr;
            for (const auto& k : element_keys())
                if (k.key == *r[0]) known = &k;
            if (!known) {
                // Unknown keys are counted instead of refused, and the count travels with the
                // payload. They never reach the duplicate check, so they may repeat.
                ++p.ignored_case_element_key_count;
                continue;
            }
            // Records the key as present even if its value is blank, which is what the required
            // check below looks at.
            if (!seen.insert(*r[0]).second) return Fail(fmt::format("案件要素表的已知 key“{}”重复", *r[0]));
            // A filled judge cell is normalised and may still end up absent; other values are
            // taken as they stand.
            e.*(known->member) = known->member == &CaseElementsProjection::handling_judge && r[1]
                                     ? normalize_handling_judge(*r[1])
                                     : r[1];
        }
        // Collects all missing keys before failing, so one message names the full list.
        std::string missing;
        for (const auto& k : element_keys())
            if (k.required && !seen.contains(std::string(k.key))) missing += (missing.empty() ? "" : "、") + std::string(k.key);
        if (!missing.empty())
            return Fail(fmt::format("案件要素表缺少固定 key：{}；无依据时应保留 key 并将 value 留空", missing));
        p.case_elements = std::move(e);
    }
    // Validation demands a reason when there are no records. Case elements do not count as
    // records, so a section holding nothing else gets this reason too.
    if (p.party_contacts.empty() && p.fee_records.empty() && p.case_timeline.empty())
        p.zero_reason = "报告第七节三张表均明确为空";
    if (auto v = validate_projection_payload(p); !v) return Fail(v.error());
    return p;
}

}  // namespace qm::overview_projection
