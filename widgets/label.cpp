/*
 * Breaks a label's text into lines and records the drawing commands for them in a DrawList.
 * draw_label and label_text_band both take their lines from break_label_lines and place them with
 * the same arithmetic, so the band matches what is drawn; a change to line height or alignment has
 * to be made in both. The setters mark the label changed before they store new values.
 */
#include "widgets/label.h"

#include <algorithm>

#include "frame/themes.h"
#include "render/shapes.h"

// The disabled colour is read from current_theme once, here; drawing uses the stored value.
Label::Label(Display* display, int screen, Window window, GC gc, StyleRegistry* registry, int x,
             int y, int width, int height)
    : WidgetBase(display, screen, window, gc, registry, x, y, width, height, "GtkLabel", "Label"),
      disabled_rgb(pick_palette_colour(current_theme, 6, Rgb{140, 140, 140})) {}

void set_text(Label& label, const std::string& text) {
    mark_changed(label);
    label.text = text;
    // A selection counts bytes of the old text.
    label.sel_start = -1;
    label.sel_end = -1;
}

// The range is stored unchecked. draw_label highlights it only when 0 <= start < end, and cuts it
// at the end of the text.
void select_text(Label& label, int start, int end) {
    mark_changed(label);
    label.sel_start = start;
    label.sel_end = end;
}

namespace {

// Drops single '&' marks and turns "&&" into one: "&Open" gives "Open", "A && B" gives "A & B". A
// lone '&' at the end vanishes.
std::string strip_mnemonics(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '&') {
            out += '&';
            ++i;
        }
    }
    return out;
}

}  // namespace

// Fills lines greedily, word by word. If "a b" fits and "a b c" does not, the result is "a b",
// "c". There is at least one line, even for an empty text.
std::vector<std::string> break_label_lines(const Label& label, const Style& style) {
    std::string shown = label.mnemonics ? strip_mnemonics(label.text) : label.text;
    if (!label.wrap) return {shown};

    int usable = (label.right - label.left) - 2 * text_padding(style.font);
    std::vector<std::string> lines;
    std::string current;
    size_t pos = 0;
    while (true) {
        size_t space = shown.find(' ', pos);
        std::string word =
            shown.substr(pos, space == std::string::npos ? std::string::npos : space - pos);
        // The first word of a line is taken unmeasured, so a word wider than the label gets its
        // own line and is not split.
        if (current.empty()) {
            current = word;
        } else {
            std::string candidate = current + " " + word;
            if (usable < measure_text(style, candidate)) {
                lines.push_back(current);
                current = word;
            } else {
                current = candidate;
            }
        }
        if (space == std::string::npos) break;
        pos = space + 1;
    }
    lines.push_back(current);
    return lines;
}

void draw_label(Label& label, DrawList& out) {
    if (!label.visible) return;
    Style style = widget_style(label);
    if (!label.enabled) apply_disabled_look(label, style, label.disabled_rgb);

    std::vector<std::string> lines = break_label_lines(label, style);
    int ascent = style.font ? style.font->ascent : 0;
    int line_h = style.font ? style.font->ascent + style.font->descent + 2 : 14;
    int count = static_cast<int>(lines.size());
    int y0 =
        label.top + static_cast<int>((label.bottom - label.top - line_h * count) * label.v_align);
    int pad = text_padding(style.font);
    int width = label.right - label.left;
    // The selection counts bytes of the whole text, not of a line, so wrapped text gets no
    // highlight.
    bool highlight =
        label.selectable && label.sel_start >= 0 && label.sel_start < label.sel_end && count == 1;

    for (int i = 0; i < count; ++i) {
        int y = y0 + line_h * i;
        // Only whole lines: a partly visible one would overdraw the neighbour below.
        if (y + line_h > label.bottom) break;
        const std::string& line = lines[i];
        int w = measure_text(style, line);
        int x = label.left + pad + static_cast<int>((width - 2 * pad - w) * label.h_align);
        // Text wider than the label makes the spare width negative; this keeps its beginning in
        // view.
        x = std::max(x, label.left + pad);

        if (highlight) {
            size_t start = static_cast<size_t>(label.sel_start);
            size_t n = static_cast<size_t>(label.sel_end - label.sel_start);
            std::string prefix = label.text.substr(0, std::min(start, label.text.size()));
            std::string selected =
                start < label.text.size() ? label.text.substr(start, n) : std::string();
            const Rect mark{x + measure_text(style, prefix), y + 1,
                            x + measure_text(style, prefix) + measure_text(style, selected),
                            y + 1 + std::max(line_h - 2, 0)};
            add_reach(out, mark);
            add_colour(out, widget_pixel(label, label.selection_rgb));
            add_fill_rect(out, mark.x0, mark.y0, mark.x1 - mark.x0, mark.y1 - mark.y0);
        }
        add_text(out, style, x, y + ascent, line);
    }
    add_flush(out);
}

Rect label_text_band(const Label& label) {
    if (!label.visible) return {};
    const Style style = widget_style(label);
    const int count = static_cast<int>(break_label_lines(label, style).size());
    const int line_h = style.font ? style.font->ascent + style.font->descent + 2 : 14;
    const int y0 =
        label.top + static_cast<int>((label.bottom - label.top - line_h * count) * label.v_align);
    // Only whole lines are drawn.
    int shown = 0;
    // Must stop where draw_label's loop stops: from the top of a height of 40, three lines of 14
    // need 42, so two count.
    while (shown < count && y0 + line_h * (shown + 1) <= label.bottom)
        ++shown;
    if (shown == 0) return {};
    return {label.left, y0, label.right, y0 + line_h * shown};
}

uint64_t label_generation(const Label& label) {
    return label.generation;
}
