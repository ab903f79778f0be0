/*
 * Builds the Typst source of the five archive forms from a case context and a summary draft. Each
 * form function collects its cell texts in a map by placeholder name and hands them to fill with a
 * fixed template. Since fill copies the values in unchanged, free text has to pass first through
 * typst_form_field_text, typst_form_text or overflow_to_summary_text, which strip Markdown and
 * escape for Typst. A field present in the draft wins over the case's value even when it is empty.
 * The functions keep no state and write no files; compiling the source is the caller's work.
 */
#include "casework/archive/archive_forms.h"

#include "casework/archive/archive_summary_text.h"
#include "casework/archive/archive_text.h"
#include "case/case_domain/records.h"
#include "foundation/core/utf8.h"
#include "documents/export_pdf/typst_text.h"

namespace qm::archive {
namespace {

using SV = std::string_view;

// Stands first in all five templates, because a Typst set rule affects only what follows it; a
// template may then override it, as the cover does with text size and insets. The side margins
// take 43 mm, so a sheet 210 mm wide leaves 167 mm. The cover's four fixed columns use 112 mm of
// that, and 55 mm remain for its last one.
constexpr SV kPrelude =
    "\n#set page(margin: (top: 22mm, bottom: 20mm, left: 25mm, right: 18mm))\n"
    "#set text(size: 12pt)\n"
    "#set par(justify: false, leading: 0.35em, spacing: 0pt)\n"
    "#set table(stroke: 0.65pt, inset: (x: 5pt, y: 5pt), align: center + horizon)\n";

// Null means the key is missing, a pointer to an empty string that it is present and empty;
// callers treat the two differently. The pointer leads into the draft's own map, so it holds only
// while the draft lives and the entry stays.
const std::string* field_of(const SummaryDraft& d, const std::string& key) {
    auto it = d.form_fields.find(key);
    return it == d.form_fields.end() ? nullptr : &it->second;
}

// Fills "{name}" placeholders of a source template from the values.
std::string fill(SV templ, const std::map<std::string, std::string>& values) {
    // One pass from left to right: an inserted value is not scanned again, so a client name that
    // contains "{cause}" is printed as typed. With year set to "2025", "[{year} 年度]" becomes
    // "[2025 年度]".
    std::string out;
    for (std::size_t i = 0; i < templ.size();) {
        if (templ[i] == '{') {
            const std::size_t close = templ.find('}', i);
            if (close != SV::npos) {
                const std::string name(templ.substr(i + 1, close - i - 1));
                if (auto it = values.find(name); it != values.end()) {
                    out += it->second;
                    i = close + 1;
                    continue;
                }
            }
        }
        // A brace without a partner or with a name not in the map is copied like any other
        // character. A misspelt placeholder therefore raises no error but shows up in the source,
        // so template and map names must be kept alike.
        out += templ[i++];
    }
    return out;
}

}  // namespace

// For cells that may stay empty: a missing key gives the fallback, an empty field gives an empty
// cell and no dash. Escaping comes last, because the signs it adds are meant for Typst and not for
// the Markdown step.
std::string typst_form_field_text(const SummaryDraft& d, const std::string& key, SV fallback) {
    const std::string* v = field_of(d, key);
    return export_pdf::escape_typst_text(markdown_to_plain_text(v ? SV(*v) : fallback));
}

// For free text and for cells that should not be empty: a blank text becomes a dash.
std::string typst_form_text(SV text) {
    const std::string plain = markdown_to_plain_text(core::is_blank(text) ? SV("—") : text);
    std::string out;
    bool first = true;
    for (SV line : core::split_lines(plain)) {
        // A plain newline is only a space in Typst, so lines are joined with a backslash, its
        // forced break: "甲\n乙" becomes "甲 \\\n乙". Each line is escaped by itself before the join;
        // escaping the joined text would turn these breaks into printed backslashes.
        if (!first) out += " \\\n";
        first = false;
        out += export_pdf::escape_typst_text(line);
    }
    return out;
}

std::string overflow_to_summary_text(SV text, std::size_t limit, SV field_title) {
    // The limit counts characters, not bytes, in the text as given, before Markdown is stripped. A
    // text exactly at the limit is still printed: with 220, a text of 220 characters stays and one
    // of 221 gives way to the pointer. The field title must be a row title of
    // case_summary_form_source, or the reader is sent to a row that is not there.
    if (core::count_scalars(text) > limit)
        return typst_form_text("内容较长，详见办案小结「" + std::string(field_title) + "」栏。");
    return typst_form_text(text);
}

// Shared by the cover, the approval form and the summary, so that they show the same result. The
// text is not escaped yet.
std::string form_final_result_text(const SummaryDraft& d) { return case_domain::archive_final_result(d.form_fields); }

std::string strip_label_prefix(SV text) {
    const std::size_t a = text.find(':'), b = text.find("：");
    // npos is the largest value, so the minimum is the earlier of the two colons, and npos only
    // when the text has neither.
    const std::size_t at = std::min(a, b);
    if (at == SV::npos) return std::string(text);
    const SV label = text.substr(0, at);
    // A long label is taken for part of the sentence, and one naming a court or commission is kept
    // because it carries the name itself. "原审：某区人民法院" thus becomes "某区人民法院", while "一审法院：某市人民法院"
    // is unchanged.
    if (core::count_scalars(label) > 10 || label.find("法院") != SV::npos || label.find("委员会") != SV::npos)
        return std::string(text);
    // The ASCII colon is one byte long, the full-width one three; skipping the right number keeps
    // the cut between characters.
    const std::size_t skip = at == a ? 1 : std::string_view("：").size();
    return std::string(core::trim_unicode_whitespace(text.substr(at + skip)));
}

// Splits a court field into bare names. "一审：甲区人民法院（一审承办）；二审：乙市中级人民法院" gives two pieces; the first
// loses its label "一审：" and then its tail, which leaves "甲区人民法院" and "乙市中级人民法院".
std::vector<std::string> form_court_names(SV text) {
    std::vector<std::string> out;
    for (const std::string& piece : split_trimmed(text, {"；", ";", "\n"})) {
        std::string name = strip_label_prefix(piece);
        // A bracketed tail naming the instance or the panel (（一审承办）,
        // (合议庭)) is no part of the court's name; （民一庭） is kept.
        for (std::size_t at = 0; at < name.size(); ++at) {
            // The rest runs to the end of the name, not to the closing bracket. In
            // "丁区人民法院（民一庭）(合议庭)" the first bracket already has "合议庭" in its rest, so the cut falls
            // there and （民一庭） goes too. Stepping by bytes is fine, as the match only succeeds
            // where a bracket begins.
            const SV rest = SV(name).substr(at);
            if (!rest.starts_with("（") && !rest.starts_with("(")) continue;
            if (contains_any(rest, {"一审", "二审", "承办", "合议庭"})) {
                name.resize(at);
                break;
            }
        }
        name = std::string(core::trim_unicode_whitespace(name));
        // A piece that was nothing but a bracketed tail is empty by now and is left out, so the
        // list can be empty for a text that is not.
        if (!name.empty()) out.push_back(std::move(name));
    }
    return out;
}

std::string retention_text(SV retention) {
    if (retention == "permanent") return "永久";
    if (retention == "long20") return "长期 20 年";
    if (retention == "short10") return "短期 10 年";
    // An unknown word is returned as it is and would be printed on the form, so the caller has to
    // settle beforehand which words may arrive.
    return std::string(retention);
}

std::string cover_form_source(const ArchiveCaseContext& c, const SummaryDraft& d, SV closed_on, SV archive_date,
                              SV retention) {
    std::string year;
    // "2025-06-30" gives "2025". A date that is empty or shorter than four bytes leaves the year
    // blank, and the boundary check avoids cutting through a longer character.
    if (closed_on.size() >= 4 && core::is_char_boundary(closed_on, 4)) year = std::string(closed_on.substr(0, 4));
    const std::string* court_field = field_of(d, "court");
    std::string courts;
    // The draft's court field replaces the case's authority as a whole. Markdown is stripped
    // before the split, so that its signs do not end up in a name. The names are joined by
    // newlines, which typst_form_text turns into line breaks; without any name the cell shows a
    // dash.
    for (const std::string& name : form_court_names(markdown_to_plain_text(court_field ? *court_field : c.authority))) {
        if (!courts.empty()) courts += "\n";
        courts += name;
    }
    // The choice of helper decides how an empty cell looks. The closing date, the courts, the
    // result, the archive date and the firm show a dash, while the cells filled by
    // typst_form_field_text stay blank.
    const std::map<std::string, std::string> v = {
        {"prelude", std::string(kPrelude)},
        {"internal_no", typst_form_field_text(d, "internal_no")},
        {"year", year},
        {"archive_no", typst_form_field_text(d, "archive_no")},
        {"cause", typst_form_field_text(d, "cause", c.cause)},
        {"lawyer", typst_form_field_text(d, "lawyer", c.lawyers)},
        {"client", typst_form_field_text(d, "client", c.client)},
        {"opponent", typst_form_field_text(d, "opponent", c.opponent)},
        {"opponent_agent", typst_form_field_text(d, "opponent_agent")},
        {"received_on", typst_form_field_text(d, "received_on", c.received_on)},
        {"closing_date", typst_form_text(closed_on)},
        {"courts", typst_form_text(courts)},
        {"final_result", overflow_to_summary_text(form_final_result_text(d), 220, "处理结果")},
        {"stage", typst_form_field_text(d, "stage", c.stage)},
        {"docket", typst_form_field_text(d, "docket", c.case_number)},
        {"first_instance_docket", typst_form_field_text(d, "first_instance_docket")},
        {"archive_date", typst_form_text(archive_date)},
        {"archivist", typst_form_field_text(d, "archivist")},
        {"retention", retention_text(retention)},
        {"volume_design", typst_form_field_text(d, "volume_design")},
        {"case_type", typst_form_field_text(d, "case_type", case_type_label(c.classification))},
        {"law_firm", typst_form_text(d.law_firm)},
    };
    return fill(
        "{prelude}\n"
        "#set text(size: 13pt)\n"
        "#set table(inset: (x: 7pt, y: 10pt))\n"
        "#table(columns: (21mm, 36mm, 26mm, 29mm, 1fr),\n"
        "  table.cell(colspan: 5)[#text(size: 19pt, weight: \"bold\")[律师业务档案卷宗]],\n"
        "  table.cell(colspan: 5)[案号：{internal_no}],\n"
        "  table.cell(colspan: 2)[{year} 年度], table.cell(colspan: 3)[归档卷宗号：{archive_no}],\n"
        "  [案　由], table.cell(colspan: 4)[{cause}],\n"
        "  table.cell(colspan: 2)[承 办 律 师], [委 托 人], [对方当事人], [对方委托代理人],\n"
        "  table.cell(colspan: 2)[{lawyer}], [{client}], [{opponent}], [{opponent_agent}],\n"
        "  [收案日期], [{received_on}], [结案日期], table.cell(colspan: 2)[{closing_date}],\n"
        "  [审理法院], table.cell(align: left + horizon)[#text(size: 10.5pt)[{courts}]], table.cell(rowspan: 3)[#stack(spacing: 1mm, [审], [理], [结], [果])], table.cell(colspan: 2, rowspan: 3, align: left + horizon)[#text(size: 12pt)[{final_result}]],\n"
        "  [审　级], [{stage}],\n"
        "  [法院案号], [{docket}],\n"
        "  [一审案号], table.cell(colspan: 4)[{first_instance_docket}],\n"
        "  [归档日期], [{archive_date}], [立 卷 人], table.cell(colspan: 2)[{archivist}],\n"
        "  [保存年限], [{retention}], [卷内设计], table.cell(colspan: 2)[{volume_design}],\n"
        "  [案件类别], table.cell(colspan: 4)[{case_type}],\n"
        ")\n"
        "#v(4mm)\n"
        "#align(center)[{law_firm}]\n"
        "#v(6mm)\n"
        "#align(right)[律师签名：#h(30mm)]\n",
        v);
}

// Fills the acceptance form. Text too long for its cell points to the summary, as on the cover.
std::string acceptance_register_source(const ArchiveCaseContext& c, const SummaryDraft& d) {
    std::map<std::string, std::string> v = {{"prelude", std::string(kPrelude)}};
    // These fields have no counterpart used from the case, so a missing one leaves its cell blank.
    // Each key doubles as the placeholder name in the template below.
    for (const char* key : {"internal_no", "legal_service_name", "client_representative", "client_address",
                            "client_rep_position", "client_contact", "client_phone", "opponent_representative",
                            "opponent_address", "opponent_rep_position", "opponent_contact", "opponent_phone",
                            "investigation_agency", "prosecution_agency", "arbitration_agency", "reception_opinion",
                            "fee_due", "fee_advance"})
        v[key] = typst_form_field_text(d, key);
    v["received_on"] = typst_form_field_text(d, "received_on", c.received_on);
    // The pointer names the summary row that opens with this same identity text, printed there
    // without a limit.
    v["case_brief"] = overflow_to_summary_text(d.identity, 220, "简要案情和工作概况");
    const std::string* history = field_of(d, "procedure_history");
    v["procedure_history"] = typst_form_text(history ? *history : "");
    v["client"] = typst_form_field_text(d, "client", c.client);
    v["opponent"] = typst_form_field_text(d, "opponent", c.opponent);
    v["cause"] = typst_form_field_text(d, "cause", c.cause);
    v["claim_amount"] = typst_form_field_text(d, "claim_amount", c.claim_amount);
    const std::string* purpose = field_of(d, "purpose_request");
    // A missing field prints the sentence that the request is still to be settled; one that is
    // present but empty prints a dash.
    v["purpose_request"] = typst_form_text(purpose ? *purpose : "目的要求待核定");
    // Printed as entered, with labels and brackets; only the cover reduces the text to court
    // names.
    v["court"] = typst_form_field_text(d, "court", c.authority);
    const std::string* method = field_of(d, "fee_method");
    const std::string selected = method ? *method : "";
    std::string boxes;
    // Each named method is ticked when its name occurs anywhere in the field, so a text naming two
    // of them ticks two boxes. The last box is for a non-empty text with none of the four key
    // words: "风险代理" ticks only the first, "按件收费" only "其他", and an empty field none.
    for (SV name : {"风险代理", "协商收费", "减免收费", "法律援助", "其他"}) {
        bool ticked;
        if (name == "其他") {
            ticked = !selected.empty();
            for (SV w : {"风险", "协商", "减免", "法律援助"}) ticked = ticked && selected.find(w) == std::string::npos;
        } else {
            ticked = selected.find(name) != std::string::npos;
        }
        if (!boxes.empty()) boxes += " #h(2mm) ";
        // The boxes are Typst markup, so they go into the map unescaped; only the name beside each
        // box is treated as text. The tests find the boxes by "stroke: 0.5pt)[", so a change to
        // the stroke has to be made there as well.
        boxes += "#box(width: 3mm, height: 3mm, stroke: 0.5pt)[" + std::string(ticked ? "√" : "") + "] " + typst_form_text(name);
    }
    v["fee_method_boxes"] = boxes;
    // Four columns, so a labelled row has either two label and value pairs or one value spanning
    // three columns. The agencies share one cell and are kept on separate lines by #linebreak().
    return fill(
        "{prelude}\n"
        "#align(center)[#text(size: 18pt, weight: \"bold\")[案件受理登记表]]\n"
        "#v(3mm)\n"
        "#align(right)[案件编号：{internal_no}]\n"
        "#v(3mm)\n"
        "#table(columns: (24mm, 1fr, 28mm, 1fr),\n"
        "  [收案时间], [{received_on}], [委托的法律事务名称], [{legal_service_name}],\n"
        "  [案情简介], table.cell(colspan: 3, inset: (x: 5pt, y: 15pt), align: left + horizon)[{case_brief}],\n"
        "  [各审级受案信息], table.cell(colspan: 3, align: left + horizon)[{procedure_history}],\n"
        "  [委托方当事人], [{client}], [法定代表人姓名], [{client_representative}],\n"
        "  [地　址], table.cell(colspan: 3)[{client_address}],\n"
        "  [职　务], [{client_rep_position}], [联系人／电话], [{client_contact}　{client_phone}],\n"
        "  [对方当事人], [{opponent}], [法定代表人姓名], [{opponent_representative}],\n"
        "  [地　址], table.cell(colspan: 3)[{opponent_address}],\n"
        "  [职　务], [{opponent_rep_position}], [联系人／电话], [{opponent_contact}　{opponent_phone}],\n"
        "  [案　由], [{cause}], [诉讼标的], [{claim_amount}],\n"
        "  [目的要求], table.cell(colspan: 3, align: left + horizon)[{purpose_request}],\n"
        "  [受案机构], table.cell(colspan: 3, align: left + horizon)[侦查机关：{investigation_agency} #linebreak()审判机关：{court} #linebreak()审查起诉机关：{prosecution_agency} #linebreak()仲裁机构：{arbitration_agency}],\n"
        "  [接待律师意见], table.cell(colspan: 3, inset: (x: 5pt, y: 15pt))[\n"
        "    #align(left)[{reception_opinion}] #v(8mm) #align(right)[律师签名：#h(30mm)]],\n"
        "  [应收费用（元）], [{fee_due}], [预收费用（元）], [{fee_advance}],\n"
        "  [主任批示], table.cell(colspan: 3, inset: (x: 5pt, y: 15pt))[],\n"
        "  [备　注], table.cell(colspan: 3, align: left + horizon)[收费方式：{fee_method_boxes}],\n"
        ")\n",
        v);
}

// Fills the approval form. The notes come keyed by path, but only their texts are printed, in the
// order of the paths, since a std::map is sorted by key.
std::string closing_approval_source(const ArchiveCaseContext& c, const SummaryDraft& d, SV closed_on,
                                    const std::map<std::string, std::string>& exclusion_notes) {
    std::map<std::string, std::string> v = {{"prelude", std::string(kPrelude)}};
    for (const char* key : {"internal_no", "entrusted_on", "co_lawyer", "fee_due", "fee_method", "fee_paid", "invoice_on"})
        v[key] = typst_form_field_text(d, key);
    v["law_firm"] = typst_form_text(d.law_firm);
    v["closing_date"] = typst_form_text(closed_on);
    v["title"] = typst_form_field_text(d, "title", c.title);
    v["client"] = typst_form_field_text(d, "client", c.client);
    v["cause"] = typst_form_field_text(d, "cause", c.cause);
    v["opponent"] = typst_form_field_text(d, "opponent", c.opponent);
    v["lawyer"] = typst_form_field_text(d, "lawyer", c.lawyers);
    // This cell is given 350 characters where the cover has 220, so a result of 300 is in full
    // here and only a pointer there.
    v["final_result"] = overflow_to_summary_text(form_final_result_text(d), 350, "处理结果");
    std::vector<std::string> parts;
    if (const std::string* remarks = field_of(d, "remarks"); remarks && !remarks->empty()) parts.push_back(*remarks);
    std::string notes;
    for (const auto& [path, note] : exclusion_notes) {
        // Skipped before the separator is added, so a blank note leaves no doubled "；".
        if (core::is_blank(note)) continue;
        if (!notes.empty()) notes += "；";
        notes += note;
    }
    if (!notes.empty()) parts.push_back(notes);
    std::string remarks;
    // The remark comes first, then the notes. Remark "甲" with the notes "乙", blank and "丙" gives
    // "甲；乙；丙". The parts are still raw here and are escaped once, after the join; with no parts
    // the cell shows a dash.
    for (const std::string& p : parts) remarks += (remarks.empty() ? "" : "；") + p;
    v["remarks"] = typst_form_text(remarks);
    return fill(
        "{prelude}\n"
        "#align(center)[#text(size: 18pt, weight: \"bold\")[{law_firm}结案卷宗呈批表]]\n"
        "#v(7mm)\n"
        "#set table(inset: (x: 5pt, y: 17pt))\n"
        "#table(columns: (42.7mm, 48.3mm, 39.7mm, 1fr),\n"
        "  [案件编号], table.cell(colspan: 3)[{internal_no}],\n"
        "  [委托日期], [{entrusted_on}], [结案日期], [{closing_date}],\n"
        "  [案件名称], table.cell(colspan: 3)[{title}],\n"
        "  [委 托 人], table.cell(colspan: 3)[{client}],\n"
        "  [委托事项], table.cell(colspan: 3)[{cause}],\n"
        "  [利益相对方], table.cell(colspan: 3)[{opponent}],\n"
        "  [主办律师], [{lawyer}], [协办律师（助理）], [{co_lawyer}],\n"
        "  [应收律师费], [{fee_due}], [收费方式], [{fee_method}],\n"
        "  [实收律师费], [{fee_paid}], [发票日期], [{invoice_on}],\n"
        "  [#stack(spacing: 1mm, [案], [件], [结], [果])], table.cell(colspan: 3, align: left + horizon)[{final_result}],\n"
        "  [备　注], table.cell(colspan: 3, inset: (x: 5pt, y: 10pt), align: left + horizon)[{remarks}],\n"
        "  [交卷人], [#v(10mm)年　月　日], [收卷人], [#v(10mm)年　月　日],\n"
        ")\n",
        v);
}

// Fills the summary form, which the other forms point to when a text is too long for them. Its own
// texts are therefore printed without a limit.
std::string case_summary_form_source(const ArchiveCaseContext& c, const SummaryDraft& d, SV closed_on, SV retention) {
    std::map<std::string, std::string> v = {{"prelude", std::string(kPrelude)}};
    for (const char* key : {"internal_no", "filed_on", "reviewed_on", "met_on", "hearing_on"})
        v[key] = typst_form_field_text(d, key);
    v["parties"] = typst_form_field_text(d, "parties", c.parties);
    v["cause"] = typst_form_field_text(d, "cause", c.cause);
    v["received_on"] = typst_form_field_text(d, "received_on", c.received_on);
    v["lawyer"] = typst_form_field_text(d, "lawyer", c.lawyers);
    const std::string* history = field_of(d, "procedure_history");
    // The headings are written even when the parts under them are empty, so this cell never falls
    // back to the dash. Joining first and escaping afterwards lets the newlines between the parts
    // become Typst line breaks.
    v["work_summary"] = typst_form_text(d.identity + "\n\n各审级受案信息：\n" + (history ? *history : "") +
                                        "\n\n办案经过：\n" + d.file_timeline);
    v["final_result"] = typst_form_text(form_final_result_text(d));
    v["reflection"] = typst_form_text("争点评价：\n" + d.issues + "\n\n律师办案体会：\n" + d.lessons);
    v["retention"] = retention_text(retention);
    v["archive_note"] = typst_form_text(d.archive_note);
    v["closing_date"] = typst_form_text(closed_on);
    return fill(
        "{prelude}\n"
        "#align(center)[#text(size: 18pt, weight: \"bold\")[办 案 小 结]]\n"
        "#v(4mm)\n"
        "#align(right)[案件编号：{internal_no}]\n"
        "#v(4mm)\n"
        "#table(columns: (35mm, 1fr, 32mm, 1fr), align: left + horizon,\n"
        "  [当事人], table.cell(colspan: 3)[{parties}],\n"
        "  [案由], table.cell(colspan: 3)[{cause}],\n"
        "  [收案日期], [{received_on}], [立案日期], [{filed_on}],\n"
        "  [阅卷日期], [{reviewed_on}], [初次会见／谈话日期], [{met_on}],\n"
        "  [首次开庭日期], table.cell(colspan: 3)[{hearing_on}],\n"
        "  [简要案情和工作概况], table.cell(colspan: 3, inset: (x: 8pt, y: 12pt))[{work_summary}],\n"
        "  [处理结果], table.cell(colspan: 3, inset: (x: 8pt, y: 12pt))[{final_result}],\n"
        "  [律师办案体会], table.cell(colspan: 3, inset: (x: 8pt, y: 12pt))[{reflection}],\n"
        "  [保管期限], table.cell(colspan: 3)[{retention}],\n"
        "  [事务所主任\\ 审查意见], table.cell(colspan: 3, align: left + horizon)[#v(16mm) #align(right)[签名：#h(22mm)　日期：#h(24mm)] #v(3mm)],\n"
        "  table.cell(colspan: 4)[{archive_note} #v(5mm) 承办律师：{lawyer}　律师签名：#h(24mm)　结案日期：{closing_date}],\n"
        ")\n",
        v);
}

// Works from the draft alone: the memo sheet has no cell that falls back to the case.
std::string memo_sheet_source(const SummaryDraft& d) {
    // Already escaped here, so the label is put in front afterwards. Without attachments the whole
    // line is dropped, label included, and the cell keeps only the 75 mm of space for writing by
    // hand.
    const std::string attachments = typst_form_field_text(d, "attachments");
    const std::map<std::string, std::string> v = {
        {"prelude", std::string(kPrelude)},
        {"archive_no", typst_form_field_text(d, "archive_no")},
        {"attachments_line", attachments.empty() ? std::string() : "附件及不便装订材料：" + attachments}};
    return fill(
        "{prelude}\n"
        "#align(center)[#text(size: 18pt, weight: \"bold\")[卷内备考表]]\n"
        "#v(8mm)\n"
        "#table(columns: (30mm, 1fr), align: left + horizon,\n"
        "  [案卷号], [{archive_no}],\n"
        "  [本卷情况说明], table.cell(inset: (x: 9pt, y: 12pt))[{attachments_line} #v(75mm)],\n"
        "  [立卷人], [签名：#h(30mm)　立卷时间：　年　月　日],\n"
        "  [检查人], [签名：#h(30mm)　检查时间：　年　月　日],\n"
        ")\n",
        v);
}

}  // namespace qm::archive
