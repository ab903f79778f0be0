/*
 * Sorts material names into classes by looking up extensions and keywords in fixed tables. The
 * lookups walk their table from the top and stop at the first hit, so row order is part of the
 * behaviour and a specific keyword has to stand above a general one it contains. Skip reasons
 * build on the metadata test and the extension class. Extensions are compared in lower case, while
 * the Chinese keywords are searched as plain bytes.
 */
#include "case/materials/material_classification.h"

#include <array>
#include <utility>
#include "foundation/core/utf8.h"

namespace qm::materials {
namespace {

using core::ascii_lower;

// Folds only A to Z; other bytes, such as those of a Chinese name, must be equal as they stand.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A byte search is enough for UTF-8, where a whole character never matches in the middle of
// another. An empty needle is found in any text, so callers with padded tables have to skip empty
// slots.
bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Unused slots are empty views. The audio row fills all 12, so one more extension there needs a
// larger array.
struct ExtClass {
    MaterialFormatClass cls;
    std::array<std::string_view, 12> exts;
};

// Table order matters: the first matching extension decides.
constexpr ExtClass kExtTable[] = {
    {MaterialFormatClass::PlainText, {".md", ".markdown", ".mdown", ".txt", ".htm", ".html"}},
    {MaterialFormatClass::DelimitedTable, {".csv", ".tsv"}},
    {MaterialFormatClass::WordDocument, {".docx"}},
    {MaterialFormatClass::OtherWordProcessor, {".doc", ".rtf", ".odt"}},
    {MaterialFormatClass::ExcelWorkbook, {".xlsx"}},
    {MaterialFormatClass::LegacyExcelWorkbook, {".xls"}},
    {MaterialFormatClass::Presentation, {".ppt", ".pptx"}},
    {MaterialFormatClass::PdfDocument, {".pdf"}},
    {MaterialFormatClass::ImageFile,
     {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".bmp", ".webp", ".gif", ".jp2", ".heic", ".heif"}},
    {MaterialFormatClass::AudioFile,
     {".mp3", ".m4a", ".wav", ".aac", ".flac", ".ogg", ".opus", ".wma", ".amr", ".aiff", ".aif", ".caf"}},
};

struct KindRow {
    std::array<std::string_view, 4> keywords;
    std::string_view kind;
};

// Consulted only for names that contain "仲裁", so these keywords can be shorter than those in
// kKindRows.
constexpr std::pair<std::string_view, std::string_view> kArbitrationKinds[] = {
    {"裁决", "仲裁裁决书"}, {"申请", "仲裁申请书"}, {"答辩", "仲裁答辩状"},
    {"受理", "仲裁受理通知"}, {"开庭", "仲裁开庭通知"}, {"笔录", "仲裁庭审笔录"},
};

// "庭审笔录" and "询问笔录" must stay above "笔录", "调解协议" above "协议", and "代理合同" above "合同", or the general
// row would take their names. "授权委托书.pdf" contains "委托书" and stops at 委托合同; the last row gets
// names such as "授权委托材料.pdf".
constexpr KindRow kKindRows[] = {
    {{"民事诉状", "起诉状", "要素式诉状"}, "起诉状"},
    {{"上诉状"}, "上诉状"},
    {{"反诉"}, "反诉状"},
    {{"答辩"}, "答辩状"},
    {{"管辖权异议"}, "管辖权异议"},
    {{"判决书"}, "判决书"},
    {{"裁定书"}, "裁定书"},
    {{"调解书", "调解协议"}, "调解书"},
    {{"受理案件通知", "案件受理通知", "受理通知"}, "受理通知"},
    {{"应诉通知"}, "应诉通知"},
    {{"举证通知"}, "举证通知"},
    {{"传票"}, "传票"},
    {{"开庭通知", "开庭传票"}, "开庭通知"},
    {{"送达地址"}, "送达地址确认书"},
    {{"送达回证"}, "送达回证"},
    {{"延期申请"}, "延期申请"},
    {{"出庭函"}, "出庭函"},
    {{"庭审笔录"}, "庭审笔录"},
    {{"询问笔录"}, "询问笔录"},
    {{"笔录", "谈话"}, "笔录"},
    {{"代理合同", "委托合同", "委托书"}, "委托合同"},
    {{"代理意见", "代理词"}, "代理意见"},
    {{"辩护词"}, "辩护词"},
    {{"民事诉讼案件收案呈批", "收案呈批"}, "收案呈批表"},
    {{"办案笔记"}, "办案笔记"},
    {{"风险告知"}, "风险告知"},
    {{"律师工作反馈", "反馈卡"}, "反馈卡"},
    {{"介绍信"}, "介绍信"},
    {{"律师函"}, "律师函"},
    {{"催告函", "催款", "敦促履约", "严正通知"}, "催告函"},
    {{"诉讼思路"}, "办案笔记"},
    {{"证据清单", "证据目录", "举证清单"}, "证据清单"},
    {{"邮寄证据"}, "邮寄证据"},
    // "邮寄" together with "记录" is tested in place, between these rows.
    {{"财产保全", "保全申请"}, "财产保全"},
    {{"申请执行", "强制执行"}, "执行申请"},
    {{"执行通知"}, "执行通知"},
    {{"执行查询", "查控申请"}, "查控申请"},
    {{"限消", "限制消费"}, "限制消费令"},
    {{"失信"}, "失信被执行人"},
    {{"终本"}, "终本裁定"},
    {{"诉讼费"}, "诉讼费"},
    {{"缴费通知", "缴费"}, "缴费通知"},
    {{"发票"}, "发票"},
    {{"收据", "收款凭证"}, "收据"},
    {{"合同"}, "合同"},
    {{"协议"}, "协议"},
    {{"欠条"}, "欠条"},
    {{"借条"}, "借条"},
    {{"银行流水"}, "银行流水"},
    {{"身份证"}, "身份证"},
    {{"户口"}, "户口"},
    {{"营业执照"}, "营业执照"},
    {{"授权委托"}, "授权委托书"},
};

// Table order beats position in the path: "二审" stands above "一审", so a first-instance judgment in
// a second-instance folder counts as 二审.
constexpr std::pair<std::string_view, std::string_view> kStageKeywords[] = {
    {"再审", "再审"}, {"二审", "二审"}, {"2审", "二审"}, {"一审", "一审"}, {"1审", "一审"},
    {"仲裁", "仲裁"}, {"立案", "立案"}, {"起诉材料", "立案"}, {"执行", "执行"},
    {"证据", "证据"}, {"物证", "证据"}, {"身份", "身份信息"}, {"主体", "身份信息"},
};

}  // namespace

MaterialFormatClass classify_text_file_extension(std::string_view file_name) {
    const std::string lower = ascii_lower(file_name);
    const std::string_view name = lower;
    // The empty check is essential: every name ends with an empty string, so the padding of the
    // first row would make all files PlainText. Matching at the end also keeps ".xls" from taking
    // "book.xlsx".
    for (const auto& row : kExtTable)
        for (std::string_view ext : row.exts)
            if (!ext.empty() && name.ends_with(ext)) return row.cls;
    return MaterialFormatClass::OtherFormat;
}

bool is_system_metadata_name(std::string_view name) {
    static constexpr std::string_view kNames[] = {".DS_Store", "Thumbs.db", "desktop.ini", ".localized",
                                                  "__MACOSX"};
    for (std::string_view n : kNames)
        if (iequals_ascii(name, n)) return true;
    return name.size() >= 2 && (name.starts_with("._") || name.starts_with("~$"));
}

bool has_system_metadata_segment(std::string_view path_text) {
    size_t start = 0;
    // `<=` lets the loop run once more after a trailing separator, where the segment is empty and
    // ignored. For "a/b" start goes 0, 2, 4 and stops, as 4 exceeds the size 3.
    while (start <= path_text.size()) {
        size_t end = path_text.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path_text.size();
        const std::string_view seg = path_text.substr(start, end - start);
        if (!seg.empty() && is_system_metadata_name(seg)) return true;
        start = end + 1;
    }
    return false;
}

// The tests go from metadata through lock and temporary names to the format class.
// "draft.docx.bak" is therefore reported as temporary rather than as an unsupported format. No
// value means the format class raises no objection.
std::optional<std::string> material_skip_reason(std::string_view name) {
    const std::string lower = ascii_lower(name);
    const std::string_view l = lower;
    // The metadata test also accepts names starting with "~$", so these are split off here to get
    // the lock-file reason.
    if (has_system_metadata_segment(name))
        return std::string(l.starts_with("~$") ? "temporary_or_lock_file" : "system_metadata_file");
    // Such names can end in "#", as in ".~lock.合同.docx#", where no test on the ending would
    // recognise them.
    if (l.starts_with(".~lock.")) return std::string("temporary_or_lock_file");
    static constexpr std::string_view kTemp[] = {".lock", ".tmp", ".temp", ".part", ".crdownload",
                                                 ".download", ".swp", ".swo", ".bak"};
    for (std::string_view e : kTemp)
        if (l.ends_with(e)) return std::string("temporary_or_lock_file");
    switch (classify_text_file_extension(name)) {
        case MaterialFormatClass::AudioFile: return std::string("audio_transcription_pending");
        case MaterialFormatClass::OtherFormat: return std::string("unsupported_material_format");
        default: return std::nullopt;
    }
}

bool is_external_ai_artifact_name(std::string_view file_name) {
    const std::string lower = ascii_lower(file_name);
    const std::string_view l = lower;
    if (!(l.ends_with(".md") || l.ends_with(".htm") || l.ends_with(".html"))) return false;
    // Compared with the lower-cased name, so Latin words must be listed in lower case.
    static constexpr std::string_view kWords[] = {"总览", "调查", "精要", "汇报", "yuandian", "summary", "overview"};
    for (std::string_view w : kWords)
        if (contains(l, w)) return true;
    return false;
}

std::optional<std::string> classify_procedural_stage(std::string_view path_text) {
    for (const auto& [kw, stage] : kStageKeywords)
        if (contains(path_text, kw)) return std::string(stage);
    return std::nullopt;
}

std::optional<std::string> classify_document_kind(std::string_view name) {
    // Decided before the general table, whose "开庭通知" row would otherwise take "仲裁开庭通知". A name
    // with no known second keyword still gets a kind.
    if (contains(name, "仲裁")) {
        for (const auto& [kw, kind] : kArbitrationKinds)
            if (contains(name, kw)) return std::string(kind);
        return std::string("仲裁文书");
    }
    for (const auto& row : kKindRows) {
        for (std::string_view kw : row.keywords)
            if (!kw.empty() && contains(name, kw)) return std::string(row.kind);
        // Runs after this row's own keyword has failed: "邮寄记录.jpg" lacks "邮寄证据" but has both
        // parts, while "邮寄单.jpg" has only one and falls through.
        if (row.kind == "邮寄证据" && contains(name, "邮寄") && contains(name, "记录"))
            return std::string("邮寄证据");
    }
    return std::nullopt;
}

}  // namespace qm::materials
