/*
 * Builds the fixed catalog an outside agent is shown: for each tool a name, hints, a Chinese
 * description and a JSON schema of its arguments. Small helpers make the annotation, property and
 * schema objects, tool() joins them into one definition, and mcp_tool_definitions() lists the
 * results. The catalog is held twice, in kNames and in the push_back calls, and both must keep the
 * same names in the same order. is_mcp_write_tool keeps its own list by hand, while
 * mcp_declared_keys reads its answer out of the definitions. Nothing here runs a tool or checks
 * arguments.
 */
#include "channels/mcp_server/tools.h"

#include <algorithm>
#include <array>
#include <string>

namespace qm::mcp_server {

using core::Json;

namespace {

// The size is written out, so one name too many does not compile, but one too few leaves an empty
// view at the end, and is_mcp_tool_name("") would then be true. A new name goes at the same
// position as its push_back below.
constexpr std::array<std::string_view, 14> kNames = {
    "list_cases",       "get_case_brief",           "list_case_docs",     "read_case_doc",
    "find_in_case_doc", "list_case_workspace_docs", "read_case_workspace_doc", "get_import_status",
    "export_case_copy", "attach_case_file",         "import_case",        "analyze_case",
    "retry_analysis",   "update_case_workspace_doc"};

// Leaves out destructiveHint and idempotentHint, which in MCP carry meaning only for a tool that
// is not read-only.
Json read_only(std::string_view title) { return Json{{"readOnlyHint", true}, {"title", std::string(title)}}; }

// For tools that create or change something. idempotentHint is fixed at false: a second
// attach_case_file with the same file, for instance, adds another copy, as its description warns.
Json writing(std::string_view title, bool destructive) {
    return Json{{"destructiveHint", destructive},
                {"idempotentHint", false},
                {"readOnlyHint", false},
                {"title", std::string(title)}};
}

// min_one makes the empty string invalid under the schema. Properties without it, such as subdir,
// file_name, target_dir and our_side, let an empty string through the schema.
Json text_property(std::string_view description, bool min_one = false) {
    Json p = Json::object();
    p["type"] = "string";
    if (min_one) p["minLength"] = 1;
    if (!description.empty()) p["description"] = std::string(description);
    return p;
}

// Both bounds are inclusive: integer_property(1, 20) admits 1 and 20 and refuses 0 and 21. Without
// a maximum the key is absent and the value is open upwards.
Json integer_property(int minimum, std::optional<int> maximum = std::nullopt) {
    Json p{{"type", "integer"}, {"minimum", minimum}};
    if (maximum) p["maximum"] = *maximum;
    return p;
}

// doc_id names a recognised text of the case material, document_id a workspace document. They come
// from different list tools and are not interchangeable.
Json doc_id_property() { return text_property("list_case_docs 返回的 doc_id，原样传入", true); }
Json document_id_property() { return text_property("list_case_workspace_docs 返回的 document_id", true); }

Json schema(Json properties, std::vector<std::string> required) {
    Json s = Json::object();
    s["type"] = "object";
    s["properties"] = std::move(properties);
    // A tool without mandatory arguments gets no required key at all instead of an empty array;
    // list_cases is the one such tool.
    if (!required.empty()) s["required"] = required;
    s["additionalProperties"] = false;
    return s;
}

Json tool(std::string_view name, Json annotations, std::string description, Json input_schema) {
    return Json{{"annotations", std::move(annotations)},
                {"description", std::move(description)},
                {"inputSchema", std::move(input_schema)},
                {"name", std::string(name)}};
}

// Adjacent pieces of these texts join with nothing between them, so a piece that breaks at a word
// boundary needs its own trailing space. Other tools and argument keys are named as plain text the
// compiler does not check, so a rename has to be carried through by hand.
const char* const kListCases =
    "列出卷宗台里的在办案件（与卷宗台首页同口径：未归档的诉讼 / 执行案件，默认隐藏已结案件）。"
    "每项含 case_id、title、classification（存储值：civil_commercial 民商事 / 仲裁，criminal 刑事，administrative 行政，"
    "enforcement 执行）、case_number、case_status（案件状态，如“待开庭”“执行中”；未填为 null）、"
    "analysis_status（材料分析进度，不是案件状态）、next_hearing、court 与 party_summary。"
    "next_hearing_date 只放最近一次已核实的开庭日期，next_ai_hearing_date 只放最近一次 AI 识别出的开庭日期；"
    "来自 AI 的下次开庭 next_hearing.state 为 ai_upcoming、verified 为 false。"
    "某项案件要素读取失败时带 elements_unavailable=true，案号、法院与当事人退回首页已确认的值。"
    "其它工具的 case_id 都从这里取。只读。";

const char* const kGetCaseBrief =
    "按 case_id 取单个案件的详细信息：标题、classification（取值同 list_cases）、案由、案号、法院、当事人、案件状态、"
    "下次开庭与关键期限、案件总览正文（最多 8000 字，截断时有标记）、原件文件夹的绝对路径 material_root_path "
    "和本案的工作区 id。next_hearing_date 只放已核实的开庭日期，next_ai_hearing_date 只放 AI 识别的开庭日期，"
    "来自 AI 的下次开庭 state 为 ai_upcoming。case_numbers[].case_no 为空时，只有能唯一对应时才用 trial_case_number "
    "或 enforcement_case_number 补上，并以 case_no_source（procedure / case_elements）注明来源，否则保持 null。只读。"
    "要往本案放文件用 attach_case_file；要改普通工作区文稿用 update_case_workspace_doc；其余一律先用 export_case_copy "
    "导出副本再改副本，不要直接改原件文件夹。";

const char* const kListCaseDocs =
    "列出某个案件已识别、可读取的材料识别稿；每项返回唯一 doc_id、相对路径、识别质量和材料标签。后续 read_case_doc / "
    "find_in_case_doc 必须原样使用 doc_id。识别稿存在卷宗台数据库里，只能用本组工具读。只读。";

// The limit of 30000 is repeated as the maximum of length in the schema; change both together,
// here and in kReadWorkspaceDoc.
const char* const kReadCaseDoc =
    "按 doc_id 读取某份材料识别稿的正文片段，可用 offset / length 分页（length 最大 30000 字），有页边界时也可用 "
    "page_from / page_to 按页读。返回里的 has_more 为 true 表示后面还有内容。只读。";

// With 50 matches in the text and max_results at its upper bound of 20, this promises match_count
// 20, total_match_count 50 and hits_truncated true.
const char* const kFindInCaseDoc =
    "在某份材料识别稿内按关键词检索，返回有限数量的命中上下文。doc_id 来自 list_case_docs。match_count "
    "是本次返回的命中条数（受 max_results 限制），total_match_count 是全文命中总数，hits_truncated 为 true "
    "表示还有命中未返回。只读。";

const char* const kListWorkspaceDocs =
    "列出某个案件工作区里的文稿摘要（document_id、标题、类别、revision、字数、editable 是否可经 "
    "update_case_workspace_doc 修改、edit_policy 说明），不带正文。只读。";

const char* const kReadWorkspaceDoc =
    "按 document_id 读取某份工作区文稿正文片段，可用 offset / length 分页（length 最大 30000 字）。这里读到的是最新版，带 "
    "revision（修改时要作为 expected_revision）与 editable。读取本身只读；editable=true 的普通文稿可用 "
    "update_case_workspace_doc 修改（需卷宗台开着 + 写入开关），其余请在 export_case_copy 导出的副本上改。";

// Tells two cases apart: after import_case polling is enough, but after attach_case_file an
// analysis has to be started first, or an agent would poll for a job that was never queued.
const char* const kGetImportStatus =
    "查某个案件最近的识别任务进度（只读，卷宗台没开也能用）。jobs 最多列最近 5 个识别任务，新的在前，每项含 job_id、state、"
    "created_at、updated_at；失败或中断的任务带 reason_code（如 worker_restart_interrupted：分析途中卷宗台被关闭；"
    "analysis_heartbeat_stale：分析心跳超时）与 failed_phase。最新任务 latest_job 另带 progress（completed / total "
    "材料单元）。state 的含义：queued 排队中，running 处理中，awaiting_provider 等待模型，paused 已暂停，partial 部分完成，"
    "succeeded 完成，failed 失败，cancelled 已取消。pending_events 统计本案工作流队列里未了结的事件（pending 待处理、"
    "claimed 处理中、failed 失败待重试）；全为 0 且最新任务已结束，说明这一轮处理已完成。本工具只读，不会启动识别："
    "import_case 之后识别自动排队；attach_case_file 之后用 analyze_case 或用户在卷宗台里点“重新分析”启动。";

const char* const kExportCaseCopy =
    "把某个案件导出成一份**副本目录**，放在你的磁盘上：案件简报、案件总览、全部材料识别稿（Markdown）、工作区文稿最新版，加 "
    "README 和 manifest.json（含每个文件的 sha256）。默认不带原件，include_originals=true 才会复制原件文件夹里的文件。"
    "要修改文稿或材料时，请先导出，再改副本；改副本不影响卷宗台。目标目录不会覆盖已有内容，也不能放在卷宗台数据目录或任何案件的"
    "原件文件夹里。它只写自己新建的那个目录。";

const char* const kAttachCaseFile =
    "把本机的一个文件**新增**进某个案件的原件文件夹并登记为本案材料（写操作，经卷宗台代为落盘）。"
    "需要卷宗台正开着，并且用户已在 设置 → 数据 里打开“允许外部 Agent 通过 MCP 写入案件”，否则会回答卷宗台没有在运行。"
    "只新增：同名文件已存在时新文件名后加“_”和 8 位短码，绝不覆盖、移动或删除任何已有文件。"
    "source_path 须是绝对路径，不含 ..，不是符号链接，不在卷宗台数据目录里，最大 100 MiB；允许的扩展名：pdf、doc、docx、"
    "xls、xlsx、ppt、pptx、md、txt、html、htm、png、jpg、jpeg、webp、heic。subdir 是案件文件夹内的相对目录（默认“产出”，"
    "最多 4 层，不能是“卷宗装订”）；file_name 可改名，但须保留源文件的扩展名。回执含 relative_path、bytes、sha256、"
    "registered、exclusion_reason 与 note。放入后不会自动识别：用 analyze_case 或用户在卷宗台里点“重新分析”，再用 "
    "get_import_status 查进度。名字像 AI 产物的 .md / .html 也会登记。不要用它改已有文件（改文稿用 "
    "update_case_workspace_doc，其余用 export_case_copy 的副本）；同一文件不要重复提交，否则会多出一份带短码的副本。";

// The classification values repeat the enum in the schema. The full list of our_side values stands
// only in this text, since the schema takes any string there.
const char* const kImportCase =
    "把本机一个**已有的案件文件夹**登记成卷宗台里的新案件（写操作，经卷宗台代办；与卷宗台“导入案件”是同一套流程）。"
    "需要卷宗台正开着，并且用户已在 设置 → 数据 里打开“允许外部 Agent 通过 MCP 写入案件”，否则会回答卷宗台没有在运行。"
    "就地登记，不复制、不移动、不改动文件夹里的任何东西；登记后卷宗台盘点材料，并按卷宗台里设置的模型与额度排队识别、分类和总览分析，"
    "卷宗台开着时进行。source_path 是文件夹的绝对路径：不含 ..，不是符号链接，不在卷宗台数据目录里也不包含它，不与任何已登记案件的"
    "原件文件夹相同或互相嵌套，也不能是用户的主目录、文档、桌面或下载文件夹本身。classification 取值同 list_cases："
    "civil_commercial 民商事 / 仲裁，criminal 刑事，administrative 行政，enforcement 执行。our_side 可选，是我方代理立场，"
    "取 原告方、被告方、申请人、被申请人、申请执行人、被执行人、上诉人、被上诉人、公诉机关、被告人、第三人 之一（原告、被告可省"
    "“方”）；认不出的值会报错，绝不会悄悄忽略，拿不准就不要传。数量闸：可处理文件超过 1000 个或总量超过 5 GiB 时拒绝"
    "（import_too_large），请用户手动导入。回执含 case_id、title、material_count、analysis_status（queued / "
    "awaiting_provider / unavailable / failed）、analysis_job_id（仅 queued 时有）与 note；分析没排上队（例如还没配置模型）"
    "时导入照样成功，note 说明原因，之后可用 analyze_case 重试。之后用 get_import_status 轮询，再用 list_case_docs / "
    "read_case_doc 读取。同一个文件夹不要导入两次。";

const char* const kAnalyzeCase =
    "让卷宗台对某案做一次“重新分析”（写操作，等价于案件页的“重新分析”按钮）：先重新扫描本案原件文件夹里新增或替换的文件，"
    "再按设置的模型与额度排队识别、分类和总览分析。需要卷宗台正开着并已打开写入开关。典型用法：attach_case_file 之后，"
    "或 import_case 没排上分析时重试。本案有任务在排队、运行或等待模型时拒绝（analysis_in_progress），回执给出那个任务的 "
    "job_id 与 state。回执含 status（queued / awaiting_provider）、analysis_job_id、rescan（新增、缺失、修改、移动的文件数）"
    "与 note；没有可用模型时回答 analysis_authority_unavailable，请用户检查 设置 → AI。";

// Unlike analyze_case this continues an existing job, and a cancelled one cannot be continued. In
// mode reanalyzed the answer carries a new job id, which replaces the one that was sent.
const char* const kRetryAnalysis =
    "继续 / 重试本案一个失败、部分完成或已暂停的分析任务（写操作，等价于材料页的“继续分析”）。需要卷宗台正开着并已打开写入"
    "开关。job_id 可选，默认取本案最近一个失败、部分完成、已暂停或已取消的任务（已取消的任务不能继续，请用 analyze_case）；"
    "给出的 job_id 必须属于本案（取 get_import_status 的 jobs）。回执的 mode 为 resumed（卷宗台在后台继续原任务）或 "
    "reanalyzed（模型或软件版本变了，已按当前设置新开一次分析，analysis_job_id 是新任务）。本案另有任务在排队或运行时拒绝"
    "（analysis_in_progress）。进度用 get_import_status 查。";

// The whole request is one line of standard input, and server.cpp refuses a line over 1 MiB (1024
// KiB). A body of about 1000 KiB after escaping leaves roughly 24 KiB for the rest of the message.
// The schema sets no maxLength, so the limit is told here.
const char* const kUpdateWorkspaceDoc =
    "修改本案工作区里的一份**普通文稿**（写操作，经卷宗台代为保存成新版本；会改已有文稿，但有版本号保护，旧版本留在版本历史里）。"
    "需要卷宗台正开着并已打开写入开关。流程：先用 read_case_workspace_doc 读最新版，记下 revision，再把整篇新正文（Markdown）"
    "连同 expected_revision=该 revision 一起提交。版本对不上时不覆盖任何内容：回答 revision_conflict 并给出当前版本，提交的正文"
    "作为冲突草稿留在卷宗台里，用户能看到。只有助手文稿和用户文稿（list_case_workspace_docs 里 editable=true）能改；案件总览、"
    "团队做法、案件结构底稿和材料识别稿会被拒绝（document_not_editable）。body 是整篇新正文，不是增量，不能为空，含换行与"
    "引号转义后最多约 1000 KiB。回执含 saved 与 revision（新的 revision，下次作为 expected_revision）。";

const char* const kSubdirDescription =
    "案件文件夹内的相对子目录，默认“产出”。每层目录名不能含 < > : \" | ? * 或控制字符，不能是 . / ..，不能是“卷宗装订”";

}  // namespace

// The span points into the constexpr array, so it stays valid for the whole run and callers need
// not copy it.
std::span<const std::string_view> mcp_tool_names() { return kNames; }

Json mcp_case_id_property() { return text_property("list_cases 返回的 case_id", true); }

std::vector<Json> mcp_tool_definitions() {
    const Json c = mcp_case_id_property();
    std::vector<Json> out;
    out.push_back(tool("list_cases", read_only("列出在办案件"), kListCases,
                       schema(Json{{"include_ended", Json{{"type", "boolean"},
                                                         {"description", "是否一并列出已结案件，默认 false（只看在办）"}}}},
                              {})));
    out.push_back(tool("get_case_brief", read_only("案件简报"), kGetCaseBrief, schema(Json{{"case_id", c}}, {"case_id"})));
    out.push_back(
        tool("list_case_docs", read_only("材料识别稿清单"), kListCaseDocs, schema(Json{{"case_id", c}}, {"case_id"})));
    out.push_back(tool("read_case_doc", read_only("读取材料识别稿"), kReadCaseDoc,
                       schema(Json{{"case_id", c},
                                   {"doc_id", doc_id_property()},
                                   {"offset", integer_property(0)},
                                   {"length", integer_property(1, 30000)},
                                   {"page_from", integer_property(1)},
                                   {"page_to", integer_property(1)}},
                              {"case_id", "doc_id"})));
    // Written out because text_property has no maxLength. JSON Schema counts characters, not
    // bytes, so a query of 500 Chinese characters still fits.
    Json query{{"type", "string"}, {"minLength", 1}, {"maxLength", 500}};
    out.push_back(tool("find_in_case_doc", read_only("在识别稿内检索"), kFindInCaseDoc,
                       schema(Json{{"case_id", c},
                                   {"doc_id", doc_id_property()},
                                   {"query", query},
                                   {"max_results", integer_property(1, 20)}},
                              {"case_id", "doc_id", "query"})));
    out.push_back(tool("list_case_workspace_docs", read_only("工作区文稿清单"), kListWorkspaceDocs,
                       schema(Json{{"case_id", c}}, {"case_id"})));
    out.push_back(tool("read_case_workspace_doc", read_only("读取工作区文稿"), kReadWorkspaceDoc,
                       schema(Json{{"case_id", c},
                                   {"document_id", document_id_property()},
                                   {"offset", integer_property(0)},
                                   {"length", integer_property(1, 30000)}},
                              {"case_id", "document_id"})));
    out.push_back(tool("get_import_status", read_only("识别任务进度"), kGetImportStatus,
                       schema(Json{{"case_id", c}}, {"case_id"})));
    // Annotated as writing because it creates files, yet is_mcp_write_tool answers false for it:
    // by its description it leaves the case alone and writes only into a new directory.
    out.push_back(tool(
        "export_case_copy", writing("导出案件副本", false), kExportCaseCopy,
        schema(Json{{"case_id", c},
                    {"target_dir",
                     text_property("副本放在哪个已存在的目录下（必须是绝对路径，不能含 ..）。不填则放到“文档/卷宗台/导出副本/”。"
                                   "副本会在其下新建一个“案件标题-短码-时间”的子目录。")},
                    {"include_originals",
                     Json{{"type", "boolean"},
                          {"description", "是否复制原件文件夹里的文件到副本的“原件/”下，默认 false。原件只复制、不改动。"}}}},
               {"case_id"})));
    out.push_back(tool("attach_case_file", writing("放文件进案件", false), kAttachCaseFile,
                       schema(Json{{"case_id", c},
                                   {"source_path", text_property("要放进案件的本机文件的绝对路径", true)},
                                   {"subdir", text_property(kSubdirDescription)},
                                   {"file_name", text_property("落盘文件名（含扩展名，扩展名须与源文件一致）；不传则沿用源文件名")}},
                              {"case_id", "source_path"})));
    Json classification{{"type", "string"},
                        {"enum", Json::array({"civil_commercial", "criminal", "administrative", "enforcement"})},
                        {"description", "案件类别存储值，与 list_cases 一致"}};
    out.push_back(tool("import_case", writing("导入案件", false), kImportCase,
                       schema(Json{{"source_path", text_property("要登记为案件的本机文件夹的绝对路径", true)},
                                   {"classification", classification},
                                   {"our_side", text_property("我方代理立场（可选），如 原告方 / 被告方 / 申请执行人；认不出会报错")}},
                              {"source_path", "classification"})));
    out.push_back(tool("analyze_case", writing("重新分析案件", false), kAnalyzeCase,
                       schema(Json{{"case_id", c}}, {"case_id"})));
    // job_id is optional but may not be empty: to get the default job an agent leaves the key out
    // instead of sending "".
    out.push_back(tool(
        "retry_analysis", writing("继续 / 重试分析", false), kRetryAnalysis,
        schema(Json{{"case_id", c},
                    {"job_id", text_property("要继续的分析任务 id（get_import_status 返回的 job_id）；不传则取本案最近一个可继续的",
                                             true)}},
               {"case_id"})));
    Json revision{{"type", "integer"}, {"minimum", 1}, {"description", "你读到的文稿 revision；对不上就不会写入"}};
    // The one definition with destructiveHint true, as it replaces the current text of an existing
    // document. All four arguments are required, so a call without expected_revision is invalid
    // under the schema.
    out.push_back(tool("update_case_workspace_doc", writing("修改工作区文稿", true), kUpdateWorkspaceDoc,
                       schema(Json{{"case_id", c},
                                   {"document_id", document_id_property()},
                                   {"expected_revision", revision},
                                   {"body", text_property("文稿的整篇新正文（Markdown）", true)}},
                              {"case_id", "document_id", "expected_revision", "body"})));
    return out;
}

bool is_mcp_tool_name(std::string_view name) {
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Keep in step with the writing() definitions, export_case_copy excepted. An unknown name also
// gives false, so false alone does not mark a read tool; is_mcp_tool_name tells the two apart.
bool is_mcp_write_tool(std::string_view name) {
    return name == "attach_case_file" || name == "import_case" || name == "analyze_case" || name == "retry_analysis" ||
           name == "update_case_workspace_doc";
}

std::vector<std::string> mcp_declared_keys(std::string_view name) {
    std::vector<std::string> keys;
    for (const Json& def : mcp_tool_definitions()) {
        if (def["name"] != name) continue;
        for (const auto& [key, _] : def["inputSchema"]["properties"].items()) keys.push_back(key);
    }
    // Makes the result independent of the order in which a schema declares its properties:
    // read_case_doc declares offset before length, and length comes back first.
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace qm::mcp_server
