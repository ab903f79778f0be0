/*
 * Turns the bytes of an .xlsx or .xls workbook into grids of display texts, and answers the
 * command that asks for them. The command handler takes the bytes from the call,
 * preview_spreadsheet_bytes picks a reader by file extension, and spreadsheet_preview_json shapes
 * the result. Both readers go over a sheet twice: the first pass finds the used range in Bounds,
 * the second fills a Window no larger than the preview limits. A sheet that fails becomes a
 * warning while the rest go on; a workbook that can't be opened fails as a whole. For .xls, the
 * declared cell count is checked before the library opens the file.
 */
#include "documents/previews/spreadsheet_preview.h"

#include <freexl.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"

namespace qm::previews {

using core::Json;

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;

namespace {

using Cell = sheets::SpreadsheetCell;

// Wraps errors that leave through preview_spreadsheet_bytes. The readers below report plain
// strings, which get a prefix naming the format before they come here.
std::unexpected<core::TextError> fail(std::string text) { return std::unexpected(core::TextError{std::move(text)}); }

// ---------------------------------------------------------------- dates
// ---------------------------------------------------------------- a sheet

struct Bounds {
    // Tells an empty sheet from one whose only cell is at 0,0; until it is set, the four numbers
    // carry no meaning.
    bool any = false;
    std::uint64_t min_row = 0, max_row = 0, min_col = 0, max_col = 0;
    void add(std::uint64_t r, std::uint64_t c) {
        // The first cell sets both ends. Taking the minimum against the initial 0 would pin the
        // range to row 0 and column 0.
        if (!any) {
            min_row = max_row = r;
            min_col = max_col = c;
            any = true;
            return;
        }
        min_row = std::min(min_row, r);
        max_row = std::max(max_row, r);
        min_col = std::min(min_col, c);
        max_col = std::max(max_col, c);
    }
    // Both ends are inclusive, so cells in rows 4 and 9 give 9 - 4 + 1 = 6. The test on any keeps
    // an empty sheet at 0, where the sum alone would give 1.
    std::uint64_t height() const { return any ? max_row - min_row + 1 : 0; }
    std::uint64_t width() const { return any ? max_col - min_col + 1 : 0; }
};

// The grid window of a sheet, filled in a second pass once the used range
// is known.
struct Window {
    // The full used range, not cut to the limits, so that sheet_from_window can still tell whether
    // something was left out.
    Bounds bounds;
    std::vector<std::vector<std::string>> rows;

    explicit Window(const Bounds& b) : bounds(b) {
        // The grid is allocated at once, at the smaller of range and limit: a range of 2001 rows
        // by 3 columns gets 2000 rows of 3. Cells start as empty texts, which is what gaps in the
        // sheet show. An empty range gives no rows.
        rows.assign(std::min<std::uint64_t>(b.height(), kPreviewMaxRows),
                    std::vector<std::string>(std::min<std::uint64_t>(b.width(), kPreviewMaxCells)));
    }
    // Translates sheet coordinates into the grid, whose row 0 and column 0 are the first used
    // ones. Null means that the cell lies outside the window and is to be dropped.
    std::string* slot(std::uint64_t r, std::uint64_t c) {
        // The lower bounds are tested before the subtraction because the numbers are unsigned: row
        // 2 minus a first row of 4 would wrap to a huge offset.
        if (!bounds.any || r < bounds.min_row || c < bounds.min_col) return nullptr;
        const std::uint64_t dr = r - bounds.min_row, dc = c - bounds.min_col;
        if (dr >= rows.size() || dc >= kPreviewMaxCells || (!rows.empty() && dc >= rows[0].size())) return nullptr;
        return &rows[dr][dc];
    }
};

// Takes the window apart: its rows are moved out, so truncated has to be worked out from the
// bounds, not from the rows that were kept.
PreviewSheet sheet_from_window(std::string name, Window&& window) {
    PreviewSheet sheet;
    sheet.name = std::move(name);
    // Only going past a limit counts. A range of exactly 2000 by 100 is whole; 2001 rows or 101
    // columns set the flag.
    sheet.truncated = window.bounds.any &&
                      (window.bounds.height() > kPreviewMaxRows || window.bounds.width() > kPreviewMaxCells);
    sheet.rows = std::move(window.rows);
    return sheet;
}

// An error is returned only when the workbook itself can't be opened. Failures of single sheets
// end up in warnings, so the result can hold fewer sheets than the workbook, or none.
std::expected<SpreadsheetPreview, std::string> read_xlsx(std::string_view bytes,
                                                         const SpreadsheetUnpackLimits& limits) {
    sheets::XlsxWorkbook workbook = QM_TRY(sheets::XlsxWorkbook::open(bytes, limits));
    SpreadsheetPreview preview;
    for (std::size_t i = 0; i < workbook.sheet_names().size(); ++i) {
        const std::string& name = workbook.sheet_names()[i];
        const auto warn = [&](const std::string& reason) {
            preview.warnings.push_back("工作表「" + name + "」读取失败：" + reason);
        };
        Bounds bounds;
        // First pass: only positions matter, and each cell the reader hands over widens the range.
        // The callback keeps returning true, because the last cell may be the one that sets the
        // width.
        if (auto r = workbook.read_sheet(i, [&](std::uint64_t row, std::uint64_t col, const Cell&) {
                bounds.add(row, col);
                return true;
            });
            !r) {
            warn(r.error());
            continue;
        }
        Window window(bounds);
        if (bounds.any) {
            // Cells come in row order in a well-formed sheet: once past the
            // window, nothing further can land in it.
            bool ascending = true;
            // Starting at 0 means that the first row is never taken for a step backwards.
            std::uint64_t last_row = 0;
            auto r = workbook.read_sheet(i, [&](std::uint64_t row, std::uint64_t col, const Cell& cell) {
                // A row number that falls, such as row 1 after row 3, turns the early stop off for
                // the rest of the sheet, since later cells may still belong in the window.
                if (row < last_row) ascending = false;
                last_row = row;
                // Returning false ends the pass early. With a first row of 4 and 2000 rows in the
                // window, the stop comes at row 2004.
                if (ascending && row >= window.bounds.min_row + window.rows.size()) return false;
                if (std::string* slot = window.slot(row, col)) *slot = sheets::spreadsheet_display_cell_text(cell);
                return true;
            });
            // A failure in the second pass drops the half-filled window, so a sheet appears either
            // in sheets or in warnings, not in both.
            if (!r) {
                warn(r.error());
                continue;
            }
        }
        preview.sheets.push_back(sheet_from_window(name, std::move(window)));
    }
    return preview;
}

// ---------------------------------------------------------------- .xls

std::string freexl_reason(int code) {
    switch (code) {
        case FREEXL_INSUFFICIENT_MEMORY: return "内存不足";
        case FREEXL_INVALID_CFBF_HEADER: return "不是有效的 Excel 97-2003 文件（CFBF 文件头无效）";
        case FREEXL_CFBF_READ_ERROR: case FREEXL_CFBF_SEEK_ERROR: return "文件已损坏（读取失败）";
        case FREEXL_CFBF_INVALID_SIGNATURE: case FREEXL_CFBF_INVALID_SECTOR_SIZE:
        case FREEXL_CFBF_EMPTY_FAT_CHAIN: case FREEXL_CFBF_ILLEGAL_FAT_ENTRY: return "文件已损坏（CFBF 结构无效）";
        case FREEXL_BIFF_INVALID_BOF: return "工作簿记录无效（BOF）";
        case FREEXL_BIFF_INVALID_SST: return "共享字符串表无效";
        case FREEXL_BIFF_ILLEGAL_SST_INDEX: return "共享字符串序号无效";
        case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "文件里没有工作簿";
        case FREEXL_BIFF_ILLEGAL_SHEET_INDEX: return "工作表序号无效";
        case FREEXL_INVALID_CHARACTER: return "字符编码无效";
        case FREEXL_UNSUPPORTED_CHARSET: return "不支持的字符集";
        case FREEXL_FILE_NOT_FOUND: return "无法读取文件";
        default: return fmt::format("读取失败（代码 {}）", code);
    }
}

// Reads one cell of the worksheet that is currently selected in the handle and converts it to the
// cell type of the .xlsx path, so both formats share one display function. The error is the
// library's code, left for freexl_reason to translate.
std::expected<Cell, int> xls_cell(const void* handle, unsigned row, unsigned short col) {
    FreeXL_CellValue v;
    const int rc = freexl_get_cell_value(handle, row, col, &v);
    if (rc != FREEXL_OK) return std::unexpected(rc);
    Cell cell;
    switch (v.type) {
        case FREEXL_CELL_INT:
            cell.kind = Cell::Kind::Int;
            cell.int_value = v.value.int_value;
            break;
        case FREEXL_CELL_DOUBLE:
            cell.kind = Cell::Kind::Float;
            cell.float_value = v.value.double_value;
            break;
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
            cell.kind = Cell::Kind::Text;
            // The text pointer is checked because building a string from null is undefined; a null
            // text becomes an empty one.
            cell.text = v.value.text_value ? v.value.text_value : "";
            break;
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME: {
            // The reader writes "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS".
            std::string t = v.value.text_value ? v.value.text_value : "";
            // A bare time is given a day so that the cut below works on one layout: "12:30:00"
            // becomes "1899-12-31 12:30:00" and is shown as "1899-12-31 12:30".
            if (v.type == FREEXL_CELL_TIME) t = "1899-12-31 " + t;
            // Characters from index 10 on are the time part. Midnight is dropped, so "2025-01-01
            // 00:00:00" shows as "2025-01-01", while "2025-01-01 18:00:00" keeps 16 characters and
            // loses only its seconds. A plain date has 10 characters and takes the other branch.
            if (t.size() >= 16 && t.substr(10) != " 00:00:00") {
                t = t.substr(0, 16);
            } else {
                t = t.substr(0, std::min<std::size_t>(t.size(), 10));
            }
            cell.kind = Cell::Kind::Text;
            cell.text = std::move(t);
            break;
        }
        // Other types leave the cell as constructed, which read_xls takes as empty and doesn't
        // count in the used range.
        default:
            break;
    }
    return cell;
}

// ---------------------------------------------------------------- .xls size check

std::uint32_t le32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
unsigned le16(std::string_view b, std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(b[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(b[at + 1])) << 8;
}

// The compound file's streams, read just far enough to find the workbook.
class CompoundFile {
public:
    // Marks the end of a sector chain. As the starting sector it means an empty chain.
    static constexpr std::uint32_t kEnd = 0xFFFFFFFE;

    static std::expected<CompoundFile, std::string> open(std::string_view bytes) {
        // Keeps a view of the bytes, not a copy, so they must outlive the object.
        CompoundFile cf(bytes);
        // The length test makes the header reads below valid: the last of the 109 sector entries
        // starts at 0x4C + 4 * 108 and ends exactly at byte 512.
        if (bytes.size() < 512 || bytes.substr(0, 8) != std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) {
            return std::unexpected(std::string("不是有效的 Excel 97-2003 文件（CFBF 文件头无效）"));
        }
        // These are exponents of two: 9 gives sectors of 512 bytes, 12 gives 4096, and 6 gives
        // mini sectors of 64. Checking them before the shift also keeps sector_ from becoming zero
        // or absurdly large.
        const unsigned shift = le16(bytes, 0x1E), mini_shift = le16(bytes, 0x20);
        if ((shift != 9 && shift != 12) || mini_shift != 6) return std::unexpected(std::string("文件已损坏（CFBF 结构无效）"));
        cf.sector_ = std::size_t{1} << shift;
        cf.cutoff_ = le32(bytes, 0x38);
        // The sector list of the FAT: 109 entries in the header, then a chain.
        std::vector<std::uint32_t> fat_sectors;
        const std::uint32_t fat_count = le32(bytes, 0x2C);
        for (std::size_t i = 0; i < 109 && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(le32(bytes, 0x4C + 4 * i));
        std::uint32_t difat = le32(bytes, 0x44);
        for (std::size_t guard = 0; difat != kEnd && difat != 0xFFFFFFFF && fat_sectors.size() < fat_count; ++guard) {
            // A chain that loops back on itself would not end otherwise; it can't rightly have
            // more links than the file has sectors.
            if (guard > cf.sector_count()) return std::unexpected(std::string("文件已损坏（CFBF 结构无效）"));
            const auto sector = cf.sector(difat);
            if (!sector) return std::unexpected(sector.error());
            // The last number of such a sector is the link to the next one, so a 512-byte sector
            // lists 127 entries and its link sits at byte 508.
            const std::size_t per = cf.sector_ / 4 - 1;
            for (std::size_t i = 0; i < per && fat_sectors.size() < fat_count; ++i) fat_sectors.push_back(le32(*sector, 4 * i));
            difat = le32(*sector, 4 * per);
        }
        // The table must be complete before the first call of chain, which follows its links.
        for (std::uint32_t s : fat_sectors) {
            const auto sector = cf.sector(s);
            if (!sector) return std::unexpected(sector.error());
            for (std::size_t i = 0; i < cf.sector_ / 4; ++i) cf.fat_.push_back(le32(*sector, 4 * i));
        }
        auto dir = cf.chain(le32(bytes, 0x30), cf.fat_, /*mini=*/false);
        if (!dir) return std::unexpected(dir.error());
        cf.dir_ = std::move(*dir);
        // The root entry is read at a fixed place further down, so at least one entry of 128 bytes
        // must be there.
        if (cf.dir_.size() < 128) return std::unexpected(std::string("文件已损坏（CFBF 结构无效）"));
        // A failure here or with the mini stream doesn't refuse the file: a workbook kept in
        // ordinary sectors needs neither. With the tables left empty, a lookup in the mini stream
        // fails later, in chain.
        auto minifat = cf.chain(le32(bytes, 0x3C), cf.fat_, false);
        if (minifat) {
            for (std::size_t i = 0; i + 4 <= minifat->size(); i += 4) cf.minifat_.push_back(le32(*minifat, i));
        }
        // The root entry holds the mini stream.
        auto ministream = cf.chain(le32(cf.dir_, 116), cf.fat_, false);
        if (ministream) cf.ministream_ = std::move(*ministream);
        return cf;
    }

    // The stream of that name (compared without regard to ASCII case).
    std::expected<std::optional<std::string>, std::string> stream(std::string_view want) const {
        for (std::size_t at = 0; at + 128 <= dir_.size(); at += 128) {
            if (dir_[at + 66] != 2) continue;  // not a stream
            // The stored length is in bytes and includes the closing zero, so "Workbook" has 18.
            // It is capped at 64, the size of the name field.
            const unsigned len = std::min<unsigned>(le16(dir_, at + 64), 64);
            std::string name;
            for (unsigned i = 0; i + 1 < len; i += 2) {
                const unsigned c = le16(dir_, at + i);
                if (c == 0) break;
                // Characters outside ASCII become '?', which can't match the plain names asked for
                // here.
                name.push_back(c < 128 ? static_cast<char>(std::tolower(static_cast<int>(c))) : '?');
            }
            if (name != want) continue;
            const std::uint64_t size = le32(dir_, at + 120);
            // Streams smaller than the cutoff live in the mini stream, whose sectors are linked by
            // a table of their own. Using the wrong table would collect unrelated sectors.
            const bool mini = size < cutoff_;
            auto data = chain(le32(dir_, at + 116), mini ? minifat_ : fat_, mini);
            if (!data) return std::unexpected(data.error());
            if (data->size() < size) return std::unexpected(std::string("文件已损坏（读取失败）"));
            // A chain yields whole sectors; the tail beyond the declared size is padding and is
            // cut off.
            data->resize(static_cast<std::size_t>(size));
            return std::optional<std::string>(std::move(*data));
        }
        return std::optional<std::string>();
    }

private:
    explicit CompoundFile(std::string_view bytes) : bytes_(bytes) {}
    std::size_t sector_count() const { return bytes_.size() / sector_; }
    std::expected<std::string_view, std::string> sector(std::uint32_t n) const {
        // Sector 0 follows the header, which takes the place of one sector: with 512-byte sectors,
        // sector 2 starts at byte 1536. The sum is done in 64 bits so a large n from the file
        // can't wrap.
        const std::uint64_t at = (static_cast<std::uint64_t>(n) + 1) * sector_;
        if (at + sector_ > bytes_.size()) return std::unexpected(std::string("文件已损坏（读取失败）"));
        return bytes_.substr(static_cast<std::size_t>(at), sector_);
    }
    // Joins the sectors of a chain, following table from start to the end mark. Mini chains read
    // from ministream_, so open has to fill that before the first mini lookup.
    std::expected<std::string, std::string> chain(std::uint32_t start, const std::vector<std::uint32_t>& table,
                                                  bool mini) const {
        std::string out;
        const std::size_t unit = mini ? 64 : sector_;
        for (std::uint32_t s = start, steps = 0; s != kEnd; ++steps) {
            // Both tests guard against damaged links: a number outside the table can't be
            // followed, and more steps than the table has entries means a loop.
            if (s >= table.size() || steps > table.size()) return std::unexpected(std::string("文件已损坏（CFBF 结构无效）"));
            if (mini) {
                const std::uint64_t at = static_cast<std::uint64_t>(s) * unit;
                if (at + unit > ministream_.size()) return std::unexpected(std::string("文件已损坏（读取失败）"));
                out.append(ministream_, static_cast<std::size_t>(at), unit);
            } else {
                const auto sec = sector(s);
                if (!sec) return std::unexpected(sec.error());
                out.append(*sec);
            }
            s = table[s];
        }
        return out;
    }

    std::string_view bytes_;
    std::size_t sector_ = 512;
    std::uint32_t cutoff_ = 4096;
    std::vector<std::uint32_t> fat_, minifat_;
    std::string dir_, ministream_;
};

// The cells the workbook's sheets declare (their DIMENSIONS records).
std::expected<std::uint64_t, std::string> xls_declared_cells(std::string_view bytes) {
    auto cf = CompoundFile::open(bytes);
    if (!cf) return std::unexpected(cf.error());
    auto stream = cf->stream("workbook");
    if (!stream) return std::unexpected(stream.error());
    // The older name is tried only when the first is absent; a "workbook" stream that is damaged
    // is reported as such.
    if (!*stream) {
        stream = cf->stream("book");
        if (!stream) return std::unexpected(stream.error());
    }
    if (!*stream) return std::unexpected(std::string("文件里没有工作簿"));
    const std::string& s = **stream;
    std::uint64_t cells = 0;
    for (std::size_t at = 0; at + 4 <= s.size();) {
        const unsigned type = le16(s, at), len = le16(s, at + 2);
        if (at + 4 + len > s.size()) break;
        // Two layouts are told apart by length: the longer one has 32-bit row numbers, the shorter
        // one 16-bit. The product is widened first because 65536 rows by 65535 columns nearly fill
        // 32 bits.
        if (type == 0x0200 && len >= 14) {
            cells += static_cast<std::uint64_t>(le32(s, at + 8)) * le16(s, at + 14);
        } else if (type == 0x0200 && len >= 10) {
            cells += static_cast<std::uint64_t>(le16(s, at + 6)) * le16(s, at + 10);
        }
        // Each step moves at least the 4 bytes of a record header, so the walk ends even on zero
        // padding.
        at += 4 + len;
    }
    return cells;
}

// Owns one file on disk and removes it when it goes out of scope, on error paths too. Copying is
// off because two owners would unlink the same name.
class TempFile {
public:
    TempFile() = default;
    ~TempFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Meant to be called once per object, since path_ remembers a single name.
    std::expected<void, std::string> write(std::string_view bytes) {
        std::error_code ec;
        std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
        if (ec) dir = "/tmp";
        std::string templ = (dir / "quillmark-preview-XXXXXX.xls").string();
        // The 4 is the length of ".xls", which stays behind the six replaced characters. The call
        // writes the chosen name back into templ.
        const int fd = ::mkstemps(templ.data(), 4);  // owner-only, a fresh name
        if (fd < 0) return std::unexpected(core::IoError::last_os_error().text());
        // Set before the write, so a file that was only partly written is removed as well.
        path_ = templ;
        auto w = core::write_all_fd(fd, bytes);
        ::close(fd);
        if (!w) return std::unexpected(w.error().text());
        return {};
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Works in a fixed order: the declared size is checked, the bytes go to a file, the library opens
// it, and then each sheet is selected and read.
std::expected<SpreadsheetPreview, std::string> read_xls(std::string_view bytes, const SpreadsheetUnpackLimits& limits) {
    const std::uint64_t declared = QM_TRY(xls_declared_cells(bytes));
    if (declared > limits.max_xls_declared_cells) {
        return std::unexpected(fmt::format("工作表声明的单元格过多（{} 个，上限 {} 个）", declared,
                                           limits.max_xls_declared_cells));
    }
    // The reader opens files by name only: the bytes go to a private
    // temporary file that is removed again right after.
    TempFile file;
    QM_TRY(file.write(bytes));
    const void* handle = nullptr;
    const int rc = freexl_open(file.path().c_str(), &handle);
    // Closes the handle on every return. It is declared after file and thus destroyed first, so
    // the workbook is closed before its file is unlinked.
    struct Closer {
        const void* h;
        ~Closer() {
            if (h) freexl_close(h);
        }
    } closer{handle};
    if (rc != FREEXL_OK) return std::unexpected(freexl_reason(rc));

    unsigned int count = 0;
    if (int r = freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count); r != FREEXL_OK) {
        return std::unexpected(freexl_reason(r));
    }
    SpreadsheetPreview preview;
    for (unsigned short index = 0; index < count; ++index) {
        const char* raw_name = nullptr;
        // Stays empty if the name can't be read; the sheet is still tried, and a warning would
        // quote the empty name.
        std::string name;
        if (freexl_get_worksheet_name(handle, index, &raw_name) == FREEXL_OK && raw_name) {
            name = core::to_valid_utf8_lossy(raw_name);
        }
        const auto warn = [&](int code) {
            preview.warnings.push_back("工作表「" + name + "」读取失败：" + freexl_reason(code));
        };
        // Selecting comes first, because the size and cell calls that follow work on the active
        // worksheet.
        if (int r = freexl_select_active_worksheet(handle, index); r != FREEXL_OK) {
            warn(r);
            continue;
        }
        unsigned int rows = 0;
        unsigned short cols = 0;
        if (int r = freexl_worksheet_dimensions(handle, &rows, &cols); r != FREEXL_OK) {
            warn(r);
            continue;
        }
        Bounds bounds;
        int failed = FREEXL_OK;
        // First pass over the declared grid. One unreadable cell ends both loops, and the sheet is
        // given up with a warning.
        for (unsigned r = 0; r < rows && failed == FREEXL_OK; ++r) {
            for (unsigned short c = 0; c < cols; ++c) {
                auto cell = xls_cell(handle, r, c);
                if (!cell) {
                    failed = cell.error();
                    break;
                }
                // The declared size may include blank margins; skipping empty cells trims them, so
                // the preview begins at the first cell with content.
                if (cell->kind != Cell::Kind::Empty) bounds.add(r, c);
            }
        }
        if (failed != FREEXL_OK) {
            warn(failed);
            continue;
        }
        // Sized to the window, so the loops can index it directly: grid row 0 is sheet row
        // bounds.min_row. An empty sheet gives no rows and is still listed.
        Window window(bounds);
        for (std::size_t dr = 0; dr < window.rows.size(); ++dr) {
            for (std::size_t dc = 0; dc < window.rows[dr].size(); ++dc) {
                auto cell = xls_cell(handle, static_cast<unsigned>(bounds.min_row + dr),
                                     static_cast<unsigned short>(bounds.min_col + dc));
                if (cell) window.rows[dr][dc] = sheets::spreadsheet_display_cell_text(*cell);
            }
        }
        preview.sheets.push_back(sheet_from_window(std::move(name), std::move(window)));
    }
    return preview;
}

// The text after the last dot of the last component, lower-cased; none when
// the only dot is the first character.
std::optional<std::string> extension_of(std::string_view filename) {
    const auto slash = filename.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    const auto dot = last.rfind('.');
    // A name such as ".xlsx" has no extension by this rule, and in "dir.xlsx/list" the dot belongs
    // to the directory. A name ending in a dot gives an empty extension, which matches no format.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string ext(last.substr(dot + 1));
    if (!core::is_valid_utf8(ext)) return std::nullopt;
    for (char& c : ext) {
        // Only ASCII letters are lowered, whatever the locale, so ".XLS" and ".xls" go to the same
        // reader.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

}  // namespace

std::expected<SpreadsheetPreview, core::TextError> preview_spreadsheet_bytes(std::string_view bytes,
                                                                             std::string_view filename,
                                                                             const SpreadsheetUnpackLimits& limits) {
    const std::string name(filename);
    // Size is judged before format, so an oversized file gets this message even if its type isn't
    // supported. Exactly 20,971,520 bytes still pass.
    if (bytes.size() > kSpreadsheetPreviewMaxBytes) return fail("「" + name + "」超过 20MB 预览上限");
    const std::optional<std::string> ext = extension_of(filename);
    // A missing extension compares unequal to each name and falls through to the refusal at the
    // end, as .csv and .xlsm do.
    if (ext == "xls") {
        auto preview = read_xls(bytes, limits);
        if (!preview) return fail("打开 .xls 失败: " + preview.error());
        return std::move(*preview);
    }
    if (ext == "xlsx") {
        auto preview = read_xlsx(bytes, limits);
        if (!preview) return fail("打开 .xlsx 失败: " + preview.error());
        return std::move(*preview);
    }
    return fail("不支持预览的表格格式：" + name);
}

Json spreadsheet_preview_json(const SpreadsheetPreview& preview) {
    Json sheets = Json::array();
    for (const PreviewSheet& sheet : preview.sheets) {
        Json rows = Json::array();
        for (const auto& row : sheet.rows) rows.push_back(Json(row));
        Json s = Json::object();
        s["name"] = sheet.name;
        s["rows"] = std::move(rows);
        s["truncated"] = sheet.truncated;
        sheets.push_back(std::move(s));
    }
    Json out = Json::object();
    out["sheets"] = std::move(sheets);
    out["warnings"] = Json(preview.warnings);
    return out;
}

void register_spreadsheet_preview_commands(CommandTable& table) {
    table.add_sync("spreadsheet_preview_from_bytes_v5", [](CommandCall& call) -> CommandAnswer {
        // Read first because the refusals below quote it.
        const std::string filename = QM_TRY(call.arg<std::string>("filename"));
        // Refuse an oversized payload by its length, before a byte of it is
        // converted or unpacked.
        if (const Json* payload = call.payload().is_bytes() ? nullptr : &std::get<Json>(call.payload().value);
            payload != nullptr && payload->is_object()) {
            const auto it = payload->find("bytes");
            if (it != payload->end()) {
                // Binary and array payloads are measured by their element count. Other types count
                // as 0 here and are left to the typed argument read further down.
                const std::size_t size = it->is_binary() ? it->get_binary().size() : it->is_array() ? it->size() : 0;
                if (size > kSpreadsheetPreviewMaxBytes) {
                    return CommandAnswer::failure("「" + filename + "」超过 20MB 预览上限");
                }
            }
        }
        // The file comes as the raw body (octet-stream, the other arguments
        // beside it) or as an array of byte values.
        std::vector<std::uint8_t> from_json;
        std::string_view bytes;
        if (const std::string* body = call.body_bytes()) {
            if (body->size() > kSpreadsheetPreviewMaxBytes) {
                return CommandAnswer::failure("「" + filename + "」超过 20MB 预览上限");
            }
            bytes = *body;
        } else {
            from_json = QM_TRY(call.arg<std::vector<std::uint8_t>>("bytes"));
            bytes = std::string_view(reinterpret_cast<const char*>(from_json.data()), from_json.size());
        }
        auto preview = preview_spreadsheet_bytes(bytes, filename);
        if (!preview) return CommandAnswer::failure(std::move(preview.error().message));
        return spreadsheet_preview_json(*preview);
    });
}

}  // namespace qm::previews
