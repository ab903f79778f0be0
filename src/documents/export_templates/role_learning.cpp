// Paragraph roles, dominant run styles and the three-sample votes, the role
// styles of the style sheet, and captions.
#include <fmt/format.h>

#include <algorithm>

#include "foundation/core/utf8.h"
#include "documents/export_templates/learners_internal.h"

namespace qm::export_templates {
namespace {

// Makes style ids and names comparable: "Heading 1", "heading_1" and "HEADING-1" all become
// "heading1". Chinese names hold none of the dropped characters and can be compared directly.
std::string normalized_style_name(std::string_view text) {
    std::string out;
    for (char c : core::ascii_lower(text))
        if (c != ' ' && c != '_' && c != '-') out.push_back(c);
    return out;
}

// Builds the key under which the source of a field is recorded, in the form head.role.field. The
// role indexes kRoleNames unchecked, so it must be valid there.
std::string key(std::string_view pattern_head, int role, std::string_view field) {
    return fmt::format("{}.{}.{}", pattern_head, kRoleNames[std::size_t(role)], field);
}

// Returns a pointer into the profile, so a write through it changes the profile itself. It is null
// for title (0) and body (4), and when the profile has no heading pagination, so callers must test
// it. Role 2 with keep_lines gives h2_keep_lines.
bool* heading_pagination_field(StoredStyleProfile& p, int role, bool keep_lines) {
    if (role < 1 || role > 3 || !p.presentation || !p.presentation->heading_pagination) return nullptr;
    auto& h = *p.presentation->heading_pagination;
    bool* next[] = {&h.h1_keep_next, &h.h2_keep_next, &h.h3_keep_next};
    bool* lines[] = {&h.h1_keep_lines, &h.h2_keep_lines, &h.h3_keep_lines};
    return keep_lines ? lines[role - 1] : next[role - 1];
}

// Samples that leave the field unset are dropped and do not vote. Ten samples of which three name
// a font give three values. The getters return copies, which the const reference keeps alive for
// the loop body.
template <class T, class Get>
std::vector<T> field_values(const std::vector<StyleProps>& samples, Get get) {
    std::vector<T> out;
    for (const StyleProps& s : samples)
        if (const auto& v = get(s)) out.push_back(*v);
    return out;
}

// Weighted brightness in thousandths, from 0 for black to 255000 for white, since the weights add
// up to 1000. For 263238 the bytes are 38, 50 and 56, giving 11362 + 29350 + 6384 = 47096.
// Anything but six hex digits, with or without a leading #, gives no value.
std::optional<std::uint32_t> luminance(std::string_view color) {
    if (color.starts_with('#')) color.remove_prefix(1);
    const auto hex = normalize_hex_color(color);
    if (!hex || color.size() != 6) return std::nullopt;
    const auto byte = [&](std::size_t at) { return std::uint32_t(std::stoul(hex->substr(at, 2), nullptr, 16)); };
    return byte(0) * 299 + byte(2) * 587 + byte(4) * 114;
}

}  // namespace

// Returns the role (0 title, 1 to 3 headings, 4 body) and a rank that settles which style wins
// when several claim one role. A match on the id outranks a match on the name, and bodytext ranks
// lowest for the body. The order of the tests matters too: a style with id heading1 but name title
// is taken as a title, because the title tests run first.
std::optional<std::pair<int, int>> classify_style(const StyleDefinition& style) {
    if (!is_paragraph_style(style)) return std::nullopt;
    const std::string id = normalized_style_name(style.style_id);
    const std::string name = normalized_style_name(style.name.value_or(""));
    if (id == "title") return std::pair{0, 2};
    if (name == "title" || name == "标题") return std::pair{0, 1};
    for (int n = 1; n <= 3; ++n) {
        const std::string heading = fmt::format("heading{}", n);
        if (id == heading) return std::pair{n, 2};
        if (name == heading) return std::pair{n, 1};
    }
    if (id == "normal") return std::pair{4, 3};
    if (name == "normal" || name == "正文") return std::pair{4, 2};
    if (id == "bodytext") return std::pair{4, 1};
    return std::nullopt;
}

// Tries three signs in falling order: the name or id of the paragraph's style, the outline level
// of that style, then the outline level that is effective on the paragraph. An unknown style id
// simply falls through to the last one.
std::optional<int> paragraph_role(const WordParagraph& paragraph, const StyleCatalog& catalog) {
    if (paragraph.style_id) {
        const auto it = catalog.styles.find(*paragraph.style_id);
        if (it != catalog.styles.end()) {
            if (const auto c = classify_style(it->second)) return c->first;
            if (const auto level = style_outline_heading_level(it->second)) return *level;
        }
    }
    const StyleProps effective = effective_paragraph_props(paragraph, catalog);
    // Outline levels count from 0, so level 0 is role 1 and level 2 is role 3. Deeper levels give
    // no role, which collect_role_samples then treats as body.
    if (effective.outline_level && *effective.outline_level <= 2) return *effective.outline_level + 1;
    return std::nullopt;
}

// Layers the sources from weak to strong: paragraph base, then the run's character style, then the
// properties set on the run itself.
RunStyle run_style_of_run(const WordRun& run, const RunStyle& base, const StyleCatalog& catalog) {
    RunStyle out = base;
    if (run.style_id)
        if (const auto resolved = resolve_style(catalog, *run.style_id)) overlay_run_style(out, run_style_part(*resolved));
    overlay_run_style(out, run.props);
    // Alignment belongs to the paragraph, so whatever the overlays brought in is replaced by the
    // base value.
    out.alignment = base.alignment;
    return out;
}

// Finds the dominant look of a paragraph by a separate vote for each field. The result can
// therefore combine the font of some runs with the colour of others. Each run has one vote,
// however long its text is.
std::optional<RunStyle> paragraph_run_style(const WordParagraph& paragraph, const StyleCatalog& catalog) {
    const StyleProps effective = effective_paragraph_props(paragraph, catalog);
    const RunStyle base = run_style_part(effective);
    std::vector<RunStyle> runs;
    for (const WordRun& r : paragraph.runs)
        if (!core::is_blank(r.text)) runs.push_back(run_style_of_run(r, base, catalog));
    // A paragraph without visible text still yields a result if it has an alignment; that result
    // then holds the alignment alone.
    if (runs.empty() && !effective.alignment) return std::nullopt;
    RunStyle out;
    auto pick = [&](auto member) {
        std::vector<std::decay_t<decltype(*(runs.front().*member))>> values;
        for (const RunStyle& r : runs)
            if (r.*member) values.push_back(*(r.*member));
        if (const auto winner = vote(values)) out.*member = winner->first;
    };
    if (!runs.empty()) {
        pick(&RunStyle::east_asia);
        pick(&RunStyle::ascii);
        pick(&RunStyle::color);
        pick(&RunStyle::half_point);
        std::vector<bool> bold;
        // Unset bold counts as not bold here, unlike the other fields, which skip unset runs. So
        // bold is set whenever there is a run with text, and the vote below has at least one
        // value.
        for (const RunStyle& r : runs) bold.push_back(r.bold.value_or(false));
        out.bold = vote(bold)->first;
    }
    out.alignment = effective.alignment;
    return out;
}

std::optional<RunStyle> first_paragraph_run_style(const std::vector<const WordParagraph*>& paragraphs,
                                                  const StyleCatalog& catalog) {
    for (const WordParagraph* p : paragraphs)
        if (auto r = paragraph_run_style(*p, catalog)) return r;
    return std::nullopt;
}

// Sorts the ordinary text paragraphs into one sample list per role. Table cells, page breaks,
// bordered or shaded paragraphs, captions and contents entries are left out, because their special
// look would distort the votes.
std::array<std::vector<StyleProps>, 5> collect_role_samples(const ParsedWordPart& part, const StyleCatalog& catalog) {
    std::array<std::vector<StyleProps>, 5> out;
    std::optional<std::size_t> first_break;
    for (std::size_t i = 0; i < part.paragraphs.size(); ++i)
        if (part.paragraphs[i].page_break) {
            first_break = i;
            break;
        }
    for (std::size_t i = 0; i < part.paragraphs.size(); ++i) {
        const WordParagraph& p = part.paragraphs[i];
        if (!paragraph_has_text(p) || p.in_table || p.page_break || !p.borders.empty() || p.shading) continue;
        if (p.style_id && (ascii_iequals(*p.style_id, "Caption") || p.style_id->starts_with("TOC"))) continue;
        StyleProps sample = effective_paragraph_props(p, catalog);
        // The dominant run style is laid over the paragraph properties, so direct formatting of
        // the text counts and not just the paragraph style.
        if (const auto run = paragraph_run_style(p, catalog)) sample = with_run_style(std::move(sample), *run);
        const int role = paragraph_role(p, catalog).value_or(4);
        // Body text before the first page break or centred is not used as a sample, as it may
        // belong to a cover. With the first break at index 12, a body paragraph at index 5 is
        // dropped but a heading there is kept. Without a break, position plays no part.
        if (role == 4 && ((first_break && i < *first_break) || sample.alignment == Alignment::Center)) continue;
        out[std::size_t(role)].push_back(std::move(sample));
    }
    return out;
}

// Fills in fields of one role by majority, but only those whose source is still Fallback, so
// values already extracted or inferred stay. Style sheet values therefore have to be applied
// before this runs if they are to take precedence.
void learn_role_from_samples(LearningState& state, int role, const std::vector<StyleProps>& samples) {
    StoredStyleProfile& p = state.profile;
    auto& look = p.roles[std::size_t(role)];
    auto& spacing = p.paragraph_spacing[std::size_t(role)];
    // The key must already be in state.sources, because at() does not add a missing one.
    auto fallback = [&](const std::string& k) { return state.sources.at(k) == FieldSource::Fallback; };
    // Writes the winner of one field when three samples agree and its key is still open.
    auto learn = [&](auto values, const std::string& k, auto write) {
        const auto winner = vote(values);
        // Three votes for the winning value are needed, not three samples: values A, A, A, B, B
        // give A with count 3, while A, A, B change nothing. The winner is returned even when it
        // is not written, so callers that reuse it must repeat both checks.
        if (!winner || winner->second < 3 || !fallback(k)) return winner;
        write(winner->first);
        state.mark_field_inferred(k, winner->second);
        return winner;
    };
    learn(field_values<std::string>(samples, [](const StyleProps& s) { return s.east_asia; }), key("roles", role, "east_asia"),
          [&](const std::string& v) { look.east_asia = v; });
    learn(field_values<std::string>(samples, [](const StyleProps& s) { return s.ascii; }), key("roles", role, "ascii"),
          [&](const std::string& v) { look.ascii = v; });
    learn(field_values<std::uint16_t>(samples, [](const StyleProps& s) { return s.half_point; }),
          key("roles", role, "half_point"), [&](std::uint16_t v) { look.half_point = v; });
    learn(field_values<bool>(samples, [](const StyleProps& s) { return s.bold; }), key("roles", role, "bold"),
          [&](bool v) { look.bold = v; });
    const auto alignment = learn(field_values<Alignment>(samples, [](const StyleProps& s) { return s.alignment; }),
                                 key("roles", role, "alignment"), [&](Alignment v) { look.alignment = v; });
    // The body alignment is held twice, in the role and in body_alignment, each with its own
    // source key. The second copy is tested separately, since one key may be closed while the
    // other is open.
    if (role == 4 && alignment && alignment->second >= 3 && fallback("body_alignment")) {
        p.body_alignment = alignment->first;
        state.mark_field_inferred("body_alignment", alignment->second);
    }
    // Role colours exist only in the presentation layer; without it the colour votes are not even
    // counted.
    if (p.presentation && p.presentation->colors)
        learn(field_values<std::string>(samples, [](const StyleProps& s) { return s.color; }), key("roles", role, "color"),
              [&](const std::string& v) { p.presentation->colors->roles[std::size_t(role)] = v; });
    learn(field_values<std::uint16_t>(samples, [](const StyleProps& s) { return s.before; }),
          key("paragraph_spacing", role, "before"), [&](std::uint16_t v) { spacing.before = v; });
    learn(field_values<std::uint16_t>(samples, [](const StyleProps& s) { return s.after; }),
          key("paragraph_spacing", role, "after"), [&](std::uint16_t v) { spacing.after = v; });
    const auto line = learn(field_values<LineSpacing>(samples, [](const StyleProps& s) { return s.line; }),
                            key("paragraph_spacing", role, "line"), [&](const LineSpacing& v) { spacing.line = v; });
    // The body line spacing has a second copy as well, under the same rule as body_alignment.
    if (role == 4 && line && line->second >= 3 && fallback("body_line_spacing")) {
        p.body_line_spacing = line->first;
        state.mark_field_inferred("body_line_spacing", line->second);
    }
    // The winner goes to the role's spacing and also to the heading pagination, so that the two
    // places agree.
    learn(field_values<bool>(samples, [](const StyleProps& s) { return s.keep_next; }),
          key("paragraph_spacing", role, "keep_next"), [&](bool v) {
              spacing.keep_next = v;
              set_heading_keep_next(p, role, v);
          });
    // The value is stored only in the heading pagination, although its source key uses the
    // paragraph_spacing head.
    if (role >= 1 && role <= 3)
        if (bool* field = heading_pagination_field(p, role, true))
            learn(field_values<bool>(samples, [](const StyleProps& s) { return s.keep_lines; }),
                  key("paragraph_spacing", role, "keep_lines"), [&](bool v) { *field = v; });
    if (role == 4) {
        std::vector<std::uint8_t> chars;
        // Turns first-line indents into whole characters, rounded to nearest if a character is 280
        // twips as in apply_role_style. The upper bound then keeps the count in eight bits: 71539
        // + 140 is 71679, which gives 255, and one twip more would give 256. Samples without a
        // positive indent cast no vote, so they do not count as zero.
        for (const StyleProps& s : samples)
            if (s.first_line && *s.first_line >= 1 && *s.first_line <= 71539)
                chars.push_back(std::uint8_t((std::uint32_t(*s.first_line) + 140) / kCharacterWidthTwips));
        const auto winner = vote(chars);
        if (winner && winner->second >= 3 && fallback("first_line_indent_chars")) {
            p.first_line_indent_chars = winner->first;
            state.mark_field_inferred("first_line_indent_chars", winner->second);
        }
    }
}

// Does nothing for title and body or when there is no heading pagination, so callers need not
// check first.
void set_heading_keep_next(StoredStyleProfile& profile, int role, bool value) {
    if (bool* field = heading_pagination_field(profile, role, false)) *field = value;
}

// Votes on the fields of a presentation text style, again with three equal values as the minimum.
// It does not look at the recorded sources, so a winner replaces whatever the target held. A null
// target means the layer is absent, and then neither values nor sources change.
void learn_text_style(LearningState& state, const std::vector<RunStyle>& samples, std::string_view prefix,
                      StoredPresentationTextStyle* target) {
    if (target == nullptr) return;
    std::vector<std::pair<std::string, std::uint64_t>> marks;
    auto learn = [&](auto member, std::string_view field, auto write) {
        std::vector<std::decay_t<decltype(*(samples.front().*member))>> values;
        for (const RunStyle& r : samples)
            if (r.*member) values.push_back(*(r.*member));
        const auto winner = vote(values);
        if (!winner || winner->second < 3) return;
        write(winner->first);
        marks.emplace_back(fmt::format("{}.{}", prefix, field), winner->second);
    };
    if (samples.empty()) return;
    learn(&RunStyle::east_asia, "east_asia", [&](const std::string& v) { target->east_asia = v; });
    learn(&RunStyle::ascii, "ascii", [&](const std::string& v) { target->ascii = v; });
    learn(&RunStyle::half_point, "half_point", [&](std::uint16_t v) { target->half_point = v; });
    learn(&RunStyle::bold, "bold", [&](bool v) { target->bold = v; });
    learn(&RunStyle::color, "color", [&](const std::string& v) { target->color = v; });
    learn(&RunStyle::alignment, "alignment", [&](Alignment v) { target->alignment = v; });
    for (const auto& [k, count] : marks) state.mark_field_inferred(k, count);
}

// Records sources only and writes no values; it has to be paired with a step that copies the same
// set fields, such as apply_run_style_to_text_style.
void mark_text_style_extracted(LearningState& state, std::string_view prefix, const RunStyle& s) {
    if (s.east_asia) state.mark_field_extracted(fmt::format("{}.east_asia", prefix));
    if (s.ascii) state.mark_field_extracted(fmt::format("{}.ascii", prefix));
    if (s.half_point) state.mark_field_extracted(fmt::format("{}.half_point", prefix));
    if (s.bold) state.mark_field_extracted(fmt::format("{}.bold", prefix));
    if (s.color) state.mark_field_extracted(fmt::format("{}.color", prefix));
    if (s.alignment) state.mark_field_extracted(fmt::format("{}.alignment", prefix));
}

void learn_captions(const ParsedWordPart& part, const StyleCatalog& catalog, LearningState& state) {
    StoredStyleProfile& p = state.profile;
    // Size and colour of the body are read from the profile as it stands, so the body role must be
    // settled before captions are judged against it.
    const std::uint32_t body_size = p.roles[4].half_point;
    const std::string body_color =
        p.presentation && p.presentation->colors ? p.presentation->colors->roles[4] : std::string("263238");
    std::vector<RunStyle> captions;
    for (const WordParagraph& para : part.paragraphs) {
        if (!paragraph_has_text(para) || para.in_table) continue;
        const RunStyle run = paragraph_run_style(para, catalog).value_or(RunStyle{});
        bool caption = para.style_id && ascii_iequals(*para.style_id, "Caption");
        // Without a Caption style, a paragraph after a table qualifies only if it is at least one
        // point smaller than the body. Sizes are half points: with a body of 28, a size of 26
        // passes and 27 does not.
        if (!caption && para.after_table && run.half_point && std::min<std::uint32_t>(*run.half_point + 2u, 65535) <= body_size &&
            run.color) {
            const auto mine = luminance(*run.color);
            const auto body = luminance(body_color);
            // It must also be clearly lighter than the body. Against 263238 at 47096 the limit is
            // 55096, so the grey 666666 at 102000 passes. A colour that cannot be read on either
            // side rules the paragraph out.
            caption = mine && body && *mine > *body + 8000;
        }
        if (caption) captions.push_back(run);
    }
    StoredPresentationTextStyle* target =
        p.presentation && p.presentation->caption ? &p.presentation->caption->text : nullptr;
    learn_text_style(state, captions, "caption", target);
}

// Copies each field the style sets into the role and marks it extracted; unset fields keep their
// value and source. There is no check of earlier sources, so the last call wins and callers must
// go from general to specific.
void apply_role_style(LearningState& state, int role, const StyleProps& s) {
    StoredStyleProfile& p = state.profile;
    auto& look = p.roles[std::size_t(role)];
    auto& spacing = p.paragraph_spacing[std::size_t(role)];
    if (s.east_asia) {
        look.east_asia = *s.east_asia;
        state.mark_field_extracted(key("roles", role, "east_asia"));
    }
    if (s.ascii) {
        look.ascii = *s.ascii;
        state.mark_field_extracted(key("roles", role, "ascii"));
    }
    if (s.half_point) {
        look.half_point = *s.half_point;
        state.mark_field_extracted(key("roles", role, "half_point"));
    }
    if (s.bold) {
        look.bold = *s.bold;
        state.mark_field_extracted(key("roles", role, "bold"));
    }
    if (s.alignment) {
        look.alignment = *s.alignment;
        state.mark_field_extracted(key("roles", role, "alignment"));
        if (role == 4) {
            p.body_alignment = *s.alignment;
            state.mark_field_extracted("body_alignment");
        }
    }
    // Without a colour layer the value has nowhere to go, and its key is left unmarked.
    if (s.color && p.presentation && p.presentation->colors) {
        p.presentation->colors->roles[std::size_t(role)] = *s.color;
        state.mark_field_extracted(key("roles", role, "color"));
    }
    if (s.before) {
        spacing.before = *s.before;
        state.mark_field_extracted(key("paragraph_spacing", role, "before"));
    }
    if (s.after) {
        spacing.after = *s.after;
        state.mark_field_extracted(key("paragraph_spacing", role, "after"));
    }
    if (s.line) {
        spacing.line = *s.line;
        state.mark_field_extracted(key("paragraph_spacing", role, "line"));
        if (role == 4) {
            p.body_line_spacing = *s.line;
            state.mark_field_extracted("body_line_spacing");
        }
    }
    if (s.keep_next) {
        spacing.keep_next = *s.keep_next;
        state.mark_field_extracted(key("paragraph_spacing", role, "keep_next"));
        set_heading_keep_next(p, role, *s.keep_next);
    }
    // The key is marked only when a field was really written, so title and body never get one
    // here.
    if (s.keep_lines)
        if (bool* field = heading_pagination_field(p, role, true)) {
            *field = *s.keep_lines;
            state.mark_field_extracted(key("paragraph_spacing", role, "keep_lines"));
        }
    // Zero and hanging indents leave the stored count as it is. Others are rounded to nearest: 480
    // gives 620 / 280 = 2, and 100 gives 240 / 280 = 0.
    if (role == 4 && s.first_line && *s.first_line > 0 && *s.first_line < 71540) {
        p.first_line_indent_chars = std::uint8_t(std::min<std::uint32_t>((std::uint32_t(*s.first_line) + 140) / 280, 255));
        state.mark_field_extracted("first_line_indent_chars");
    }
}

// Copies set fields only, so a partial run style refines the target instead of clearing it.
// Recording the source is left to the caller.
void apply_run_style_to_text_style(StoredPresentationTextStyle& target, const RunStyle& run) {
    if (run.east_asia) target.east_asia = *run.east_asia;
    if (run.ascii) target.ascii = *run.ascii;
    if (run.half_point) target.half_point = *run.half_point;
    if (run.bold) target.bold = *run.bold;
    if (run.color) target.color = *run.color;
    if (run.alignment) target.alignment = *run.alignment;
}

// Works from general to specific, because each apply_role_style call overwrites the one before:
// document defaults for all five roles, then the best named style per role, then styles known by
// outline level alone. Putting the defaults last would wipe out the styles' own values.
void apply_catalog_to_roles(const StyleCatalog& catalog, LearningState& state) {
    if (catalog.defaults.any())
        for (int role = 0; role < 5; ++role) apply_role_style(state, role, catalog.defaults);
    std::array<std::optional<std::pair<std::string, int>>, 5> candidates;
    for (const auto& [id, style] : catalog.styles)
        if (const auto c = classify_style(style)) {
            auto& slot = candidates[std::size_t(c->first)];
            // Only a higher rank takes the slot, so on a tie the style met first stays. A style
            // with id Normal (3) beats one with id BodyText (1) in either order.
            if (!slot || c->second > slot->second) slot = std::pair{id, c->second};
        }
    for (int role = 0; role < 5; ++role)
        if (candidates[std::size_t(role)])
            if (const auto resolved = resolve_style(catalog, candidates[std::size_t(role)]->first))
                apply_role_style(state, role, *resolved);
    // Outline levels serve only the headings for which no style matched by id or name. The slots
    // are not filled here, so several styles of one level are all applied, and later ones override
    // the fields they set.
    for (const auto& [id, style] : catalog.styles)
        if (const auto level = style_outline_heading_level(style))
            if (!candidates[std::size_t(*level)])
                if (const auto resolved = resolve_style(catalog, id)) apply_role_style(state, *level, *resolved);
    // Contents levels live in the presentation layer alone, so there is nothing more to do without
    // it.
    if (!state.profile.presentation || !state.profile.presentation->toc) return;
    auto& toc = *state.profile.presentation->toc;
    const std::tuple<std::string_view, StoredPresentationTocLevel*, const char*> levels[] = {
        {"TOC1", &toc.toc1, "toc.toc1"}, {"TOC2", &toc.toc2, "toc.toc2"}};
    for (const auto& [name, level, k] : levels) {
        // A scan instead of a lookup by key, because the id is compared without regard to case:
        // toc1 matches TOC1.
        const auto found = std::find_if(catalog.styles.begin(), catalog.styles.end(), [&](const auto& e) {
            return is_paragraph_style(e.second) && ascii_iequals(e.first, name);
        });
        if (found == catalog.styles.end()) continue;
        const auto resolved = resolve_style(catalog, found->first);
        if (!resolved) continue;
        apply_run_style_to_text_style(level->text, run_style_part(*resolved));
        if (resolved->left) level->indent = *resolved->left;
        if (resolved->right_tab_pos) level->right_tab_position = *resolved->right_tab_pos;
        if (resolved->tab_leader) level->right_tab_leader = *resolved->tab_leader;
        // One key stands for the whole level, text style, indent and tab together, unlike the
        // roles with a key per field.
        state.mark_field_extracted(k);
    }
}

}  // namespace qm::export_templates
