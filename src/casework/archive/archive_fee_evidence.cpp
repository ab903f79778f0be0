/*
 * Judges from a document's name and text whether it proves that a legal fee was paid or invoiced,
 * and to whom. assess_fee_voucher first has prepare_fee_text turn table rows and split label and
 * value lines into "label：value" lines, then reads purposes, payees and payers from them and
 * matches word lists against the text. It answers with a confirmation and a key, with a reason why
 * a person has to check, or with nothing when there is no hint of a fee. Its checks run in a fixed
 * order and the first that applies gives the answer, so moving one changes results.
 */
#include "casework/archive/archive_fee_evidence.h"

#include <algorithm>

#include "casework/archive/archive_text.h"
#include "foundation/core/utf8.h"

namespace qm::archive {

namespace {

using Words = std::vector<std::string_view>;

// One of these on any line outweighs a completion word elsewhere in the text.
const Words kFailure = {"交易失败", "转账失败", "支付失败", "处理失败", "已退款", "退款成功", "退款中", "已撤销",
                        "已撤单", "已关闭", "交易关闭", "未成功", "已退回", "原路退回", "冲正"};
const Words kPending = {"处理中", "待确认", "待处理", "审核中", "未完成", "进行中", "待付款", "待入账",
                        "待到账", "待结算", "未入账", "未到账", "未结算", "确认中", "受理中"};
const Words kCompletion = {"交易成功", "转账成功", "支付成功", "已成功", "处理成功",
                           "交易已完成", "已到账", "已入账", "收款成功", "付款成功"};
const Words kAmount = {"交易金额", "转账金额", "发生额", "金额"};
const Words kCounterparty = {"对方户名", "对方名称", "收款人名称", "付款人名称", "收款方名称",
                             "付款方名称", "收款方", "收款人", "付款方", "付款人"};
const Words kAccount = {"收款账号", "付款账号", "收款卡号", "付款卡号"};
const Words kTime = {"交易时间", "交易日期", "记账日期"};
const Words kSerial = {"交易序号", "交易流水号", "交易单号", "流水号", "凭证号"};
const Words kPayeeSide = {"销售方", "销方", "收款方", "收款单位"};
const Words kFileName = {"法律服务费", "付款凭证", "收费凭证", "发票", "收据", "律师费", "收费"};
// Such a line talks about a voucher instead of being one: "请提供发票" ends in a voucher title but must
// not count as a title line.
const Words kLineExclusions = {"要求", "开具", "约定", "提供", "申请", "请", "合同"};
const Words kInvoiceFields = {"发票代码", "发票号码", "价税合计"};
const Words kVoucherTitles = {"转账凭证", "付款凭证", "收款凭证", "收费凭证", "支付凭证", "电子回单", "银行回单",
                              "转账回单", "付款回单", "交易回单", "业务回单", "电子发票", "发票", "收据"};
const Words kPurposeLabels = {"货物或应税劳务、服务名称", "货物或应税劳务名称", "项目名称", "款项用途", "商品名称",
                              "服务名称", "用途", "品名", "交易用途", "转账用途", "附言", "摘要", "交易摘要", "备注"};
const Words kLegalFee = {"法律服务费", "法律顾问费", "律师代理费", "诉讼代理费", "律师费"};
// Fees and payments that are not the lawyer's. Found as the purpose, one of these prevents a
// confirmation.
const Words kOtherFee = {"案件受理费", "招标代理", "采购代理", "销售代理", "诉讼费", "受理费", "保全费",
                         "鉴定费", "工程款", "材料款", "执行款", "借款", "货款"};
// A line with one of these does not prove payment, even if it also names the fee and a receipt
// verb.
const Words kUnpaid = {"另行支付", "另行结算", "另行收取", "另行承担", "尚未支付", "以后支付", "未收取",
                       "未收到", "待支付", "未支付", "未付", "待付", "未收", "退费"};
const Words kReceiptVerbs = {"今收到", "已收到", "收到", "已收取", "已支付", "已付", "付清"};
const Words kPayeeLabels = {"收款方名称", "收款人名称", "收款单位名称", "收款方", "收款单位",
                            "销售方名称", "销方名称", "销售方", "销方"};
// Consulted only when no line gives a value for the payee labels above.
const Words kPayeeFallback = {"收款人"};
const Words kPayerLabels = {"付款方名称", "付款人名称", "付款方", "付款人"};
const Words kCounterpartyLabels = {"对方户名", "对方名称"};
const Words kStatusLabels = {"交易状态", "交易结果", "状态"};
// These affect just the wording of the reason, once the text has failed to qualify as a voucher.
const Words kDetailWords = {"明细", "流水", "交易时间", "交易日期", "交易金额", "交易序号",
                            "交易单号", "对方户名", "收款账号", "付款账号", "交易状态", "转账"};
// Compared with a whole cell or line, not searched for inside it. A cell that is not in this list
// is treated as a value when tables are flattened, so the list decides how rows are paired.
const Words kFieldLabels = {
    "交易时间", "交易日期", "记账日期", "交易金额", "转账金额", "发生额", "交易状态", "交易结果", "交易序号",
    "交易流水号", "交易单号", "流水号", "凭证号", "对方户名", "对方名称", "收款方名称", "付款方名称", "收款人名称",
    "付款人名称", "收款账号", "付款账号", "收款卡号", "付款卡号", "附言", "摘要", "交易摘要", "交易用途", "转账用途",
    "货物或应税劳务、服务名称", "货物或应税劳务名称", "销售方名称", "购买方名称", "销方名称", "项目名称", "款项用途",
    "商品名称", "服务名称", "收款单位", "价税合计", "销售方", "购买方", "收款方", "收款人", "销方", "用途", "品名",
    "金额", "税额", "备注"};

bool has(std::string_view text, std::string_view w) { return text.find(w) != std::string_view::npos; }

// The order of the list decides, not the position in the text: for "诉讼费和案件受理费" the other-fee list
// gives "案件受理费".
std::optional<std::string> first_in(std::string_view text, const Words& words) {
    for (std::string_view w : words) {
        if (has(text, w)) return std::string(w);
    }
    return std::nullopt;
}

// Removes white space inside the text as well as around it, so a spaced-out "律 师 费" matches "律师费".
std::string compact(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const core::Utf8Step step = core::decode_utf8_at(text, i);
        if (!core::is_unicode_whitespace(step.scalar)) out.append(text.substr(i, step.length));
        // Moves on by at least one byte, so the loop ends even if the decoder reports a length of
        // zero.
        i += std::max<std::size_t>(1, step.length);
    }
    return out;
}

// Lines split at line feeds, a carriage return before one dropped; a final
// empty piece after the last line feed is no line.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The pieces are views into the caller's text, which has to outlive them. "a\r\nb\n" gives "a"
    // and "b"; an empty line in the middle is kept.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

bool any_line(std::string_view text, const Words& words) {
    for (std::string_view line : lines_of(text)) {
        if (first_in(line, words)) return true;
    }
    return false;
}

enum class PaymentStatus { completed, failed, unconfirmed };

// Failure is looked for first, then pending, then completion: a record with "交易成功" and a later
// "已退款" has failed. Unconfirmed covers both a pending word and no status at all, so a caller that
// needs the difference must look for the pending words itself.
PaymentStatus payment_status_of(std::string_view text) {
    if (any_line(text, kFailure)) return PaymentStatus::failed;
    if (any_line(text, kPending)) return PaymentStatus::unconfirmed;
    if (any_line(text, kCompletion)) return PaymentStatus::completed;
    return PaymentStatus::unconfirmed;
}

// Needs an amount, a counterparty or an account, and a time or a serial number. Each may stand on
// a different line, since vouchers spread their fields.
bool has_transaction_shape(std::string_view text) {
    bool amount = false, counterparty = false, account = false, time = false, serial = false;
    for (std::string_view line : lines_of(text)) {
        const std::string c = compact(line);
        if (c.empty()) continue;
        amount = amount || first_in(c, kAmount);
        counterparty = counterparty || first_in(c, kCounterparty);
        account = account || first_in(c, kAccount);
        time = time || first_in(c, kTime);
        serial = serial || first_in(c, kSerial);
    }
    return amount && (counterparty || account) && (time || serial);
}

bool is_paid_transaction_record(std::string_view text) {
    return has_transaction_shape(text) && payment_status_of(text) == PaymentStatus::completed;
}

// The fee and the receipt verb must share a line that has no unpaid word. "今收到律师费5000元" gives
// "律师费"; a fee on one line and "已付" on the next give nothing.
std::optional<std::string> paid_fee_word(std::string_view text) {
    for (std::string_view line : lines_of(text)) {
        if (first_in(line, kUnpaid)) continue;
        if (!first_in(line, kLegalFee)) continue;
        if (first_in(line, kReceiptVerbs)) return first_in(line, kLegalFee);
    }
    return std::nullopt;
}

bool names_law_firm(std::string_view text) { return has(text, "律师事务所") || has(text, "律所"); }

bool payee_matches_firm(std::string_view name, const std::vector<std::string>& firms) {
    const std::string key = firm_name_key(name);
    for (const std::string& f : firms) {
        // Whole keys are compared, so a name that merely contains the firm's name is no match. An
        // empty key is skipped because it would equal an empty payee.
        const std::string fk = firm_name_key(f);
        if (!fk.empty() && fk == key) return true;
    }
    return false;
}

// Keeps empty cells, since they hold the column positions: "| 金额 | 500 |" gives four cells, the
// first and last empty. There is at least one cell even for an empty line.
std::vector<std::string> split_table_cells(std::string_view line) {
    const std::string_view t = core::trim_unicode_whitespace(line);
    std::vector<std::string> cells;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = t.find('|', start);
        cells.emplace_back(core::trim_unicode_whitespace(t.substr(start, bar == std::string_view::npos ? bar : bar - start)));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return cells;
}

// Colons of both widths are ignored, so "金额：" is a label, while "金额：500" is not.
bool is_fee_field_label(std::string_view cell) {
    std::string c = compact(cell);
    c = core::replace_every(core::replace_every(c, ":", ""), "：", "");
    return std::find(kFieldLabels.begin(), kFieldLabels.end(), c) != kFieldLabels.end();
}

// Two labels side by side are not a pair but the start of a header row, hence the test on the
// second cell.
bool is_key_value_row(const std::vector<std::string>& row) {
    return row.size() == 2 && is_fee_field_label(row[0]) && !is_fee_field_label(row[1]);
}

bool is_header_row(const std::vector<std::string>& row) {
    // Blank cells are passed over, but at least two labels are needed; a single one is too little
    // to call a header.
    int non_empty = 0;
    for (const std::string& c : row) {
        if (core::is_blank(c)) continue;
        ++non_empty;
        if (!is_fee_field_label(c)) return false;
    }
    return non_empty >= 2;
}

// Turns the rows of one table into lines. A header "金额 | 用途" above "500 | 律师费" becomes "金额：500"
// and "用途：律师费", the form that the field reader understands.
void flatten_table_rows(const std::vector<std::vector<std::string>>& rows, std::vector<std::string>& out) {
    for (std::size_t i = 0; i < rows.size();) {
        const auto& row = rows[i];
        if (is_key_value_row(row)) {
            out.push_back(row[0] + "：" + row[1]);
            ++i;
        } else if (is_header_row(row) && i + 1 < rows.size()) {
            const auto& next = rows[i + 1];
            // The next row holds no values for this header. Its labels go out alone and the index
            // moves by one, so that the next row is judged for itself.
            if (is_header_row(next) || is_key_value_row(next)) {
                for (const std::string& c : row) {
                    if (!core::is_blank(c)) out.push_back(c);
                }
                ++i;
            } else {
                // Stops at the shorter row, so a ragged table is not read past its end. Blank
                // values are left out, and such a label yields no line.
                for (std::size_t k = 0; k < std::min(row.size(), next.size()); ++k) {
                    if (!core::is_blank(next[k])) out.push_back(row[k] + "：" + next[k]);
                }
                // Header and value row are used up together. Further rows below them have no
                // header any more and go out cell by cell.
                i += 2;
            }
        } else {
            for (const std::string& c : row) {
                if (!core::is_blank(c)) out.push_back(c);
            }
            ++i;
        }
    }
}

// A line that reads as a voucher's title.
bool is_voucher_title_line(std::string_view c) {
    for (std::string_view title : kVoucherTitles) {
        if (c == title) return true;
        // Counted in characters, not bytes, with at most 8 before the title. "某公司付款凭证" has 7
        // against a limit of 4 + 8 = 12 and passes; a long sentence that happens to end in the
        // title does not.
        const std::size_t chars = core::count_scalars(c), tchars = core::count_scalars(title);
        if (c.ends_with(title) && chars <= 24 && chars <= tchars + 8) return true;
    }
    return false;
}

}  // namespace

std::string prepare_fee_text(std::string_view raw) {
    // Full-width bars become plain ones first, so both kinds of table take the same path.
    const std::string text = core::replace_every(raw, "｜", "|");
    std::vector<std::string> lines;
    // Rows wait here until the table ends, because a header can only be paired once the row below
    // it is known.
    std::vector<std::vector<std::string>> pending;
    auto flush = [&] {
        flatten_table_rows(pending, lines);
        pending.clear();
    };
    for (std::string_view line : lines_of(text)) {
        const std::string_view t = core::trim_unicode_whitespace(line);
        if (t.find('|') != std::string_view::npos) {
            std::vector<std::string> cells = split_table_cells(line);
            // Drops just the empty cell made by an outer bar; empty cells inside the row stay and
            // keep the columns aligned.
            if (t.starts_with('|') && !cells.empty() && cells.front().empty()) cells.erase(cells.begin());
            if (t.ends_with('|') && !cells.empty() && cells.back().empty()) cells.pop_back();
            if (!cells.empty()) {
                // A row of dashes and colons, such as "---|:--:", carries no data. The long dash
                // takes several bytes, so it is removed before the check by single characters.
                // Blank cells pass too, so an entirely blank row is dropped.
                const bool separator = std::all_of(cells.begin(), cells.end(), [](const std::string& c) {
                    const std::string k = core::replace_every(compact(c), "—", "");
                    return std::all_of(k.begin(), k.end(), [](char ch) { return ch == '-' || ch == ':'; });
                });
                if (!separator) pending.push_back(std::move(cells));
                // A skipped separator does not end the table, so the header stays next to the
                // first row of values.
                continue;
            }
        }
        // Any other line, a blank one included, closes the table. Its rows must go out before the
        // line does, to keep the order of the text.
        flush();
        lines.emplace_back(line);
    }
    // A table at the very end has no following line to close it.
    flush();
    std::vector<std::string> labelled;
    // Joins a label standing alone on its line with the next line that has text: "用途", a blank
    // line and "律师费" become "用途：律师费".
    for (std::size_t i = 0; i < lines.size();) {
        const std::string ci = compact(lines[i]);
        if (ci.empty()) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < lines.size() && core::is_blank(lines[j])) ++j;
        const std::string value = j < lines.size() ? compact(lines[j]) : std::string();
        // Nothing is joined when the next text is itself a label, since the first field is then
        // empty and would take its neighbour's name as its value.
        if (is_fee_field_label(ci) && !value.empty() && !is_fee_field_label(value) && !has(lines[i], "：") &&
            !has(lines[i], ":")) {
            labelled.push_back(ci + "：" + value);
            // Jumps past the value line as well, so that it does not appear a second time.
            i = j + 1;
        } else {
            labelled.push_back(lines[i]);
            ++i;
        }
    }
    std::string joined;
    for (std::size_t k = 0; k < labelled.size(); ++k) joined += (k ? "\n" : "") + labelled[k];
    // Comes last, because the rows above can be recognised only while their bars are still in the
    // text.
    return markdown_to_plain_text(joined);
}

// Reads one field from one line. A label counts at the start of the line or right after a
// separator, so "购买方：甲，金额：500" gives "500" for "金额", while a label in the middle of a phrase is
// ignored.
std::optional<std::string> labeled_field_value(const std::vector<std::string_view>& labels, std::string_view line) {
    const std::string c = compact(line);
    std::optional<std::size_t> best_at;
    std::string_view best;
    for (std::string_view label : labels) {
        const std::size_t at = c.find(label);
        if (at == std::string::npos) continue;
        bool counts = at == 0;
        for (std::string_view sep : {"，", "：", "；", "、", "。", ",", ":", ";"}) {
            if (at >= sep.size() && std::string_view(c).substr(at - sep.size(), sep.size()) == sep) counts = true;
        }
        if (!counts) continue;
        // The earliest label wins, and at the same place the longest. In "收款方名称：甲" this takes
        // "收款方名称", so the value is "甲" and not "名称：甲".
        if (!best_at || at < *best_at || (at == *best_at && label.size() > best.size())) {
            best_at = at;
            best = label;
        }
    }
    if (!best_at) return std::nullopt;
    std::string_view rest = std::string_view(c).substr(*best_at + best.size());
    // Repeats until none of the three is left in front, so "用途：为律师费" gives "律师费".
    for (bool again = true; again;) {
        again = false;
        for (std::string_view p : {"：", ":", "为"}) {
            if (rest.starts_with(p)) {
                rest.remove_prefix(p.size());
                again = true;
            }
        }
    }
    // find answers with the largest value when a mark is absent, so min leaves the end alone. "、"
    // is not a stop: "律师费、诉讼费" stays one value, and both fees can be seen in it.
    std::size_t end = rest.size();
    for (std::string_view stop : {"，", "；", "。", ",", ";"}) end = std::min(end, rest.find(stop));
    const std::string value(rest.substr(0, end));
    // A label with nothing behind it gives no value, so an empty form field does not count as a
    // payee or purpose.
    if (value.empty()) return std::nullopt;
    return value;
}

// Takes at most one value per line and keeps the order and repeats of the text.
std::vector<std::string> labeled_values(std::string_view text, const std::vector<std::string_view>& labels) {
    std::vector<std::string> out;
    for (std::string_view line : lines_of(text)) {
        if (auto v = labeled_field_value(labels, line)) out.push_back(std::move(*v));
    }
    return out;
}

// Removes a closing remark about a seal or an account, so that "某律师事务所（盖章）" and "某律师事务所" get the
// same key. Other brackets are part of the name and stay, as in "某律师事务所（上海）".
std::string firm_name_key(std::string_view name) {
    const std::string c = compact(name);
    // The last opening bracket of any of the three kinds is the one that begins the closing
    // remark.
    std::size_t open = std::string::npos;
    for (std::string_view b : {"（", "(", "【"}) {
        const std::size_t at = c.rfind(b);
        if (at != std::string::npos && (open == std::string::npos || at > open)) open = at;
    }
    if (open == std::string::npos) return c;
    // A bracket in the middle, as in "某（上海）律师事务所", is not a closing remark.
    if (!(c.ends_with("）") || c.ends_with(")") || c.ends_with("】"))) return c;
    const std::string tail = c.substr(open);
    if (has(tail, "盖章") || has(tail, "账号") || has(tail, "帐号") || has(tail, "账户")) return c.substr(0, open);
    return c;
}

std::optional<FeeVoucherVerdict> assess_fee_voucher(ArchiveKind kind, std::string_view file_name, std::string_view text,
                                                    const std::vector<std::string>& confirmed_firm_names) {
    const std::string key = kind == ArchiveKind::criminal ? "cr_5" : kind == ArchiveKind::non_litigation ? "nl_5" : "lt_5";
    auto review = [](std::string reason) { return FeeVoucherVerdict{false, std::move(reason), ""}; };
    auto confirm = [&](std::string reason) { return FeeVoucherVerdict{true, std::move(reason), key}; };
    const std::string n = prepare_fee_text(text);
    // Asks whether a payee word occurs at all, with or without a value. It is used below where no
    // payee could be read.
    const bool payee_side = first_in(text, kPayeeSide).has_value();
    const std::optional<std::string> name_keyword = first_in(compact(file_name), kFileName);
    bool voucher_form = false;
    // The first line that reads as a voucher settles the form. An invoice field is enough; a title
    // does not count on a line that also holds an invoice date label or a transaction number
    // label.
    for (std::string_view line : lines_of(n)) {
        const std::string c = compact(line);
        if (c.empty() || first_in(c, kLineExclusions)) continue;
        if (first_in(c, kInvoiceFields) || (!has(c, "开票日期") && !has(c, "交易单号") && is_voucher_title_line(c))) {
            voucher_form = true;
            break;
        }
    }
    // A bank record may have no title, so a complete and finished transaction counts as a voucher
    // too.
    if (!voucher_form) voucher_form = is_paid_transaction_record(n);
    const std::vector<std::string> purposes = labeled_values(n, kPurposeLabels);
    std::optional<std::string> fee_word, other_fee;
    // Purpose fields take precedence. The free text is searched only when there are none and the
    // document has a voucher's form, so a passing mention of a fee is not taken for its purpose.
    if (!purposes.empty()) {
        for (const std::string& p : purposes) {
            if (!fee_word) fee_word = first_in(p, kLegalFee);
            if (!other_fee) other_fee = first_in(p, kOtherFee);
        }
    } else if (voucher_form) {
        fee_word = paid_fee_word(n);
        for (std::string_view line : lines_of(n)) {
            if (first_in(line, kUnpaid) || !first_in(line, kOtherFee)) continue;
            other_fee = first_in(line, kOtherFee);
            break;
        }
    }
    bool unpaid_fee_line = false;
    for (std::string_view line : lines_of(n)) {
        if (first_in(line, kUnpaid) && first_in(line, kLegalFee)) unpaid_fee_line = true;
    }
    std::vector<std::string> payees = labeled_values(n, kPayeeLabels);
    if (payees.empty()) payees = labeled_values(n, kPayeeFallback);
    std::vector<std::string> firms;
    // Confirmed names that do not read as a law firm are left out. The list can therefore be empty
    // although names were given, and the reasons below depend on that.
    for (const std::string& f : confirmed_firm_names) {
        const std::string_view t = core::trim_unicode_whitespace(f);
        if (names_law_firm(t)) firms.emplace_back(t);
    }
    const bool payee_matched =
        std::any_of(payees.begin(), payees.end(), [&](const std::string& p) { return payee_matches_firm(p, firms); });
    // A payee that is a law firm, though none of the payees is one of the case's own.
    const bool foreign_firm_payee =
        !payee_matched && std::any_of(payees.begin(), payees.end(), [](const std::string& p) { return names_law_firm(p); });
    const std::vector<std::string> payers = labeled_values(n, kPayerLabels);
    const bool payer_matched =
        std::any_of(payers.begin(), payers.end(), [&](const std::string& p) { return payee_matches_firm(p, firms); });
    // A counterparty can be either side of a payment, so without a payee the money's direction
    // stays open.
    const bool direction_missing = payees.empty() && (!payers.empty() || !labeled_values(n, kCounterpartyLabels).empty());
    // Also true when there are no payees at all, as long as a law firm is named somewhere in the
    // text.
    const bool firm_outside_payees =
        names_law_firm(n) && std::none_of(payees.begin(), payees.end(), [](const std::string& p) { return names_law_firm(p); });
    const bool fee_in_text = first_in(n, kLegalFee).has_value();
    const bool paid_record = is_paid_transaction_record(n);
    const bool shape = has_transaction_shape(n);
    const PaymentStatus status = payment_status_of(n);
    const bool agency = has(n, "代理费");

    // No hint of a fee in either the name or the text: the answer is nothing, so unrelated files
    // are not put forward for checking.
    if (!other_fee && !name_keyword && !voucher_form && !fee_word && !fee_in_text && !agency && !foreign_firm_payee &&
        !firm_outside_payees) {
        return std::nullopt;
    }
    // With blank text, only the file name can have brought the document this far.
    if (core::is_blank(n)) return review("待核验收费：文件名含" + name_keyword.value_or("") + "，正文未核验");
    // Comes before the checks of form and payee, so a refunded payment to the right firm is never
    // confirmed.
    if (status == PaymentStatus::failed) {
        return review(fee_word || fee_in_text ? "待核验收费：交易失败、已退款或已撤单，不是已收费凭证"
                                              : "待核验收费：交易失败、已退款或已撤单，不是已付款凭证");
    }
    // Concerns complete transaction records alone; an invoice without a payment status goes on.
    // The three reasons tell apart a pending word, a status field with other wording, and no
    // status field.
    if (status == PaymentStatus::unconfirmed && shape) {
        if (any_line(n, kPending)) {
            return review("待核验收费：交易记录形态完整，但付款状态写的是处理中/待确认一类，尚未完成，需人工核对实际到账");
        }
        for (std::string_view line : lines_of(n)) {
            if (first_in(compact(line), kStatusLabels)) {
                return review("待核验收费：交易记录形态完整且有状态字段，但状态措辞不是可确认的完成表述，需人工核对实际到账");
            }
        }
        return review("待核验收费：交易记录形态完整，但没有交易状态字段，不能仅凭字段齐备认定已付款，需人工核对实际到账");
    }
    // Beyond this block the document has a voucher's form. Without it nothing is confirmed,
    // whatever fee or firm the text names.
    if (!voucher_form) {
        if (!fee_in_text && !fee_word && !agency) {
            if (name_keyword) return review("待核验收费：文件名像收费凭证，正文不是付款或开票凭证");
            return std::nullopt;
        }
        if (first_in(n, kDetailWords)) {
            return review(
                "待核验收费：像银行/支付交易明细，但缺少已付款交易记录的结构证据（交易时间、金额、对方、流水号未同时成立）");
        }
        return review("待核验收费：正文提到律师费，但不是付款或开票凭证");
    }
    for (std::string_view line : lines_of(n)) {
        const std::string c = compact(line);
        const std::size_t chars = core::count_scalars(c);
        // The limit of 16 characters keeps this to headings; a longer sentence that mentions a
        // payment request does not disqualify the voucher.
        if (chars >= 1 && chars <= 16 && (has(c, "缴费通知") || has(c, "付款申请"))) {
            return review("待核验收费：缴费通知或付款申请不是已收费凭证");
        }
    }
    // A legal fee named on an unpaid line stops the confirmation even if the payee matches. With
    // another fee present, the money received may belong to that one.
    if (unpaid_fee_line) {
        return review(other_fee ? "待核验收费：已收款项与律师费未对应" : "待核验收费：律师费未显示为本次已收或已付款项");
    }
    // An unpaid word elsewhere is tolerated only if some line shows the legal fee as paid.
    if (any_line(n, kUnpaid) && !paid_fee_word(n)) return review("待核验收费：律师费未显示为本次已收或已付款项");
    const bool purpose_conflict = std::any_of(purposes.begin(), purposes.end(), [](const std::string& p) {
        return first_in(p, kLegalFee) && first_in(p, kOtherFee);
    });
    // Covers both fees in one purpose field and fees spread over several fields or lines.
    if (purpose_conflict || (other_fee && fee_word)) return review("待核验收费：用途冲突，需人工核验");
    if (other_fee) return review("待核验收费：用途为" + *other_fee + "，不是律师收费");
    // The firm is on the paying side here, so the record shows money going out.
    if (payer_matched && !payee_matched) return review("待核验收费：交易记录里的本案律所是付款方，不是收款方");
    if (direction_missing) return review("待核验收费：交易记录只给出了付款方或对方户名，收款方向未确知");
    if (foreign_firm_payee) {
        if (!firms.empty()) {
            return review(paid_record ? "待核验收费：交易明细的收款方与本案已确认律所不一致" : "待核验收费：收款方不是本案已确认律所");
        }
        return review(paid_record ? "待核验收费：交易明细已显示已付款，但本案收款方关系尚未确认（还没有已确认律所可对照）"
                                  : "待核验收费：收款方未经本案确认");
    }
    const std::string use = paid_record ? "交易明细用途：" : "用途栏：";
    // A matching payee suffices without a fee word, because unpaid lines and other purposes were
    // dealt with above.
    if (payee_matched) {
        return confirm(fee_word ? use + *fee_word + "；收款方与本案律所一致" : std::string("收款方与本案律所一致"));
    }
    // No payee could be read. If the text does mention a payee's side, that gap has to be checked
    // by a person; otherwise the stated purpose alone carries the confirmation.
    if (fee_word && payees.empty()) {
        if (payee_side) {
            return review(firm_outside_payees ? "待核验收费：正文出现律所名，但不是收款方" : "待核验收费：收款方角色未能核对");
        }
        return confirm(use + *fee_word);
    }
    // There are payees here, but none matches a confirmed firm and none is named as a law firm, so
    // each way out asks for a check.
    if (fee_word) {
        if (firm_outside_payees) return review("待核验收费：正文出现律所名，但不是收款方");
        if (!paid_record) return review("待核验收费：收款方不是本案已确认律所");
        return review(!firms.empty() ? "待核验收费：交易明细的收款方不是本案已确认律所"
                                     : "待核验收费：交易明细已显示已付款，但本案收款方关系尚未确认（还没有已确认律所可对照）");
    }
    if (firm_outside_payees) return review("待核验收费：正文出现律所名，但不是收款方");
    // "代理费" alone may be for any kind of agency, so it does not show a legal service.
    const bool purpose_agency =
        std::any_of(purposes.begin(), purposes.end(), [](const std::string& p) { return has(p, "代理费"); });
    if (purpose_agency || agency) return review("待核验收费：代理费未表明法律服务");
    return review("待核验收费：有凭证形态，正文未表明法律服务");
}

}  // namespace qm::archive
