/*
 * Keeps five design documents as JSON text inside the program and hands one out when asked for it
 * by id. Nothing is parsed here, so a slip in the JSON compiles cleanly and shows up only when the
 * text is read. On the first call the lookup function turns all five literals into strings with CR
 * LF line ends. That call and later ones return views into those same strings. Inside a document,
 * the styles and blocks name their fonts and colours by key, and those keys are looked up in the
 * same document's "fonts" and "colors", so a key has to be renamed in both places.
 */
#include "documents/export_design/design_family.h"

#include <string>

#include "foundation/core/utf8.h"

namespace qm::export_design {

namespace {

// The built-in families as they ship: one JSON document each, read by the
// same reader as any other family document. They are written here with
// line feeds and handed out with the CR LF line ends they are kept with.
constexpr std::string_view kT1 = R"json({
  "id": "T1",
  "folder": "T1-法院",
  "name": "法院",
  "doc_title": "民事起诉状",
  "occasion": "起诉状、答辩状、代理词、申请书",
  "audience": "法官：规范、好找、能打印装订",
  "temper": "黑白、仿宋、端正",
  "page": {
    "width_mm": 210,
    "height_mm": 297,
    "margin_top_mm": 37,
    "margin_bottom_mm": 35,
    "margin_left_mm": 28,
    "margin_right_mm": 26,
    "header_mm": 12,
    "footer_mm": 16
  },
  "cover": {
    "has_cover": false
  },
  "colors": {
    "primary": "#000000",
    "accent": "#000000",
    "text": "#000000",
    "muted": "#000000",
    "rule": "#000000",
    "table_head_text": "#000000",
    "table_border": "#000000",
    "table_row_line": "#000000",
    "paper": "#FFFFFF",
    "fill": "#FFFFFF",
    "table_head_bg": "#FFFFFF",
    "sample": "#9CA3AF"
  },
  "fonts": {
    "h1": {
      "eastAsia": "SimHei",
      "ascii": "Times New Roman",
      "stack": "\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "h2": {
      "eastAsia": "KaiTi",
      "ascii": "Times New Roman",
      "stack": "\"KaiTi\",\"Kaiti SC\",\"STKaiti\",serif"
    },
    "body": {
      "eastAsia": "FangSong",
      "ascii": "Times New Roman",
      "stack": "\"FangSong\",\"STFangsong\",\"仿宋\",serif"
    },
    "table_head": {
      "eastAsia": "SimHei",
      "ascii": "Times New Roman",
      "stack": "\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "table_cell": {
      "eastAsia": "FangSong",
      "ascii": "Times New Roman",
      "stack": "\"FangSong\",\"STFangsong\",\"仿宋\",serif"
    },
    "footer": {
      "eastAsia": "SimSun",
      "ascii": "Times New Roman",
      "stack": "\"SimSun\",\"Songti SC\",\"STSong\",serif"
    }
  },
  "styles": {
    "正文": {
      "font": "body",
      "size_pt": 14,
      "bold": false,
      "color": "text",
      "align": "both",
      "first_line_chars": 2,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 28
      }
    },
    "文书标题": {
      "font": "h1",
      "size_pt": 22,
      "bold": true,
      "color": "text",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 12,
      "line": {
        "rule": "multiple",
        "multiple": 1.55
      }
    },
    "样张说明": {
      "font": "footer",
      "size_pt": 10.5,
      "bold": false,
      "color": "text",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 12,
      "line": {
        "rule": "exact",
        "pt": 13.5
      }
    },
    "标题 1": {
      "font": "h1",
      "size_pt": 14,
      "bold": true,
      "color": "text",
      "align": "both",
      "first_line_chars": 2,
      "space_before_pt": 12,
      "space_after_pt": 6,
      "line": {
        "rule": "exact",
        "pt": 28
      },
      "outline_level": 0
    },
    "标题 2": {
      "font": "h2",
      "size_pt": 14,
      "bold": true,
      "color": "text",
      "align": "both",
      "first_line_chars": 2,
      "space_before_pt": 6,
      "space_after_pt": 6,
      "line": {
        "rule": "exact",
        "pt": 28
      },
      "outline_level": 1
    },
    "当事人": {
      "font": "body",
      "size_pt": 14,
      "bold": false,
      "color": "text",
      "align": "both",
      "first_line_chars": 2,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 28
      }
    },
    "法条引用": {
      "font": "body",
      "size_pt": 14,
      "bold": false,
      "color": "text",
      "align": "both",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 28
      },
      "left_chars": 2,
      "right_chars": 2
    },
    "此致": {
      "font": "body",
      "size_pt": 14,
      "bold": false,
      "color": "text",
      "align": "both",
      "first_line_chars": 2,
      "space_before_pt": 12,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 28
      }
    },
    "受文机关": {
      "font": "body",
      "size_pt": 14,
      "bold": false,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 28
      }
    },
    "落款": {
      "font": "body",
      "size_pt": 14,
      "bold": false,
      "color": "text",
      "align": "right",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 28
      }
    },
    "表头": {
      "font": "table_head",
      "size_pt": 14,
      "bold": false,
      "color": "text",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 20
      }
    },
    "单元格": {
      "font": "table_cell",
      "size_pt": 14,
      "bold": false,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 20
      }
    },
    "页眉": {
      "font": "body",
      "size_pt": 10.5,
      "bold": false,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 2,
      "line": {
        "rule": "exact",
        "pt": 14
      },
      "border_bottom": {
        "pt": 0.5,
        "color": "rule",
        "space_pt": 4
      }
    }
  },
  "blocks": {
    "table": {
      "kind": "box",
      "border_pt": 0.5,
      "border_color": "table_border",
      "cell_pad_top_pt": 3,
      "cell_pad_bottom_pt": 3,
      "cell_pad_left_pt": 4,
      "cell_pad_right_pt": 4,
      "line": {
        "rule": "exact",
        "pt": 20
      }
    }
  },
  "tables": {
    "evidence": {
      "columns": [
        {
          "name": "编号",
          "align": "center",
          "width": 0.1
        },
        {
          "name": "证据名称",
          "align": "left",
          "width": 0.3
        },
        {
          "name": "证明内容",
          "align": "left",
          "width": 0.42
        },
        {
          "name": "来源",
          "align": "center",
          "width": 0.18
        }
      ]
    }
  },
  "header": {
    "enabled": true,
    "left_source": "case_no",
    "left": "（2026）××0000民初0000号-提交人：原告",
    "font": "body",
    "size_pt": 10.5,
    "color": "text"
  },
  "footer": {
    "enabled": true,
    "kind": "page_of_total_cn",
    "font": "footer",
    "size_pt": 10.5,
    "color": "text"
  },
  "sample_note": {
    "text": "示例文本 · 内容虚构",
    "size_pt": 8,
    "color": "sample"
  },
  "heading_by_numbering": true
})json";

// Unlike T1, this document has a cover, so the header and footer both carry "cover_hidden" and a
// group of styles is named 封面. White table_head_text sits on the dark table_head_bg that the table
// block uses as header_fill; lightening one without the other makes the header row unreadable. The
// page leaves 210 - 30 - 28 = 152 mm for text. The "paths" widths add up to 0.2 + 0.45 + 0.35 = 1,
// which is 30.4, 68.4 and 53.2 mm of it. Widening one column means narrowing another to keep the
// sum at 1.
constexpr std::string_view kT2 = R"json({
  "id": "T2",
  "folder": "T2-意见书",
  "name": "意见书",
  "doc_title": "法律意见书",
  "occasion": "法律意见书、律师函、正式出具的结论性文件",
  "audience": "客户管理层 / 法务：权威可信、结论先看到、可签章",
  "temper": "墨蓝 + 一点金，衬线书卷",
  "page": {
    "width_mm": 210,
    "height_mm": 297,
    "margin_top_mm": 30,
    "margin_bottom_mm": 28,
    "margin_left_mm": 30,
    "margin_right_mm": 28,
    "header_mm": 12,
    "footer_mm": 14
  },
  "cover": {
    "has_cover": true,
    "layout": "mainstream_center",
    "author_note": "所名居上，题名居中偏上，日期压底；留白即庄重。",
    "title_from_page_frac": 0.32,
    "title_to_page_frac": 0.6,
    "date_from_bottom_mm": 20,
    "head_logo_placeholder": "（律所标志位置）",
    "head_address": [
      "地址：××市××区××路 00 号 ××大厦 00 层",
      "电话：000-00000000"
    ],
    "doc_no": "（2026）××意字第 09 号",
    "date_cn": "二〇二六年十月",
    "to_line": "致：××贸易有限公司"
  },
  "colors": {
    "primary": "#1F3A5F",
    "accent": "#9C7A3C",
    "text": "#1F2328",
    "muted": "#6B7280",
    "rule": "#C9CED6",
    "paper": "#FFFFFF",
    "fill": "#F5F6F8",
    "table_head_bg": "#1F3A5F",
    "table_head_text": "#FFFFFF",
    "table_border": "#9AA3AE",
    "table_row_line": "#D5DAE1",
    "sample": "#9CA3AF",
    "cover_ink": "#1F3A5F",
    "quote_text": "#374151",
    "quote_bg": "#F4F6F9"
  },
  "fonts": {
    "cover_firm": {
      "eastAsia": "SimHei",
      "ascii": "Georgia",
      "stack": "\"Georgia\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "cover_title": {
      "eastAsia": "SimSun",
      "ascii": "Georgia",
      "stack": "\"Georgia\",\"SimSun\",\"Songti SC\",\"STSong\",serif"
    },
    "h1": {
      "eastAsia": "SimHei",
      "ascii": "Georgia",
      "stack": "\"Georgia\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "h2": {
      "eastAsia": "SimHei",
      "ascii": "Georgia",
      "stack": "\"Georgia\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "h3": {
      "eastAsia": "SimSun",
      "ascii": "Georgia",
      "stack": "\"Georgia\",\"SimSun\",\"Songti SC\",\"STSong\",serif"
    },
    "body": {
      "eastAsia": "SimSun",
      "ascii": "Georgia",
      "stack": "\"Georgia\",\"SimSun\",\"Songti SC\",\"STSong\",serif"
    },
    "label": {
      "eastAsia": "SimHei",
      "ascii": "Georgia",
      "stack": "\"Georgia\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "quote": {
      "eastAsia": "KaiTi",
      "ascii": "Georgia",
      "stack": "\"Georgia\",\"KaiTi\",\"Kaiti SC\",\"STKaiti\",serif"
    },
    "table_head": {
      "eastAsia": "SimHei",
      "ascii": "Georgia",
      "stack": "\"Georgia\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "table_cell": {
      "eastAsia": "SimSun",
      "ascii": "Georgia",
      "stack": "\"Georgia\",\"SimSun\",\"Songti SC\",\"STSong\",serif"
    },
    "header": {
      "eastAsia": "SimSun",
      "ascii": "Georgia",
      "stack": "\"Georgia\",\"SimSun\",\"Songti SC\",\"STSong\",serif"
    },
    "sign": {
      "eastAsia": "SimSun",
      "ascii": "Georgia",
      "stack": "\"Georgia\",\"SimSun\",\"Songti SC\",\"STSong\",serif"
    }
  },
  "styles": {
    "正文": {
      "font": "body",
      "size_pt": 12,
      "bold": false,
      "color": "text",
      "align": "both",
      "first_line_chars": 2,
      "space_before_pt": 0,
      "space_after_pt": 6,
      "line": {
        "rule": "exact",
        "pt": 25
      }
    },
    "封面抬头所名": {
      "font": "cover_firm",
      "size_pt": 18,
      "bold": true,
      "color": "cover_ink",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 26
      },
      "html_weight": 600,
      "char_spacing_pt": 2
    },
    "封面抬头标志": {
      "font": "cover_firm",
      "size_pt": 10.5,
      "bold": false,
      "color": "muted",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 16
      }
    },
    "封面抬头地址": {
      "font": "header",
      "size_pt": 9,
      "bold": false,
      "color": "muted",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 14
      }
    },
    "封面题行16": {
      "font": "cover_title",
      "size_pt": 16,
      "bold": false,
      "color": "cover_ink",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 24
      }
    },
    "封面题行18": {
      "font": "cover_title",
      "size_pt": 18,
      "bold": true,
      "color": "cover_ink",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 28
      }
    },
    "封面文书名": {
      "font": "cover_title",
      "size_pt": 26,
      "bold": true,
      "color": "cover_ink",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 12,
      "space_after_pt": 12,
      "line": {
        "rule": "exact",
        "pt": 38
      },
      "char_spacing_pt": 4
    },
    "封面文号": {
      "font": "body",
      "size_pt": 12,
      "bold": false,
      "color": "muted",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 20
      }
    },
    "封面日期": {
      "font": "body",
      "size_pt": 12,
      "bold": false,
      "color": "text",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 20
      }
    },
    "封面样张": {
      "font": "header",
      "size_pt": 9,
      "bold": false,
      "color": "sample",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 14
      }
    },
    "致送": {
      "font": "label",
      "size_pt": 12,
      "bold": true,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 6,
      "line": {
        "rule": "exact",
        "pt": 25
      },
      "html_weight": 600
    },
    "目录标题": {
      "font": "h1",
      "size_pt": 16,
      "bold": true,
      "color": "primary",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 12,
      "line": {
        "rule": "exact",
        "pt": 27
      }
    },
    "标题 1": {
      "font": "h1",
      "size_pt": 16,
      "bold": true,
      "color": "primary",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 18,
      "space_after_pt": 6,
      "line": {
        "rule": "exact",
        "pt": 27
      },
      "outline_level": 0,
      "border_bottom": {
        "pt": 0.5,
        "color": "rule",
        "space_pt": 2
      }
    },
    "标题 2": {
      "font": "h2",
      "size_pt": 13,
      "bold": true,
      "color": "primary",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 12,
      "space_after_pt": 4,
      "line": {
        "rule": "exact",
        "pt": 22
      },
      "outline_level": 1
    },
    "标题 3": {
      "font": "h3",
      "size_pt": 12,
      "bold": true,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 8,
      "space_after_pt": 2,
      "line": {
        "rule": "exact",
        "pt": 22
      },
      "outline_level": 2
    },
    "摘要标签": {
      "font": "label",
      "size_pt": 11,
      "bold": true,
      "color": "accent",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 2,
      "line": {
        "rule": "exact",
        "pt": 18
      }
    },
    "摘要正文": {
      "font": "body",
      "size_pt": 12,
      "bold": false,
      "color": "text",
      "align": "both",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 2,
      "line": {
        "rule": "exact",
        "pt": 22
      }
    },
    "法条出处": {
      "font": "label",
      "size_pt": 10.5,
      "bold": true,
      "color": "quote_text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 2,
      "line": {
        "rule": "exact",
        "pt": 18
      }
    },
    "法条正文": {
      "font": "quote",
      "size_pt": 11,
      "bold": false,
      "color": "quote_text",
      "align": "both",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 20
      }
    },
    "表头": {
      "font": "table_head",
      "size_pt": 10.5,
      "bold": true,
      "color": "table_head_text",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 18
      }
    },
    "单元格": {
      "font": "table_cell",
      "size_pt": 10.5,
      "bold": false,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 18
      }
    },
    "签章": {
      "font": "sign",
      "size_pt": 12,
      "bold": false,
      "color": "text",
      "align": "right",
      "first_line_chars": 0,
      "space_before_pt": 24,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 25
      }
    },
    "页眉": {
      "font": "header",
      "size_pt": 9,
      "bold": false,
      "color": "muted",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 12
      },
      "border_bottom": {
        "pt": 0.4,
        "color": "rule",
        "space_pt": 2
      }
    },
    "页脚": {
      "font": "header",
      "size_pt": 9,
      "bold": false,
      "color": "muted",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 12
      }
    }
  },
  "blocks": {
    "table": {
      "kind": "three_line",
      "border_color": "primary",
      "header_fill": "table_head_bg",
      "repeat_header": true,
      "row_pt": 0.25,
      "row_color": "table_row_line",
      "outer_pt": 1.5,
      "header_bottom_pt": 0.75
    },
    "summary": {
      "kind": "top_bar",
      "top_border_pt": 2.25,
      "top_border_color": "accent",
      "fill": "fill",
      "pad_pt": 10
    },
    "quote": {
      "kind": "left_bar",
      "left_border_pt": 3,
      "left_border_color": "accent",
      "fill": "quote_bg",
      "pad_pt": 8,
      "indent_chars": 1
    }
  },
  "tables": {
    "paths": {
      "columns": [
        {
          "name": "路径",
          "align": "left",
          "width": 0.2
        },
        {
          "name": "做法",
          "align": "left",
          "width": 0.45
        },
        {
          "name": "利弊",
          "align": "left",
          "width": 0.35
        }
      ]
    }
  },
  "header": {
    "enabled": true,
    "cover_hidden": true,
    "left": "法律意见书",
    "right": "保密",
    "font": "header",
    "size_pt": 9,
    "color": "muted"
  },
  "footer": {
    "enabled": true,
    "cover_hidden": true,
    "kind": "page_of_total_cn",
    "font": "header",
    "size_pt": 9,
    "color": "muted"
  },
  "sample_note": {
    "text": "示例文本 · 内容虚构",
    "size_pt": 8,
    "color": "sample"
  }
})json";

constexpr std::string_view kT3 = R"json({
  "id": "T3",
  "folder": "T3-备忘录",
  "name": "备忘录",
  "doc_title": "备忘录",
  "occasion": "给客户经办人的简报、阶段性工作备忘（1–3 页）",
  "audience": "客户经办人 / 合伙人：两分钟读完，知道该做什么",
  "temper": "现代商务，深青，无首行缩进",
  "page": {
    "width_mm": 210,
    "height_mm": 297,
    "margin_top_mm": 22,
    "margin_bottom_mm": 22,
    "margin_left_mm": 25,
    "margin_right_mm": 25,
    "header_mm": 10,
    "footer_mm": 12
  },
  "cover": {
    "has_cover": false
  },
  "colors": {
    "primary": "#12464F",
    "accent": "#2F8F83",
    "text": "#1F2328",
    "muted": "#6B7280",
    "rule": "#C9CED6",
    "paper": "#FFFFFF",
    "fill": "#F5F6F8",
    "table_head_bg": "#E6F0EF",
    "table_head_text": "#12464F",
    "table_border": "#9AA3AE",
    "table_row_line": "#D5DAE1",
    "sample": "#9CA3AF"
  },
  "fonts": {
    "title": {
      "eastAsia": "SimHei",
      "ascii": "Calibri",
      "stack": "\"Calibri\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "h1": {
      "eastAsia": "SimHei",
      "ascii": "Calibri",
      "stack": "\"Calibri\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "body": {
      "eastAsia": "DengXian",
      "ascii": "Calibri",
      "stack": "\"Calibri\",\"DengXian\",\"等线\",\"PingFang SC\",\"Microsoft YaHei\",sans-serif"
    },
    "label": {
      "eastAsia": "SimHei",
      "ascii": "Calibri",
      "stack": "\"Calibri\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "meta": {
      "eastAsia": "DengXian",
      "ascii": "Calibri",
      "stack": "\"Calibri\",\"DengXian\",\"等线\",\"PingFang SC\",\"Microsoft YaHei\",sans-serif"
    },
    "table_head": {
      "eastAsia": "DengXian",
      "ascii": "Calibri",
      "stack": "\"Calibri\",\"DengXian\",\"等线\",\"PingFang SC\",\"Microsoft YaHei\",sans-serif"
    },
    "table_cell": {
      "eastAsia": "DengXian",
      "ascii": "Calibri",
      "stack": "\"Calibri\",\"DengXian\",\"等线\",\"PingFang SC\",\"Microsoft YaHei\",sans-serif"
    },
    "footer": {
      "eastAsia": "DengXian",
      "ascii": "Calibri",
      "stack": "\"Calibri\",\"DengXian\",\"等线\",\"PingFang SC\",\"Microsoft YaHei\",sans-serif"
    }
  },
  "styles": {
    "正文": {
      "font": "body",
      "size_pt": 10.5,
      "bold": false,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 6,
      "line": {
        "rule": "exact",
        "pt": 20
      }
    },
    "抬头": {
      "font": "title",
      "size_pt": 22,
      "bold": true,
      "color": "primary",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 8,
      "line": {
        "rule": "exact",
        "pt": 30
      },
      "char_spacing_pt": 6
    },
    "信息标签": {
      "font": "label",
      "size_pt": 10,
      "bold": true,
      "color": "muted",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 18
      }
    },
    "信息值": {
      "font": "meta",
      "size_pt": 10,
      "bold": false,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 18
      }
    },
    "标题 1": {
      "font": "h1",
      "size_pt": 13,
      "bold": true,
      "color": "primary",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 14,
      "space_after_pt": 4,
      "line": {
        "rule": "exact",
        "pt": 20.5
      },
      "outline_level": 0
    },
    "要点标签": {
      "font": "label",
      "size_pt": 10.5,
      "bold": true,
      "color": "primary",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 2,
      "line": {
        "rule": "exact",
        "pt": 18
      }
    },
    "要点句": {
      "font": "body",
      "size_pt": 10.5,
      "bold": false,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 4,
      "line": {
        "rule": "exact",
        "pt": 20
      }
    },
    "列表": {
      "font": "body",
      "size_pt": 10.5,
      "bold": false,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 2,
      "line": {
        "rule": "exact",
        "pt": 20
      },
      "left_chars": 1,
      "hanging_chars": 1
    },
    "表头": {
      "font": "table_head",
      "size_pt": 10,
      "bold": true,
      "color": "table_head_text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 16
      }
    },
    "单元格": {
      "font": "table_cell",
      "size_pt": 10,
      "bold": false,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 16
      }
    },
    "页脚": {
      "font": "footer",
      "size_pt": 9,
      "bold": false,
      "color": "muted",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 12
      }
    }
  },
  "blocks": {
    "table": {
      "kind": "action",
      "header_fill": "table_head_bg",
      "row_pt": 0.5,
      "row_color": "table_row_line",
      "cell_pad_top_pt": 3,
      "cell_pad_bottom_pt": 3,
      "cell_pad_left_pt": 4,
      "cell_pad_right_pt": 4,
      "label_width_mm": 18,
      "cant_split": true,
      "keep_together": true
    },
    "title_rule": {
      "pt": 2.25,
      "color": "primary"
    },
    "meta_rule": {
      "pt": 0.5,
      "color": "rule"
    },
    "summary": {
      "kind": "left_bar",
      "left_border_pt": 4,
      "left_border_color": "primary",
      "fill": "fill",
      "pad_pt": 8
    }
  },
  "tables": {
    "action": {
      "columns": [
        {
          "name": "事项",
          "align": "left",
          "width": 0.45
        },
        {
          "name": "负责",
          "align": "center",
          "width": 0.2
        },
        {
          "name": "期限",
          "align": "center",
          "width": 0.35
        }
      ]
    }
  },
  "header": {
    "enabled": false
  },
  "footer": {
    "enabled": true,
    "kind": "left_firm_right_slash",
    "left": "××律师事务所 · 备忘录",
    "font": "footer",
    "size_pt": 8,
    "color": "muted"
  },
  "sample_note": {
    "text": "示例文本 · 内容虚构",
    "size_pt": 8,
    "color": "sample"
  }
})json";

constexpr std::string_view kT4 = R"json({
  "id": "T4",
  "folder": "T4-报告",
  "name": "报告",
  "doc_title": "尽调报告",
  "occasion": "尽调报告、专项研究、合规报告（长文）",
  "audience": "投资人 / 董事会：结构清楚、表格好读、风险一眼分级",
  "temper": "石墨蓝，封面 + 目录 + 三线表",
  "page": {
    "width_mm": 210,
    "height_mm": 297,
    "margin_top_mm": 28,
    "margin_bottom_mm": 25,
    "margin_left_mm": 27,
    "margin_right_mm": 25,
    "header_mm": 12,
    "footer_mm": 14
  },
  "cover": {
    "has_cover": true,
    "layout": "band",
    "author_note": "通栏色带压住上部，报告名反白；下部只留项目信息与律所。",
    "band_height_mm": 85,
    "full_bleed": true,
    "doc_no": "（2026）××尽调字第 03 号",
    "date_cn": "二〇二六年十月"
  },
  "colors": {
    "primary": "#22313F",
    "accent": "#4A6FA5",
    "text": "#1F2328",
    "muted": "#6B7280",
    "rule": "#C9CED6",
    "paper": "#FFFFFF",
    "fill": "#F5F6F8",
    "table_head_bg": "#EEF1F5",
    "table_head_text": "#22313F",
    "table_border": "#9AA3AE",
    "table_row_line": "#D5DAE1",
    "sample": "#9CA3AF",
    "emphasis": "#22313F",
    "band": "#22313F",
    "band_text": "#FFFFFF",
    "band_sub": "#C9D3DD",
    "quote_bg": "#F3F5F8",
    "risk_high": "#B42318",
    "risk_mid": "#B7791F",
    "risk_low": "#2F855A",
    "risk_text": "#FFFFFF"
  },
  "fonts": {
    "cover_title": {
      "eastAsia": "SimSun",
      "ascii": "Times New Roman",
      "stack": "\"Times New Roman\",\"SimSun\",\"Songti SC\",\"STSong\",serif"
    },
    "cover_firm": {
      "eastAsia": "SimHei",
      "ascii": "Times New Roman",
      "stack": "\"Times New Roman\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "h1_num": {
      "eastAsia": "SimHei",
      "ascii": "Times New Roman",
      "stack": "\"Times New Roman\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "h1": {
      "eastAsia": "SimHei",
      "ascii": "Times New Roman",
      "stack": "\"Times New Roman\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "h2": {
      "eastAsia": "SimHei",
      "ascii": "Times New Roman",
      "stack": "\"Times New Roman\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "h3": {
      "eastAsia": "SimHei",
      "ascii": "Times New Roman",
      "stack": "\"Times New Roman\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "body": {
      "eastAsia": "SimSun",
      "ascii": "Times New Roman",
      "stack": "\"Times New Roman\",\"SimSun\",\"Songti SC\",\"STSong\",serif"
    },
    "label": {
      "eastAsia": "SimHei",
      "ascii": "Times New Roman",
      "stack": "\"Times New Roman\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "caption": {
      "eastAsia": "SimHei",
      "ascii": "Times New Roman",
      "stack": "\"Times New Roman\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "source": {
      "eastAsia": "SimSun",
      "ascii": "Times New Roman",
      "stack": "\"Times New Roman\",\"SimSun\",\"Songti SC\",\"STSong\",serif"
    },
    "table_head": {
      "eastAsia": "SimHei",
      "ascii": "Times New Roman",
      "stack": "\"Times New Roman\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "table_cell": {
      "eastAsia": "SimSun",
      "ascii": "Times New Roman",
      "stack": "\"Times New Roman\",\"SimSun\",\"Songti SC\",\"STSong\",serif"
    },
    "header": {
      "eastAsia": "SimSun",
      "ascii": "Times New Roman",
      "stack": "\"Times New Roman\",\"SimSun\",\"Songti SC\",\"STSong\",serif"
    },
    "page_no": {
      "eastAsia": "SimHei",
      "ascii": "Times New Roman",
      "stack": "\"Times New Roman\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    }
  },
  "styles": {
    "正文": {
      "font": "body",
      "size_pt": 10.5,
      "bold": false,
      "color": "text",
      "align": "both",
      "first_line_chars": 2,
      "space_before_pt": 0,
      "space_after_pt": 4,
      "line": {
        "rule": "exact",
        "pt": 20.5
      }
    },
    "封面报告名": {
      "font": "cover_title",
      "size_pt": 28,
      "bold": true,
      "color": "band_text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 10,
      "line": {
        "rule": "exact",
        "pt": 40
      },
      "char_spacing_pt": 2
    },
    "封面副题": {
      "font": "cover_title",
      "size_pt": 14,
      "bold": false,
      "color": "band_sub",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 6,
      "line": {
        "rule": "exact",
        "pt": 22
      }
    },
    "封面标签": {
      "font": "label",
      "size_pt": 10.5,
      "bold": true,
      "color": "muted",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 20
      }
    },
    "封面值": {
      "font": "body",
      "size_pt": 10.5,
      "bold": false,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 20
      }
    },
    "封面律所": {
      "font": "cover_firm",
      "size_pt": 12,
      "bold": true,
      "color": "primary",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 12,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 20
      }
    },
    "封面样张": {
      "font": "header",
      "size_pt": 9,
      "bold": false,
      "color": "sample",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 14
      }
    },
    "目录标题": {
      "font": "h1",
      "size_pt": 18,
      "bold": true,
      "color": "primary",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 12,
      "line": {
        "rule": "exact",
        "pt": 28
      }
    },
    "目录一级": {
      "font": "body",
      "size_pt": 11,
      "bold": true,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 4,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 20
      },
      "word_builtin": "TOC 1",
      "word_style_id": "TOC1",
      "word_name": "toc 1",
      "toc_dot_tab": true
    },
    "目录二级": {
      "font": "body",
      "size_pt": 10.5,
      "bold": false,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 18
      },
      "left_chars": 2,
      "word_builtin": "TOC 2",
      "word_style_id": "TOC2",
      "word_name": "toc 2",
      "toc_dot_tab": true
    },
    "标题 1": {
      "font": "h1",
      "size_pt": 18,
      "bold": true,
      "color": "primary",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 24,
      "space_after_pt": 10,
      "line": {
        "rule": "exact",
        "pt": 28
      },
      "outline_level": 0,
      "page_break_before": true,
      "word_builtin": "Heading 1"
    },
    "标题 2": {
      "font": "h2",
      "size_pt": 13,
      "bold": true,
      "color": "primary",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 14,
      "space_after_pt": 6,
      "line": {
        "rule": "exact",
        "pt": 22
      },
      "outline_level": 1,
      "word_builtin": "Heading 2"
    },
    "标题 3": {
      "font": "h3",
      "size_pt": 11,
      "bold": true,
      "color": "accent",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 10,
      "space_after_pt": 4,
      "line": {
        "rule": "exact",
        "pt": 20
      },
      "outline_level": 2,
      "word_builtin": "Heading 3"
    },
    "表题": {
      "font": "caption",
      "size_pt": 10,
      "bold": true,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 6,
      "space_after_pt": 4,
      "line": {
        "rule": "exact",
        "pt": 16
      }
    },
    "表注": {
      "font": "source",
      "size_pt": 9,
      "bold": false,
      "color": "muted",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 2,
      "space_after_pt": 6,
      "line": {
        "rule": "exact",
        "pt": 14
      }
    },
    "发现标签": {
      "font": "label",
      "size_pt": 10.5,
      "bold": true,
      "color": "emphasis",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 2,
      "line": {
        "rule": "exact",
        "pt": 18
      }
    },
    "发现正文": {
      "font": "body",
      "size_pt": 10.5,
      "bold": false,
      "color": "text",
      "align": "both",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 2,
      "line": {
        "rule": "exact",
        "pt": 20
      }
    },
    "表头": {
      "font": "table_head",
      "size_pt": 9.5,
      "bold": true,
      "color": "table_head_text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 16
      }
    },
    "单元格": {
      "font": "table_cell",
      "size_pt": 9.5,
      "bold": false,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 16
      }
    },
    "风险色块": {
      "font": "label",
      "size_pt": 9,
      "bold": true,
      "color": "risk_text",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 14
      }
    },
    "页眉": {
      "font": "header",
      "size_pt": 9,
      "bold": false,
      "color": "muted",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 12
      },
      "border_bottom": {
        "pt": 0.4,
        "color": "rule",
        "space_pt": 2
      }
    },
    "页脚左": {
      "font": "header",
      "size_pt": 9,
      "bold": false,
      "color": "muted",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 12
      }
    },
    "页脚右": {
      "font": "page_no",
      "size_pt": 9,
      "bold": false,
      "color": "primary",
      "align": "right",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 12
      }
    }
  },
  "blocks": {
    "table": {
      "kind": "three_line",
      "border_color": "primary",
      "repeat_header": true,
      "row_pt": 0.25,
      "row_color": "table_row_line",
      "outer_pt": 1.5,
      "header_bottom_pt": 0.75,
      "cant_split": true
    },
    "finding": {
      "kind": "left_bar",
      "left_border_pt": 3,
      "left_border_color": "emphasis",
      "fill": "quote_bg",
      "pad_pt": 8
    }
  },
  "tables": {
    "risks": {
      "columns": [
        {
          "name": "风险事项",
          "align": "left",
          "width": 0.3
        },
        {
          "name": "等级",
          "align": "center",
          "width": 0.1
        },
        {
          "name": "说明",
          "align": "left",
          "width": 0.4
        },
        {
          "name": "建议",
          "align": "left",
          "width": 0.2
        }
      ]
    },
    "equity": {
      "columns": [
        {
          "name": "股东",
          "align": "left",
          "width": 0.4
        },
        {
          "name": "认缴出资（万元）",
          "align": "right",
          "width": 0.3
        },
        {
          "name": "持股比例",
          "align": "right",
          "width": 0.3
        }
      ]
    },
    "contracts": {
      "columns": [
        {
          "name": "合同名称",
          "align": "left",
          "width": 0.35
        },
        {
          "name": "相对方",
          "align": "left",
          "width": 0.3
        },
        {
          "name": "金额",
          "align": "right",
          "width": 0.15
        },
        {
          "name": "期限",
          "align": "center",
          "width": 0.2
        }
      ]
    },
    "cases": {
      "columns": [
        {
          "name": "案号",
          "align": "left",
          "width": 0.3
        },
        {
          "name": "法院",
          "align": "left",
          "width": 0.25
        },
        {
          "name": "裁判要点",
          "align": "left",
          "width": 0.45
        }
      ]
    }
  },
  "header": {
    "enabled": true,
    "cover_hidden": true,
    "left": "法律尽职调查报告",
    "right_styleref": "1",
    "font": "header",
    "size_pt": 8.5,
    "color": "muted"
  },
  "footer": {
    "enabled": true,
    "cover_hidden": true,
    "kind": "left_secret_right_page",
    "left": "保密 · 仅供委托方内部使用",
    "font": "header",
    "size_pt": 9,
    "color": "muted",
    "page_font": "page_no",
    "page_size_pt": 9,
    "page_color": "primary"
  },
  "sample_note": {
    "text": "示例文本 · 内容虚构",
    "size_pt": 8,
    "color": "sample"
  }
})json";

// 标题 1 is white text (h1_text) on a bar shaded with primary, so removing the shading leaves white
// on white paper; first_line_pt 6 keeps the text off the bar's edge. The "figure" section names
// its caption and note styles by their exact keys, 图题 and 图注, so renaming either style means
// changing it there too. The "evidence" columns repeat those of T1 as a separate copy, and an edit
// to one does not reach the other. Text width is 210 - 20 - 20 = 170 mm, so the "timeline" shares
// 0.18, 0.57 and 0.25 give 30.6, 96.9 and 42.5 mm.
constexpr std::string_view kT5 = R"json({
  "id": "T5",
  "folder": "T5-内部",
  "name": "内部",
  "doc_title": "案件分析",
  "occasion": "案件分析、办案工作稿、团队讨论稿",
  "audience": "所内律师：信息密度高、方便批注、不追求好看但要清楚",
  "temper": "等线、紧凑、靛蓝提示块",
  "page": {
    "width_mm": 210,
    "height_mm": 297,
    "margin_top_mm": 20,
    "margin_bottom_mm": 20,
    "margin_left_mm": 20,
    "margin_right_mm": 20,
    "header_mm": 10,
    "footer_mm": 12
  },
  "cover": {
    "has_cover": false
  },
  "colors": {
    "primary": "#3949AB",
    "accent": "#5C6BC0",
    "text": "#1F2328",
    "muted": "#6B7280",
    "rule": "#C9CED6",
    "paper": "#FFFFFF",
    "fill": "#EEF0FA",
    "table_head_bg": "#EEF1F5",
    "table_head_text": "#1F2328",
    "table_border": "#9AA3AE",
    "table_row_line": "#D5DAE1",
    "sample": "#9CA3AF",
    "danger": "#B5472D",
    "danger_fill": "#FBEDE9",
    "h1_text": "#FFFFFF"
  },
  "fonts": {
    "title": {
      "eastAsia": "SimHei",
      "ascii": "Arial",
      "stack": "\"Arial\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "h1": {
      "eastAsia": "SimHei",
      "ascii": "Arial",
      "stack": "\"Arial\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "h2": {
      "eastAsia": "SimHei",
      "ascii": "Arial",
      "stack": "\"Arial\",\"SimHei\",\"Heiti SC\",\"STHeiti\",\"PingFang SC\",sans-serif"
    },
    "body": {
      "eastAsia": "DengXian",
      "ascii": "Arial",
      "stack": "\"Arial\",\"DengXian\",\"等线\",\"PingFang SC\",\"Microsoft YaHei\",sans-serif"
    },
    "meta": {
      "eastAsia": "DengXian",
      "ascii": "Arial",
      "stack": "\"Arial\",\"DengXian\",\"等线\",\"PingFang SC\",\"Microsoft YaHei\",sans-serif"
    },
    "table_head": {
      "eastAsia": "DengXian",
      "ascii": "Arial",
      "stack": "\"Arial\",\"DengXian\",\"等线\",\"PingFang SC\",\"Microsoft YaHei\",sans-serif"
    },
    "table_cell": {
      "eastAsia": "DengXian",
      "ascii": "Arial",
      "stack": "\"Arial\",\"DengXian\",\"等线\",\"PingFang SC\",\"Microsoft YaHei\",sans-serif"
    },
    "header": {
      "eastAsia": "DengXian",
      "ascii": "Arial",
      "stack": "\"Arial\",\"DengXian\",\"等线\",\"PingFang SC\",\"Microsoft YaHei\",sans-serif"
    }
  },
  "styles": {
    "正文": {
      "font": "body",
      "size_pt": 10,
      "bold": false,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 4,
      "line": {
        "rule": "exact",
        "pt": 16
      }
    },
    "文首标题": {
      "font": "title",
      "size_pt": 16,
      "bold": true,
      "color": "primary",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 4,
      "line": {
        "rule": "exact",
        "pt": 24
      }
    },
    "元信息": {
      "font": "meta",
      "size_pt": 9,
      "bold": false,
      "color": "muted",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 6,
      "line": {
        "rule": "exact",
        "pt": 14
      }
    },
    "标题 1": {
      "font": "h1",
      "size_pt": 12,
      "bold": true,
      "color": "h1_text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 12,
      "space_after_pt": 4,
      "line": {
        "rule": "exact",
        "pt": 22
      },
      "shading": "primary",
      "first_line_pt": 6,
      "outline_level": 0,
      "keep_with_next": true
    },
    "标题 2": {
      "font": "h2",
      "size_pt": 11,
      "bold": true,
      "color": "primary",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 8,
      "space_after_pt": 2,
      "line": {
        "rule": "exact",
        "pt": 18
      },
      "outline_level": 1
    },
    "块标签": {
      "font": "h2",
      "size_pt": 10,
      "bold": true,
      "color": "primary",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 2,
      "line": {
        "rule": "exact",
        "pt": 16
      }
    },
    "块标签警示": {
      "font": "h2",
      "size_pt": 10,
      "bold": true,
      "color": "danger",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 2,
      "line": {
        "rule": "exact",
        "pt": 16
      }
    },
    "块正文": {
      "font": "body",
      "size_pt": 10,
      "bold": false,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 2,
      "line": {
        "rule": "exact",
        "pt": 16
      }
    },
    "表头": {
      "font": "table_head",
      "size_pt": 9,
      "bold": true,
      "color": "table_head_text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 14
      }
    },
    "单元格": {
      "font": "table_cell",
      "size_pt": 9,
      "bold": false,
      "color": "text",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 14
      }
    },
    "页眉": {
      "font": "header",
      "size_pt": 8.5,
      "bold": false,
      "color": "muted",
      "align": "left",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 12
      },
      "border_bottom": {
        "pt": 0.4,
        "color": "rule",
        "space_pt": 2
      }
    },
    "页脚": {
      "font": "header",
      "size_pt": 8.5,
      "bold": false,
      "color": "muted",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 0,
      "line": {
        "rule": "exact",
        "pt": 12
      }
    },
    "图题": {
      "font": "h2",
      "size_pt": 9.5,
      "bold": true,
      "color": "text",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 4,
      "space_after_pt": 2,
      "line": {
        "rule": "exact",
        "pt": 14
      }
    },
    "图注": {
      "font": "meta",
      "size_pt": 8.5,
      "bold": false,
      "color": "muted",
      "align": "center",
      "first_line_chars": 0,
      "space_before_pt": 0,
      "space_after_pt": 6,
      "line": {
        "rule": "exact",
        "pt": 12
      }
    }
  },
  "blocks": {
    "table": {
      "kind": "grid",
      "border_pt": 0.5,
      "border_color": "table_border",
      "header_fill": "table_head_bg",
      "repeat_header": true,
      "cell_pad_top_pt": 2,
      "cell_pad_bottom_pt": 2,
      "cell_pad_left_pt": 3,
      "cell_pad_right_pt": 3
    },
    "issue": {
      "kind": "left_bar",
      "left_border_pt": 3,
      "left_border_color": "primary",
      "fill": "fill",
      "pad_pt": 6
    },
    "risk": {
      "kind": "left_bar",
      "left_border_pt": 3,
      "left_border_color": "danger",
      "fill": "danger_fill",
      "pad_pt": 6
    }
  },
  "tables": {
    "evidence": {
      "columns": [
        {
          "name": "编号",
          "align": "center",
          "width": 0.1
        },
        {
          "name": "证据名称",
          "align": "left",
          "width": 0.3
        },
        {
          "name": "证明内容",
          "align": "left",
          "width": 0.42
        },
        {
          "name": "来源",
          "align": "center",
          "width": 0.18
        }
      ]
    },
    "timeline": {
      "columns": [
        {
          "name": "日期",
          "align": "center",
          "width": 0.18
        },
        {
          "name": "事件",
          "align": "left",
          "width": 0.57
        },
        {
          "name": "证据",
          "align": "left",
          "width": 0.25
        }
      ]
    },
    "todo": {
      "columns": [
        {
          "name": "待办",
          "align": "left",
          "width": 0.55
        },
        {
          "name": "负责人",
          "align": "center",
          "width": 0.2
        },
        {
          "name": "期限",
          "align": "center",
          "width": 0.25
        }
      ]
    }
  },
  "figure": {
    "caption_style": "图题",
    "note_style": "图注",
    "source_text": "来源：本所据案卷整理 · 示例",
    "image_before_pt": 2,
    "image_after_pt": 2,
    "style": "白描",
    "max_height_frac": 0.45,
    "pack_height_frac": 0.3,
    "align": "center",
    "side_margin_mm": 0
  },
  "header": {
    "enabled": true,
    "right": "内部工作稿 · 请勿外传",
    "font": "header",
    "size_pt": 8,
    "color": "danger"
  },
  "footer": {
    "enabled": true,
    "kind": "center_page",
    "font": "header",
    "size_pt": 8,
    "color": "muted"
  },
  "sample_note": {
    "text": "示例文本 · 内容虚构",
    "size_pt": 8,
    "color": "sample"
  }
})json";

}  // namespace

// Returns the whole document for an id, or an empty view when the id is not one of the five. The
// match is exact and case-sensitive: "T3" finds a document, while "t3", "T3 " and the folder name
// "T3-备忘录" do not. The view points into strings this function owns for the rest of the program's
// run, so the caller neither frees nor copies it unless it wants to change the text. Because the
// line ends are CR LF, the length and byte offsets differ from those of the literals above, by one
// extra byte for each line break.
std::string_view builtin_design_family_json(std::string_view id) {
    // A view needs storage that outlives the call, and a view of a temporary string would dangle
    // on return, hence the static array. It is filled once, on the first call, whatever id was
    // asked for, even an unknown one; C++ makes other threads wait until that is done. If building
    // a string throws, the array counts as not yet built and the next call tries again. The text
    // starting with "{", line feed becomes "{", CR, LF. Each literal closes right after its last
    // brace, so no line end follows it. The array is const because changing a string would
    // invalidate views already handed out.
    static const std::string kept[] = {
        core::replace_every(kT1, "\n", "\r\n"), core::replace_every(kT2, "\n", "\r\n"),
        core::replace_every(kT3, "\n", "\r\n"), core::replace_every(kT4, "\n", "\r\n"),
        core::replace_every(kT5, "\n", "\r\n")};
    // Elements are tied to ids by position alone: kept[0] was built from kT1, and nothing checks
    // that against the "id" inside the JSON. Putting a new document in the middle of the array
    // would shift the later ones and make these lines return the wrong text, so add new ones at
    // the end. The std::string converts to a view without copying its characters.
    if (id == "T1") return kept[0];
    // For the id "T2" the comparison above fails on its second character, this one succeeds, and
    // the view covers the CR LF form of kT2, whose own "id" field also reads "T2". Keep the two
    // equal, or a caller that compares the parsed id with the one it asked for will see a
    // mismatch.
    if (id == "T2") return kept[1];
    // Repeated calls with the same id give views with the same address and length, since the
    // strings are never rebuilt or modified after the first call.
    if (id == "T3") return kept[2];
    if (id == "T4") return kept[3];
    // A sixth family takes three edits that belong together: its literal, an element at the end of
    // the array, and a comparison here with the next index. The array's size comes from its
    // initialisers, so a comparison added without its element would read past the end, at kept[5],
    // with no check at run time.
    if (id == "T5") return kept[4];
    // A default view has size 0 and a null data pointer. None of the documents is empty, so an
    // empty result can only mean an unknown id, and callers can test for it with empty(). Do that
    // before passing data() to anything that expects a C string, because here, unlike in the
    // matches above, there is no terminating zero to read.
    return {};
}

}  // namespace qm::export_design
