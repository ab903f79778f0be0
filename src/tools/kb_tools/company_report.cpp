// Filing an enterprise investigation report in the local knowledge base as a
// raw company record, so that later knowledge-base searches find the
// company without another paid query. Create-only: a record the lawyer may
// have annotated by hand is never replaced.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "tools/kb_tools/company_report.h"
#include "foundation/core/utf8.h"

namespace qm::kb_tools {

using core::Json;
using host_tools::HostToolError;

namespace {

// Answers in two tones: problems with the arguments, the root or the disk are errors, while a
// record that already exists is an ordinary output telling the model what to do next.
class SaveCompanyReportTool final : public host_tools::HostTool {
public:
    SaveCompanyReportTool(std::optional<std::filesystem::path> root, const core::Clock& clock)
        : root_(std::move(root)), clock_(clock) {}

    std::string name() const override { return "save_company_report"; }
    std::string description() const override {
        return "把整理好的企业调查报告存入本地知识库 raw/companies（只新建，不覆盖已有档案），之后 search_local_kb "
               "可直接检索到这家公司，不必再调元典重查。";
    }
    Json input_schema() const override {
        Json schema = Json::object();
        schema["additionalProperties"] = false;
        schema["properties"] = Json{{"company_name", Json{{"description", "企业全称"}, {"type", "string"}}},
                                    {"content_md", Json{{"description", "报告正文（Markdown）"}, {"type", "string"}}}};
        schema["required"] = Json::array({"company_name", "content_md"});
        schema["type"] = "object";
        return schema;
    }
    bool mutates() const override { return true; }

    // The arguments are checked before the root, so a malformed call is reported as such even when
    // no knowledge base is set. Nothing on disk is touched until both checks have passed.
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& arguments,
                                                        const host_tools::ToolCallContext&) const override {
        const std::string company = QM_TRY(host_tools::require_text_arg(arguments, "company_name"));
        const std::string content = QM_TRY(host_tools::require_text_arg(arguments, "content_md"));
        if (!root_) {
            return std::unexpected(
                HostToolError::internal("本地知识库未启用(用户未设置 local_kb_root 或路径不存在),无法入库"));
        }
        // Only the path uses the cleaned stem; the heading in the record keeps the company name as
        // it was given.
        const std::string stem = company_report_file_stem(company);
        // The first ten characters of an RFC 3339 time are its date: 2026-03-09T10:00:00+08:00
        // gives 2026-03-09.
        const std::string date = core::format_rfc3339_local(clock_.now()).substr(0, 10);
        const std::filesystem::path folder = *root_ / "raw" / "companies";
        std::error_code ec;
        // With an error code this does not throw on a file system failure, and a folder that
        // already exists is no error.
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected(HostToolError::from_io(core::IoError::from_errno(ec.value())));
        const std::string relative = "raw/companies/" + stem + ".md";
        const std::string text = "# " + company + " — 调查报告\n\n**入库时间:** " + date +
                                 "\n**数据来源:** 元典企业信息接口(QuillMark AI 助手综合)\n\n---\n\n" + content + "\n";
        // Created exclusively, so that two calls for one company never
        // write over each other and a link planted at the path is not followed.
        const std::filesystem::path path = folder / (stem + ".md");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            // errno is read straight after the failed open, before another call can change it. An
            // existing record leaves the file as it is and names its path in the answer.
            if (errno == EEXIST) {
                return host_tools::ToolOutput{relative +
                                                  " 已存在,未覆盖(防冲掉人工标注过的旧档)。若要更新,请让用户确认后手动处理,"
                                                  "或换带日期 / 区分的标题再存。",
                                              {}, 0, false};
            }
            return std::unexpected(HostToolError::from_io(core::IoError::last_os_error()));
        }
        size_t written = 0;
        // One write may take fewer bytes than it was offered, so the loop goes on from `written`
        // until the whole text is out.
        while (written < text.size()) {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n < 0) {
                // An interrupted write has stored nothing, so the same piece is offered again.
                if (errno == EINTR) continue;
                // The error is kept before the close and the removal, since both may overwrite
                // errno.
                const auto error = core::IoError::last_os_error();
                ::close(fd);
                // A half-written record must go: the next attempt would otherwise find the path
                // taken and report the company as already filed.
                std::filesystem::remove(path, ec);
                return std::unexpected(HostToolError::from_io(error));
            }
            written += static_cast<size_t>(n);
        }
        if (::close(fd) != 0) return std::unexpected(HostToolError::from_io(core::IoError::last_os_error()));
        return host_tools::ToolOutput{"✅ 已入库:" + relative +
                                          "。之后 search_local_kb 可直接检索到这家公司(0 积分),不必再调元典重查。\n"
                                          "⚠️ 报告系元典数据综合,关键结论请人工复核后用于办案。",
                                      {}, 0, false};
    }

private:
    std::optional<std::filesystem::path> root_;
    // Held by reference, so the clock must outlive the tool.
    const core::Clock& clock_;
};

}  // namespace

// Replaces characters first and trims afterwards, so a leading tab becomes an underscore and
// stays, while outer spaces disappear. For example " 甲/乙 " gives "甲_乙". Names that differ only in
// replaced characters share a stem, and the second of them gets the answer for an existing record.
std::string company_report_file_stem(std::string_view company_name) {
    std::string replaced;
    // Going byte by byte does not damage UTF-8 text: the replaced characters are all ASCII, and
    // the bytes of a multi-byte character never are.
    for (char c : company_name) {
        switch (c) {
            case '\t': case '\n': case '\r': case '"': case '*': case '/': case ':': case '<': case '>': case '?':
            case '\\': case '|': replaced.push_back('_'); break;
            default: replaced.push_back(c);
        }
    }
    // The cut counts characters, not bytes, so it cannot split one; 80 Chinese characters of three
    // bytes each make a stem of 240 bytes.
    return std::string(core::prefix_scalars(core::trim_unicode_whitespace(replaced), 80));
}

std::unique_ptr<host_tools::HostTool> save_company_report_tool(std::optional<std::filesystem::path> kb_root,
                                                               const core::Clock& clock) {
    return std::make_unique<SaveCompanyReportTool>(std::move(kb_root), clock);
}

}  // namespace qm::kb_tools
