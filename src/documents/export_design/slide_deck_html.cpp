/*
 * Turns a Deck into one HTML page that carries its own style, script and pictures and can be
 * shown, printed or driven from a second presenter window. render_report_html works out the page
 * title and foot, writes each slide as static markup through slide_html, and adds the deck again
 * as JSON for the script. The script switches between the ready-made slides and takes the speaker
 * notes from that JSON. Both windows derive their channel names from the id deck_sync_id gives, so
 * the id has to come out the same for the same deck. The finished page passes
 * has_external_resource as the last step, and a page that fails it is returned as an error instead
 * of text.
 */
#include <cstdio>

#include "foundation/core/encoding.h"
#include "foundation/core/html.h"
#include "foundation/core/utf8.h"
#include "documents/export_design/html_writer.h"
#include "documents/export_design/pictures.h"
#include "documents/export_design/slide_deck.h"

namespace qm::export_design {
namespace {

using core::is_blank;

// Deck and context text goes through here on its way into markup; the JSON block needs
// embedded_json instead, since entities are not decoded inside a script element.
std::string esc(std::string_view text) { return core::escape_html(text); }

// Counts Unicode scalars, not bytes, so a Chinese title is not cut inside a character. A title of
// 24 scalars stays whole; one of 25 becomes its first 24 plus an ellipsis. Escape after this call,
// not before, or the cut could land inside an entity such as &amp;.
std::string shown_title(std::string_view title) {
    if (core::count_scalars(title) <= 24) return std::string(title);
    return std::string(core::prefix_scalars(title, 24)) + "…";
}

// Picks the page title in order of rank: the fixed sample text, then the context's title if it is
// not blank, then the deck's own. A context title of spaces counts as absent, so it falls through
// to deck.title.
std::string display_title(const Deck& deck, const IdentityContext& context) {
    if (context.sample) return "内部汇报 · 示例";
    if (context.title && !is_blank(*context.title)) return std::string(core::trim_unicode_whitespace(*context.title));
    return deck.title;
}

// Builds the line at the foot of the cover from the firm name and the date, in that order. Either
// may be missing; with both gone the result is empty and slide_html leaves the foot out.
std::string foot_text(const IdentityContext& context) {
    std::vector<std::string> parts;
    if (auto firm = identity_field_text(context.sample, context.firm_name, "××律师事务所")) {
        // A name holding × or 示例 counts as a placeholder. It is dropped from a real document, so
        // "××律师事务所" does not appear there as a firm, but a sample keeps it.
        const bool placeholder = firm->find("×") != std::string::npos || firm->find("示例") != std::string::npos;
        if (!is_blank(*firm) && (context.sample || !placeholder)) parts.push_back(*firm);
    }
    std::string date;
    // An override outranks the date mode, hidden included: with an override set, the date shows
    // even when the mode would hide it.
    if (context.date_override && !is_blank(*context.date_override)) {
        date = std::string(core::trim_unicode_whitespace(*context.date_override));
    } else if (context.date_mode == settings::ExportDateMode::arabic) {
        // A blank arabic date falls back to the Chinese one, so this mode does not lose the date
        // while the other form is present.
        date = is_blank(context.date_arabic) ? context.date_cn : context.date_arabic;
    } else if (context.date_mode != settings::ExportDateMode::hidden) {
        // Modes other than arabic and hidden end here with the Chinese date. In hidden mode the
        // date stays empty and the check below keeps it out of the parts.
        date = context.date_cn;
    }
    if (!is_blank(date)) parts.push_back(date);
    std::string out;
    for (const auto& p : parts) {
        // The separator goes in front of later parts, so a lone firm or a lone date stands without
        // a dot.
        if (!out.empty()) out += " · ";
        out += p;
    }
    return out;
}

// Two is the least width, not a limit: 7 gives "07" and 100 gives "100".
std::string two_digits(size_t n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02zu", n);
    return buf;
}

// Sorts the table's rows into a three by three grid and draws it with axis labels. The grid's
// first index is the impact and its second the likelihood. Impact 0 is drawn as 高 at the top and
// likelihood 0 as 低 at the left, so the two level functions must number their levels to match
// these labels.
std::string risk_matrix_html(const SlideTable& table) {
    const auto impact = find_column(table.header, {"影响"});
    const auto likely = find_column(table.header, {"可能性", "可能"});
    const size_t label = matrix_label_column(table.header);
    std::vector<std::string> grid[3][3];
    // Without both columns no row can be placed; the grid is still drawn, with a dash in each of
    // its nine cells.
    if (impact && likely) {
        for (const auto& row : table.rows) {
            // Rows may be shorter than the header, so each index is checked against this row; a
            // missing cell counts as having no level.
            const auto i = *impact < row.size() ? impact_level(row[*impact]) : std::nullopt;
            const auto l = *likely < row.size() ? likelihood_level(row[*likely]) : std::nullopt;
            // A row that lacks either level is left out of the grid here. slide_html lists the
            // slide's ungraded entries below the matrix, and those are prepared before rendering.
            if (!i || !l) continue;
            const std::string text =
                label < row.size() ? std::string(core::trim_unicode_whitespace(row[label])) : std::string();
            // A row with levels but no label would leave an empty entry between separators, so it
            // is dropped.
            if (!text.empty()) grid[*i][*l].push_back(text);
        }
    }
    std::string out = "<div class=\"matrix\"><div class=\"axis\"></div>";
    for (const char* head : {"可能性 · 低", "可能性 · 中", "可能性 · 高"})
        out += "<div class=\"axis\">" + std::string(head) + "</div>";
    // Impact runs from high to low down the page, while likelihood above runs from low to high
    // across it, which puts the gravest risks at the top right.
    const char* rows[3] = {"影响 · 高", "影响 · 中", "影响 · 低"};
    for (int r = 0; r < 3; ++r) {
        out += "<div class=\"axis\">" + std::string(rows[r]) + "</div>";
        for (int c = 0; c < 3; ++c) {
            std::string content;
            for (const auto& t : grid[r][c]) {
                if (!content.empty()) content += "\u3000";
                content += t;
            }
            // The whole high-impact row is tinted, whatever the likelihood, but just where a cell
            // holds something.
            const bool high = r == 0 && !content.empty();
            // The space before "cell" is harmless in HTML, yet the tests look for this exact text
            // when they count empty cells.
            out += high ? "<div class=\" cell high\">" : "<div class=\" cell\">";
            out += esc(content.empty() ? "\u2014" : content);
            out += "</div>";
        }
    }
    return out + "</div>";
}

// A drawing as the SVG itself, scaled to the room its slide leaves (inside
// an <img>, nothing in it runs); nothing when the context holds none.
std::string drawing_html(std::string_view name, const IdentityContext& context) {
    const auto svg = context.svg_images.find(std::string(name));
    // A figure slide whose drawing is absent from the context still renders, with its title and
    // lead-in alone.
    if (svg == context.svg_images.end()) return {};
    // Base64 uses no quotes or angle brackets, so the drawing can stand in the attribute
    // unescaped, and a data: source is one that has_external_resource lets through.
    return "<img class=\"drawing\" alt=\"图\" src=\"data:image/svg+xml;base64," + core::base64_encode(svg->second) + "\">";
}

// Writes one slide as a section element. The index i counts from 0 and n is the number of slides,
// while the page mark shows i + 1. Each case must close the elements it opens, since the script
// collects slides by their section and a stray tag would upset the ones after it.
std::string slide_html(const Slide& s, size_t i, size_t n, const std::string& kicker, const std::string& foot,
                       const IdentityContext& context) {
    const std::string kind(slide_kind_name(s.kind));
    // Covers and sections, the agenda included, are drawn light on dark; the stylesheet hangs its
    // colour changes on this class.
    const bool dark = s.kind == SlideKind::cover || s.kind == SlideKind::section;
    const std::string title = esc(shown_title(s.title));
    // The first slide carries "on" from the start, so a slide is visible before the script has
    // run. Later the script moves the class from one slide to another.
    std::string out = "<section class=\"slide" + std::string(i == 0 ? " on" : "") + (dark ? " dark" : "") +
                      "\" data-kind=\"" + kind + "\" data-index=\"" + std::to_string(i) + "\">";
    out += "<div class=\"kicker\">" + esc(kicker) + "</div>";
    switch (s.kind) {
        case SlideKind::cover: {
            out += "<div class=\"cover-mid\"><div class=\"cover-title\">" + title + "</div>";
            if (s.body && !is_blank(*s.body))
                out += "<p class=\"cover-sub\">" + esc(core::trim_unicode_whitespace(*s.body)) + "</p>";
            out += "</div>";
            // The foot is printed on the cover alone; other slides carry just the kicker and the
            // page mark.
            if (!is_blank(foot)) out += "<div class=\"cover-foot\">" + esc(foot) + "</div>";
            break;
        }
        case SlideKind::section: {
            out += "<h1>" + title + "</h1>";
            // A section with bullets is an agenda, numbered from 01 in list order; without bullets
            // it is a plain divider, and the empty box holds the space.
            if (!s.bullets.empty()) {
                out += "<ul class=\"agenda fill\">";
                for (size_t b = 0; b < s.bullets.size(); ++b)
                    out += "<li>" + two_digits(b + 1) + "\u3000" + esc(s.bullets[b]) + "</li>";
                out += "</ul>";
            } else {
                out += "<div class=\"fill\"></div>";
            }
            break;
        }
        case SlideKind::content: {
            out += "<h1>" + title + "</h1><div class=\"fill\">";
            // Bullets take precedence. With them the body shrinks to a lead-in line above the
            // list; without them the body is the main text.
            if (!s.bullets.empty()) {
                out += render_slide_lead_in(s) + "<ul class=\"points\">";
                for (const auto& b : s.bullets) out += "<li>" + esc(b) + "</li>";
                out += "</ul>";
            } else if (s.body && !s.body->empty()) {
                // The body goes out untrimmed, and the lead style keeps line breaks, so a body of
                // several leads joined by newlines shows one per line.
                out += "<p class=\"lead\">" + esc(*s.body) + "</p>";
            }
            out += "</div>";
            break;
        }
        case SlideKind::bignumber: {
            out += "<h1>" + title + "</h1><div class=\"fill\">" + render_slide_lead_in(s) + "<div class=\"split\">";
            // The number's box is written even when the slide has no figure, so the two-column
            // layout keeps its shape.
            out += "<div class=\"col-num\"><div class=\"big\">" + esc(s.big ? s.big->number : "") + "</div>";
            if (s.big && !s.big->caption.empty()) out += "<p class=\"caption\">" + esc(s.big->caption) + "</p>";
            out += "</div><div class=\"col-side\">";
            // The right-hand column holds one thing: a table wins over bullets.
            if (s.table) {
                out += render_slide_table_html(*s.table, false);
            } else if (!s.bullets.empty()) {
                out += "<ul class=\"points\">";
                // Space beside the number is short, so a slide with five bullets shows the first
                // three; the rest remain in the deck.
                for (size_t b = 0; b < s.bullets.size() && b < 3; ++b) out += "<li>" + esc(s.bullets[b]) + "</li>";
                out += "</ul>";
            }
            out += "</div></div></div>";
            break;
        }
        case SlideKind::table: {
            out += "<h1>" + title + "</h1><div class=\"fill table-fill\">" + render_slide_lead_in(s);
            // Risk tags are turned on here and off in the narrow table beside a big number.
            if (s.table) out += render_slide_table_html(*s.table, true);
            out += "</div>";
            break;
        }
        case SlideKind::figure: {
            out += "<h1>" + title + "</h1><div class=\"fill figure-fill\">" + render_slide_lead_in(s);
            if (s.figure) out += drawing_html(*s.figure, context);
            out += "</div>";
            break;
        }
        case SlideKind::matrix: {
            out += "<h1>" + title + "</h1><div class=\"fill\"><div class=\"matrix-wrap\">" + render_slide_lead_in(s);
            // The grid comes from the slide's table, and rows it cannot place are named from
            // s.ungraded underneath, so readers still see them.
            if (s.table) out += risk_matrix_html(*s.table);
            if (!s.ungraded.empty()) {
                out += "<div class=\"ungraded\"><div class=\"ungraded-h\">未分级</div><ul>";
                for (const auto& u : s.ungraded) out += "<li>" + esc(u) + "</li>";
                out += "</ul></div>";
            }
            out += "</div></div>";
            break;
        }
    }
    out += "<div class=\"pg\">" + std::to_string(i + 1) + " / " + std::to_string(n) + "</div>";
    return out + "</section>";
}

std::string embedded_json(std::string text) {
    text = core::replace_every(text, "<", "\\u003c");
    text = core::replace_every(text, ">", "\\u003e");
    text = core::replace_every(text, "&", "\\u0026");
    text = core::replace_every(text, "\u2028", "\\u2028");
    return core::replace_every(text, "\u2029", "\\u2029");
}

// Goes into the page itself, right after the doctype, so it is read by has_external_resource like
// the rest and must not contain a double hyphen before its end.
constexpr std::string_view kComment =
    "<!--\n"
    "  QuillMark 讲演 HTML（design:d1）\n"
    "  打印：@page size 1600px 900px（16:9 设计尺寸）。\n"
    "  双窗口同步：优先 BroadcastChannel，同时写同路径 localStorage + storage。\n"
    "  Chrome 154 实测 file:// origin 为 file://，同文件 iframe 可互通；\n"
    "  headless window.open 返回 null。Safari 顶层 file:// 双窗口未实测；\n"
    "  若 BroadcastChannel / localStorage 按文档隔离，演讲者视图 1.5 秒无 ack\n"
    "  后显示同步失败提示。频道名带 deck sync_id，避免同 origin 两份讲演串台。\n"
    "-->";

// Slides are laid out at a fixed 1600 by 900 pixels and scaled as a whole. The script repeats both
// numbers in its scaling code and @page repeats them for paper, so a change of size has to reach
// all three. Fonts are named from the system because url() and @import would make the page fail
// its own check. Layers stack as presenter 30, overview 40, blackout 50, help 60. Printing shows
// each slide on a page of its own and needs !important to beat the scale the script sets inline.
constexpr std::string_view kStyle = R"CSS(
:root{--paper:#FAF8F3;--ink:#1C2430;--seal:#B8452F;--muted:#6B7280;--caption:#6B6B6B;--line:#D9D4C7;--w:1600px;--h:900px;
--serif:"SimSun","Songti SC","STSong",serif;--sans:"SimHei","Heiti SC","STHeiti","PingFang SC",sans-serif}
*{box-sizing:border-box}
html,body{margin:0;height:100%;background:#2A2620;font-family:var(--serif);color:var(--ink);overflow:hidden}
#viewport{position:fixed;inset:0;display:flex;align-items:center;justify-content:center}
#stage{position:relative;width:var(--w);height:var(--h);flex:none;transform-origin:center center}
.slide{position:absolute;inset:0;width:var(--w);height:var(--h);padding:56px 88px 52px;background:var(--paper);display:none;flex-direction:column;overflow:hidden}
.slide.on{display:flex}
.slide.dark{background:var(--ink);color:var(--paper)}
.kicker{position:absolute;top:28px;left:88px;font:16px var(--sans);color:var(--muted)}
.pg{position:absolute;bottom:24px;right:48px;font:16px var(--sans);color:var(--muted)}
.dark .kicker,.dark .pg{color:#C9D2DC}
h1{font:600 52px/1.25 var(--sans);margin:36px 0 0;padding-bottom:18px;border-bottom:0.75px solid var(--ink)}
.dark h1{border-bottom-color:var(--paper)}
.fill{flex:1;display:flex;flex-direction:column;justify-content:center;min-height:0}
.lead{font-size:28px;line-height:1.7;white-space:pre-line;margin:0}
.lead-in{font-size:20px;color:var(--muted);margin:0 0 18px}
.points{list-style:none;margin:0;padding:0}
.points li{font-size:28px;line-height:1.6;padding:14px 0;border-bottom:0.75px solid var(--line)}
.agenda{list-style:none;margin:0;padding:0;columns:2;font:28px/2 var(--sans)}
.cover-mid{flex:1;display:flex;flex-direction:column;justify-content:center}
.cover-title{font:600 72px/1.25 var(--sans)}
.cover-sub{font-size:30px;color:#C9D2DC;margin:28px 0 0}
.cover-foot{font:20px var(--sans);color:#C9D2DC}
.split{display:flex;gap:48px;align-items:center}
.col-num{flex:0 0 45%}
.col-side{flex:1;min-width:0}
.big{font:160px/1 Georgia,serif;color:var(--seal)}
.dark .big{color:#F3C4B8}
.caption{font-size:24px;color:var(--caption);margin:12px 0 0}
table.mini{width:100%;border-collapse:collapse;font-size:26px}
table.mini th{font:22px var(--sans);color:var(--muted);text-align:left;border-bottom:0.75px solid var(--ink);padding:8px 12px}
table.mini td{height:68px;padding:0 12px;border-bottom:0.75px solid var(--line)}
.tag{font:20px var(--sans);color:#fff;padding:4px 12px;border-radius:4px}
.tag.h{background:#A63D40}.tag.m{background:#C08A2B}.tag.l{background:#4F7A5A}
.figure-fill{justify-content:flex-start;padding-top:24px}
.drawing{flex:1;min-height:0;width:100%;object-fit:contain}
.matrix{display:grid;grid-template-columns:128px 1fr 1fr 1fr;grid-template-rows:48px 1fr 1fr 1fr;gap:8px;height:520px}
.matrix .axis{font:18px var(--sans);color:var(--muted);display:flex;align-items:center;justify-content:center}
.matrix .cell{background:#fff;border:0.75px solid var(--line);font-size:26px;padding:12px;display:flex;align-items:center;justify-content:center;text-align:center}
.matrix .cell.high{background:#F3DED8}
.ungraded{font-size:18px;color:var(--muted);max-height:140px;overflow:auto;margin-top:12px}
.ungraded-h{font-family:var(--sans)}
#blackout{position:fixed;inset:0;background:#000;display:none;z-index:50}
#blackout.on{display:block}
#overview{position:fixed;inset:0;background:#2A2620;display:none;z-index:40;overflow:auto;padding:24px;grid-template-columns:repeat(auto-fill,minmax(320px,1fr));gap:16px}
#overview.on{display:grid}
.thumb{position:relative;aspect-ratio:16/9;overflow:hidden;cursor:pointer;background:var(--paper)}
.thumb .slide{display:flex;transform-origin:0 0}
.thumb .num{position:absolute;left:8px;bottom:6px;font:14px var(--sans);color:#fff;background:rgba(0,0,0,.55);padding:2px 8px}
#help{position:fixed;inset:0;display:none;z-index:60;align-items:center;justify-content:center;background:rgba(0,0,0,.5)}
#help.on{display:flex}
#help .panel{background:var(--paper);padding:32px 48px;font-size:20px;line-height:1.9}
kbd{font:16px var(--sans);border:1px solid var(--line);padding:0 6px;border-radius:3px}
#presenter{position:fixed;inset:0;display:none;z-index:30;background:#11161c;color:#e5e7eb;padding:16px;gap:16px;
grid-template-areas:"warn warn" "now side" "notes side";grid-template-columns:1.4fr 0.8fr;grid-template-rows:auto 1fr 1fr}
body.presenting #presenter{display:grid}
body.presenting #viewport{display:none}
#sync-warn{grid-area:warn;background:var(--seal);color:#fff;padding:8px 16px;display:none}
#sync-warn.on{display:block}
#pv-now-box{grid-area:now}
#pv-side{grid-area:side;display:flex;flex-direction:column;gap:16px}
#pv-notes{grid-area:notes;overflow:auto;font-size:18px;line-height:1.7}
.pv-box{position:relative;min-height:0;display:flex;flex-direction:column}
.pv-box .label{height:36px;font:16px var(--sans);color:#9ca3af}
.pv-scale{position:relative;flex:1;overflow:hidden}
.pv-scale .slide{display:flex;transform-origin:0 0}
.pv-scale .last{color:#9ca3af;font-size:20px;padding:24px}
#pv-next-box{flex:1}
#pv-timer .t{font:42px Georgia,serif;color:var(--seal)}
@page{size:1600px 900px;margin:0}
@media print{html,body{background:none;overflow:visible;height:auto}
#viewport{position:static;display:block}#stage{transform:none!important;width:auto;height:auto}
.slide,.slide.on{position:relative;display:flex;break-after:page;page-break-after:always}
.slide:last-child{break-after:auto;page-break-after:auto}
#blackout,#overview,#help,#presenter{display:none!important}}
)CSS";

// Positions count from 0 in cur and from 1 in the address: #3 opens index 2, #presenter/3 opens
// the presenter view there, and a number out of range opens the first slide. Windows talk by
// messages that carry the deck id; others are ignored. A window that receives "go" calls show with
// quiet set, or the two would answer each other without end. The presenter sends "hello" and shows
// the warning if no reply comes within 1.5 seconds. Element ids used here must match the markup in
// render_report_html.
constexpr std::string_view kScript = R"JS(
(function(){
var data=JSON.parse(document.getElementById('deck-data').textContent);
var slides=(data.deck&&data.deck.slides)||[];
var sid=data.sync_id||'d1';
var CH='quillmark-d1-deck-'+sid, KEY='quillmark-d1-sync-'+sid, AUD='d1-audience-'+sid, PRE='d1-presenter-'+sid;
var bc=null; try{ if(window.BroadcastChannel) bc=new BroadcastChannel(CH); }catch(e){ bc=null; }
var stage=document.getElementById('stage');
var els=Array.prototype.slice.call(stage.querySelectorAll('.slide'));
var n=els.length, cur=0, presenter=false, synced=false, started=Date.now();
var hash=location.hash.replace(/^#/,''), query=new URLSearchParams(location.search);
function clamp(i){ return (i>=0&&i<n)?i:0; }
if(hash.indexOf('presenter')===0||query.get('shot')==='presenter'){ presenter=true; var m=hash.match(/^presenter\/(\d+)$/); if(m) cur=clamp(parseInt(m[1],10)-1); }
else if(/^\d+$/.test(hash)) cur=clamp(parseInt(hash,10)-1);
else { var q=query.get('page')||query.get('shot'); if(q&&/^\d+$/.test(q)) cur=clamp(parseInt(q,10)-1); }
function send(type,extra){ var msg={type:type,deck:sid}; for(var k in extra) msg[k]=extra[k];
  if(bc){ try{ bc.postMessage(msg); }catch(e){} }
  try{ localStorage.setItem(KEY,JSON.stringify({t:Date.now(),msg:msg})); }catch(e){} }
function fit(){ var s=Math.min(window.innerWidth/1600,window.innerHeight/900); stage.style.transform='scale('+s+')'; }
function scaleInto(box,node){ var w=box.clientWidth||320, h=box.clientHeight||180; var s=Math.min(w/1600,h/900); node.style.transform='scale('+s+')'; }
function cloneSlide(i){ var c=els[i].cloneNode(true); c.classList.add('on'); return c; }
function fmt(sec){ var m=Math.floor(sec/60), s=sec%60; return (m<10?'0':'')+m+':'+(s<10?'0':'')+s; }
function esc(t){ var d=document.createElement('div'); d.textContent=t==null?'':String(t); return d.innerHTML; }
var total=0; slides.forEach(function(s){ total+=(s.note&&s.note.seconds)||0; });
function renderPresenter(){
  var now=document.getElementById('pv-now'), next=document.getElementById('pv-next');
  now.innerHTML=''; var a=cloneSlide(cur); now.appendChild(a); scaleInto(now,a);
  next.innerHTML='';
  if(cur+1<n){ var b=cloneSlide(cur+1); next.appendChild(b); scaleInto(next,b); }
  else { var l=document.createElement('div'); l.className='last'; l.textContent='已是最后一页'; next.appendChild(l); }
  var note=(slides[cur]&&slides[cur].note)||{purpose:'',points:[],transition:'',seconds:0};
  var pts=(note.points||[]).map(function(p){ return '<li>'+esc(p)+'</li>'; }).join('');
  document.getElementById('pv-notes').innerHTML='<h3>本页目的</h3><p>'+esc(note.purpose)+'</p><h3>要讲的点</h3><ul>'+pts+
    '</ul><h3>转到下一页</h3><p>'+esc(note.transition||'（无）')+'</p><h3>计划时长</h3><p>'+esc(note.seconds+' 秒')+'</p>';
  document.getElementById('plan-line').textContent='本页计划 '+note.seconds+' 秒 · 总计划 '+fmt(total);
}
function show(i,quiet){
  cur=((i%n)+n)%n;
  els.forEach(function(el,k){ el.classList.toggle('on',k===cur); });
  if(presenter) renderPresenter();
  else { try{ history.replaceState(null,'','#'+(cur+1)); }catch(e){} }
  if(!quiet) send('go',{index:cur});
}
function toggleBlack(force){ var b=document.getElementById('blackout'); if(force===undefined) b.classList.toggle('on'); else b.classList.toggle('on',!!force); }
function openOverview(){
  var ov=document.getElementById('overview'); ov.innerHTML='';
  els.forEach(function(el,k){ var t=document.createElement('div'); t.className='thumb'; var c=cloneSlide(k); t.appendChild(c);
    var num=document.createElement('span'); num.className='num'; num.textContent=String(k+1); t.appendChild(num);
    t.addEventListener('click',function(e){ e.stopPropagation(); ov.classList.remove('on'); show(k); });
    ov.appendChild(t); });
  ov.classList.add('on');
  Array.prototype.forEach.call(ov.querySelectorAll('.thumb'),function(t){ var s=t.clientWidth/1600; t.firstChild.style.transform='scale('+s+')'; });
}
function closeLayers(){ document.getElementById('overview').classList.remove('on'); toggleBlack(false); document.getElementById('help').classList.remove('on'); }
function fullScreen(){ var d=document.documentElement; if(document.fullscreenElement){ document.exitFullscreen&&document.exitFullscreen(); } else if(d.requestFullscreen){ d.requestFullscreen().catch(function(){}); } }
function openPresenter(){ var u=location.href.split('#')[0]+'#presenter/'+(cur+1); window.open(u,PRE); }
var warnTimer=null;
function greet(){ synced=false; send('hello',{index:cur}); if(warnTimer) clearTimeout(warnTimer);
  warnTimer=setTimeout(function(){ if(!synced) document.getElementById('sync-warn').classList.add('on'); },1500); }
function receive(msg){
  if(!msg||msg.deck!==sid) return;
  if(msg.type==='go'&&typeof msg.index==='number') show(msg.index,true);
  else if(msg.type==='hello'){ if(presenter){ synced=true; document.getElementById('sync-warn').classList.remove('on'); send('go',{index:cur}); } else { send('ack',{}); } }
  else if(msg.type==='ack'){ if(presenter){ synced=true; document.getElementById('sync-warn').classList.remove('on'); } }
  else if(msg.type==='black'&&!presenter) toggleBlack(msg.on);
}
if(bc) bc.onmessage=function(e){ receive(e.data); };
window.addEventListener('storage',function(e){ if(e.key!==KEY||!e.newValue) return; try{ receive(JSON.parse(e.newValue).msg); }catch(x){} });
document.addEventListener('keydown',function(e){
  var k=e.key;
  if(k==='?'||(e.shiftKey&&k==='/')){ document.getElementById('help').classList.toggle('on'); e.preventDefault(); return; }
  if(k==='ArrowRight'||k===' '||k==='PageDown'){ show(cur+1); e.preventDefault(); }
  else if(k==='ArrowLeft'||k==='PageUp'){ show(cur-1); e.preventDefault(); }
  else if(k==='Home'){ show(0); e.preventDefault(); }
  else if(k==='End'){ show(n-1); e.preventDefault(); }
  else if(k==='f'||k==='F') fullScreen();
  else if(k==='b'||k==='B'){ if(presenter){ send('black',{}); } else toggleBlack(); }
  else if(k==='o'||k==='O') openOverview();
  else if(k==='p'||k==='P') openPresenter();
  else if(k==='Escape') closeLayers();
});
document.addEventListener('click',function(e){
  if(presenter) return;
  if(e.target.closest('button')||e.target.closest('#help')||e.target.closest('#overview')) return;
  show(cur+1);
});
document.getElementById('btn-reset').addEventListener('click',function(){ started=Date.now(); });
document.getElementById('btn-open').addEventListener('click',function(){ window.open(location.href.split('#')[0]+'#'+(cur+1),AUD); greet(); });
if(presenter){
  document.body.classList.add('presenting');
  setInterval(function(){ document.getElementById('elapsed').textContent=fmt(Math.floor((Date.now()-started)/1000)); },250);
  show(cur,true); greet();
  window.addEventListener('resize',renderPresenter);
} else {
  fit(); window.addEventListener('resize',fit); show(cur,true); send('hello',{index:cur});
  if(hash==='overview') openOverview();
}
})();
)JS";

}  // namespace

// Gives the id that ties an audience window to its presenter window: an FNV-1a hash of the title's
// bytes and the slide count, written as "d1-" and 16 hex digits. Text on the slides does not enter
// it, so rewording a slide keeps the id, while adding one changes it. It is a label, not a
// checksum of the content.
std::string deck_sync_id(const Deck& deck) {
    constexpr uint64_t kPrime = 0x100000001b3ULL;
    uint64_t h = 0xcbf29ce484222325ULL;
    // Read as unsigned, since a UTF-8 byte above 0x7F in a signed char would be sign-extended and
    // flip the upper bits of the hash on some platforms.
    for (unsigned char c : deck.title) {
        h ^= c;
        h *= kPrime;
    }
    // The count is mixed in with the same two steps as a byte. Overflow in the multiplication is
    // intended: unsigned arithmetic wraps in a defined way.
    h ^= static_cast<uint64_t>(deck.slides.size());
    h *= kPrime;
    char buf[24];
    // Zero padding keeps the id at 19 characters even when the hash has leading zeros. The cast
    // matches %llx on platforms where uint64_t is unsigned long.
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return std::string("d1-") + buf;
}

// Gives the slide's body as a small line above its main content, or an empty string when the body
// is absent or blank, so callers can append the result without a test.
std::string render_slide_lead_in(const Slide& slide) {
    if (!slide.body || is_blank(*slide.body)) return {};
    return "<p class=\"lead-in\">" + esc(core::trim_unicode_whitespace(*slide.body)) + "</p>";
}

// Renders header and rows, with coloured tags in the risk column when risk_tags is set and such a
// column is found. Rows need not match the header's width: under two headings a row of one cell
// gets one empty cell added, and a row of three keeps its third.
std::string render_slide_table_html(const SlideTable& table, bool risk_tags) {
    const auto risk = risk_tags ? find_risk_column(table.header) : std::nullopt;
    std::string out = "<table class=\"mini\"><thead><tr>";
    for (const auto& h : table.header) out += "<th>" + esc(h) + "</th>";
    out += "</tr></thead><tbody>";
    for (const auto& row : table.rows) {
        out += "<tr>";
        for (size_t c = 0; c < row.size(); ++c) {
            const std::string& t = row[c];
            // The cell must be exactly one of the three grades. "高 " with a trailing space stays
            // plain text, since cells are not trimmed here.
            if (risk && c == *risk && (t == "高" || t == "中" || t == "低")) {
                const char* cls = t == "高" ? "h" : t == "中" ? "m" : "l";
                out += "<td><span class=\"tag " + std::string(cls) + "\">" + esc(t) + "</span></td>";
            } else {
                out += "<td>" + esc(t) + "</td>";
            }
        }
        // Starts at the row's own width, so the loop does nothing for rows as wide as the header
        // or wider.
        for (size_t c = row.size(); c < table.header.size(); ++c) out += "<td></td>";
        out += "</tr>";
    }
    return out + "</tbody></table>";
}

bool has_external_resource(std::string_view html) {
    // HTML names ignore case, so the search runs on a lowered copy and its patterns are written in
    // lower case.
    const std::string t = core::ascii_lower(html);
    if (t.find("<link") != std::string::npos) return true;
    // Each opening script tag is searched up to its ">" for src=, and even a relative source
    // counts, since the page's scripts are inline. Stepping by 7 passes over "<script" itself.
    for (size_t at = t.find("<script"); at != std::string::npos; at = t.find("<script", at + 7)) {
        const size_t end = t.find('>', at);
        // A tag that is never closed is searched to the end of the text.
        if (t.substr(at, end == std::string::npos ? std::string::npos : end - at).find("src=") != std::string::npos)
            return true;
    }
    if (t.find("@import") != std::string::npos) return true;
    // In CSS just data: passes, bare or after one quote mark. Relative paths such as url(a.png)
    // count as external, and so does a url( with nothing behind it.
    for (size_t at = t.find("url("); at != std::string::npos; at = t.find("url(", at + 4)) {
        size_t p = at + 4;
        while (p < t.size() && (t[p] == ' ' || t[p] == '\t' || t[p] == '\n' || t[p] == '\r' || t[p] == '\f')) ++p;
        const std::string_view arg = std::string_view(t).substr(p);
        if (!arg.starts_with("data:") && !arg.starts_with("'data:") && !arg.starts_with("\"data:")) return true;
    }
    // href / src / srcset = value, the value quoted or bare.
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    // Names are found as bare substrings, so "src" also hits the start of "srcset"; there the next
    // character is not "=" and the hit is passed over. Unlike url(), a relative value or an anchor
    // such as "#3" is accepted here.
    for (std::string_view name : {"srcset", "href", "src"}) {
        for (size_t at = t.find(name); at != std::string::npos; at = t.find(name, at + 1)) {
            size_t p = at + name.size();
            while (p < t.size() && space(t[p])) ++p;
            if (p >= t.size() || t[p] != '=') continue;
            ++p;
            while (p < t.size() && space(t[p])) ++p;
            if (p >= t.size()) continue;
            std::string value;
            // A quoted value runs to the next quote of the same kind; with no such quote there is
            // no value to judge, and the search moves on to the next hit.
            if (t[p] == '\'' || t[p] == '"') {
                const size_t close = t.find(t[p], p + 1);
                if (close == std::string::npos) continue;
                value = t.substr(p + 1, close - p - 1);
            } else {
                // A bare value ends at white space or ">". In "<a HREF = //x/>" the spaces around
                // "=" are skipped and the value is "//x/", which the list below matches.
                size_t q = p;
                while (q < t.size() && !space(t[q]) && t[q] != '>') ++q;
                value = t.substr(p, q - p);
            }
            for (std::string_view bad : {"http:", "https:", "//", "javascript:"})
                if (std::string_view(value).starts_with(bad)) return true;
        }
    }
    return false;
}

// Produces the whole page, or an error message meant for display. Title and foot are worked out
// once and used for both the markup and the JSON, so the two cannot differ.
std::expected<std::string, std::string> render_report_html(const Deck& deck, const IdentityContext& context) {
    const std::string kicker = display_title(deck, context);
    const std::string foot = foot_text(context);
    core::Json payload = core::Json::object();
    payload["kicker"] = kicker;
    payload["foot"] = foot;
    // The script builds its channel and storage names from this field, and windows meet only if
    // they read the same value.
    payload["sync_id"] = deck_sync_id(deck);
    payload["deck"] = deck_json(deck);
    std::string json;
    try {
        // Invalid UTF-8 is replaced instead of throwing, so one bad byte does not cost the whole
        // deck. Output is compact and keeps non-ASCII characters as they are, which is why
        // embedded_json has to look for U+2028 itself.
        json = payload.dump(-1, ' ', false, core::Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        // An exception from the serializer ends here as an error value, in keeping with the
        // function's return type.
        return std::unexpected(std::string("序列化讲演 JSON 失败: ") + e.what());
    }
    std::string out = "<!DOCTYPE html>";
    out += kComment;
    out += "<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
           "content=\"width=device-width, initial-scale=1\"><title>" +
           esc(kicker) + "</title><style>";
    out += kStyle;
    out += "</style></head><body><div id=\"blackout\"></div><div id=\"overview\"></div>";
    // This list describes the key handler in kScript; a key changed there has to be changed here
    // by hand.
    out += "<div id=\"help\"><div class=\"panel\"><h2>快捷键</h2><ul>"
           "<li><kbd>→</kbd> / <kbd>空格</kbd> / 点击　下一页</li>"
           "<li><kbd>←</kbd>　上一页</li>"
           "<li><kbd>F</kbd>　全屏</li>"
           "<li><kbd>B</kbd>　黑屏</li>"
           "<li><kbd>O</kbd>　全览缩略图</li>"
           "<li><kbd>P</kbd>　演讲者模式</li>"
           "<li><kbd>?</kbd>　本说明</li>"
           "<li><kbd>Esc</kbd>　关闭浮层 / 黑屏 / 全览</li>"
           "<li>打印请选择「另存为 PDF」，纸张自动按 16:9</li></ul></div></div>";
    out += "<div id=\"viewport\"><div id=\"stage\">";
    // Slides are written out in full in deck order. The script finds a slide's note by the same
    // position in the JSON, so both must follow deck.slides without gaps.
    for (size_t i = 0; i < deck.slides.size(); ++i) out += slide_html(deck.slides[i], i, deck.slides.size(), kicker, foot, context);
    out += "</div></div>";
    // The presenter view is part of every page and hidden by the stylesheet; the same file serves
    // both windows, and the address decides which one it becomes.
    out += "<div id=\"presenter\"><div id=\"sync-warn\">未能与观众窗口同步（浏览器可能限制本地文件之间的通信）。"
           "请改用 Chrome / Edge 打开本文件，或在同一窗口里用 ← → 翻页并看下方备注</div>"
           "<div class=\"pv-box\" id=\"pv-now-box\"><div class=\"label\">当前页</div>"
           "<div class=\"pv-scale\" id=\"pv-now\"></div></div>"
           "<div id=\"pv-side\"><div class=\"pv-box\" id=\"pv-next-box\"><div class=\"label\">下一页</div>"
           "<div class=\"pv-scale\" id=\"pv-next\"></div></div>"
           "<div id=\"pv-timer\"><div>已用时间</div><div class=\"t\" id=\"elapsed\">00:00</div>"
           "<div id=\"plan-line\"></div><p><button type=\"button\" id=\"btn-reset\">重置计时</button> "
           "<button type=\"button\" id=\"btn-open\">打开观众窗口</button></p></div></div>"
           "<div id=\"pv-notes\"></div></div>";
    // The JSON must come before the script, which parses it as soon as it runs. Its type keeps the
    // browser from executing it.
    out += "<script type=\"application/json\" id=\"deck-data\">" + embedded_json(std::move(json)) + "</script>";
    // Placed at the end of the body because the script looks up the stage, buttons and slides at
    // once, without waiting for the page to load.
    out += "<script>";
    out += kScript;
    out += "</script></body></html>";
    // Runs on the finished text, so whatever is added to the page above is covered, including the
    // style, the script and the deck's own words.
    if (has_external_resource(out)) return std::unexpected(std::string("讲演 HTML 含禁止的外链资源"));
    return out;
}

}  // namespace qm::export_design
