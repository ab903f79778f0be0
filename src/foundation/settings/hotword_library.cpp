/*
 * Supplies two built-in word lists and puts them on disk in one of two ways. Ensuring creates the
 * folder and fills in only absent files, so it can run repeatedly without losing the user's edits.
 * Resetting replaces both lists whatever they hold. Both ways make the folder first, then handle
 * the legal list, then the AI list, and return the first error they meet.
 */
#include "foundation/settings/hotword_library.h"

#include <system_error>

#include "foundation/core/fs.h"

namespace qm::settings {

namespace {

// Written with CR LF so that the files open cleanly in any editor the user
// picks; readers accept either line end.
constexpr std::string_view kLegalSeed =
    "# 卷宗台 · 法律术语热词。本文件在本机数据目录，可直接用记事本编辑。\r\n"
    "# 一行一个词；以 # 开头的行是注释。改完立刻生效，不用重启。\r\n"
    "# 只收真会被听成别的词或写成错别字的法律术语，不凑数。\r\n"
    "请求权基础\r\n"
    "诉讼时效\r\n"
    "举证责任\r\n"
    "管辖权异议\r\n"
    "财产保全\r\n"
    "行为保全\r\n"
    "先予执行\r\n"
    "执行异议\r\n"
    "执行异议之诉\r\n"
    "案外人\r\n"
    "代位权\r\n"
    "撤销权\r\n"
    "表见代理\r\n"
    "善意取得\r\n"
    "不当得利\r\n"
    "无因管理\r\n"
    "连带责任\r\n"
    "按份责任\r\n"
    "违约金\r\n"
    "定金\r\n"
    "留置权\r\n"
    "优先受偿\r\n"
    "法定代表人\r\n"
    "实际控制人\r\n"
    "股东会决议\r\n"
    "认缴\r\n"
    "实缴\r\n"
    "竞业限制\r\n"
    "经济补偿金\r\n"
    "工伤认定\r\n"
    "社保基数\r\n"
    "取保候审\r\n"
    "不起诉\r\n"
    "量刑建议\r\n"
    "认罪认罚\r\n"
    "自首\r\n"
    "立功\r\n"
    "缓刑\r\n"
    "谅解书\r\n"
    "鉴定意见\r\n"
    "质证\r\n"
    "庭前会议\r\n"
    "调解书\r\n"
    "判决书\r\n"
    "裁定书\r\n"
    "再审\r\n"
    "抗诉\r\n"
    "执行和解\r\n"
    "终本\r\n"
    "限高\r\n"
    "失信被执行人\r\n"
    "居间\r\n"
    "抵销\r\n"
    "解除权\r\n"
    "不安抗辩\r\n"
    "情势变更\r\n"
    "除斥期间\r\n"
    "既判力\r\n"
    "诉讼标的\r\n"
    "参与分配\r\n"
    "轮候查封\r\n"
    "以物抵债\r\n";

// The tests pin the number of words and comment lines in both seeds and the first two words here,
// so an edit to the lists must be matched there.
constexpr std::string_view kAiSeed =
    "# 卷宗台 · AI / 工具名词热词。本文件可直接编辑；改完立刻生效，不用重启。\r\n"
    "# 一行一个词；以 # 开头的行是注释。英文专有名词按业界常用写法。\r\n"
    "# 产品名「卷宗台」放前面，总量截断时尽量保住。\r\n"
    "卷宗台\r\n"
    "推理盒子\r\n"
    "知识库\r\n"
    "飞书\r\n"
    "大模型\r\n"
    "DeepSeek\r\n"
    "通义千问\r\n"
    "Claude\r\n"
    "GPT\r\n"
    "Gemini\r\n"
    "智能体\r\n"
    "Agent\r\n"
    "RAG\r\n"
    "向量检索\r\n"
    "提示词\r\n"
    "微调\r\n"
    "幻觉\r\n"
    "token\r\n"
    "上下文窗口\r\n"
    "多模态\r\n"
    "OCR\r\n"
    "语音识别\r\n"
    "MCP\r\n"
    "工作流\r\n"
    "Harness\r\n"
    "Skill\r\n"
    "Cursor\r\n"
    "Codex\r\n"
    "硅基流动\r\n"
    "Whisper\r\n"
    "说话人分离\r\n"
    "MiniMax\r\n"
    "智谱\r\n";

core::IoError io_error_of(const std::error_code& ec) { return core::IoError::from_errno(ec.value()); }

core::IoResult<void> create_folder(const std::filesystem::path& dir) {
    std::error_code ec;
    // A folder that already exists is not an error, which lets both public operations call this
    // unconditionally. A regular file in its place is one.
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(io_error_of(ec));
    return {};
}

// Writes the seed only when nothing has the name (a file the user edited,
// or anything else placed there, stays as it is).
core::IoResult<void> write_file_if_missing(const std::filesystem::path& path, std::string_view seed) {
    std::error_code ec;
    // The link is not followed, so even a dangling symbolic link counts as something placed there
    // and is left alone.
    const auto status = std::filesystem::symlink_status(path, ec);
    // An absent file may show up as an error code or as a not_found status; both lead on to the
    // write, while other errors, such as a denied lookup, are returned.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(io_error_of(ec));
    if (!ec && status.type() != std::filesystem::file_type::not_found) return {};
    auto written = core::write_new_file(path, seed, 0600);
    // Something may take the name between the check and the write. That file wins, and the call
    // still succeeds because the name is now filled.
    if (!written && written.error().is(core::IoErrorKind::AlreadyExists)) return {};
    return written;
}

}  // namespace

// The view refers to static storage, so it stays valid for the whole run.
std::string_view legal_hotwords_seed() { return kLegalSeed; }
std::string_view ai_hotwords_seed() { return kAiSeed; }

core::IoResult<void> ensure_hotword_library(const base::V5Paths& paths) {
    if (auto made = create_folder(paths.hotwords_dir); !made) return made;
    // If this fails, the AI list is not attempted; a later call picks up whatever is still absent.
    if (auto legal = write_file_if_missing(paths.hotwords_dir / kLegalHotwordsFile, kLegalSeed); !legal) return legal;
    return write_file_if_missing(paths.hotwords_dir / kAiHotwordsFile, kAiSeed);
}

core::IoResult<void> reset_hotword_library(const base::V5Paths& paths) {
    if (auto made = create_folder(paths.hotwords_dir); !made) return made;
    // There is no existence check here, so user edits to this list are discarded. The two
    // replacements are separate steps: if the second fails, the legal list has already been reset.
    if (auto legal = core::atomic_replace_file(paths.hotwords_dir / kLegalHotwordsFile, kLegalSeed, 0600); !legal) {
        return legal;
    }
    return core::atomic_replace_file(paths.hotwords_dir / kAiHotwordsFile, kAiSeed, 0600);
}

}  // namespace qm::settings
