/*
 * Lays out and draws a list of rows as a report with columns, a plain list or an icon grid, and
 * turns presses and keys into a selection. Drawing comes in two steps that must keep their order:
 * the frame paints the ground and the report's header, then the rows go over it. The setters mark
 * a change before altering the list, and the generations read at the end let a caller tell whether
 * a drawing still stands. For the report, the last laid-out rows stay in the list's drawn field,
 * so the next frame can name just the rows that differ. Hit testing repeats the drawing's offsets,
 * so the two must be changed together.
 */
#include "widgets/list_view.h"

#include <algorithm>

#include "frame/themes.h"

namespace {

// The step from one tile to the next. A tile's highlight is 74 by 62, which leaves 4 pixels
// between neighbours.
constexpr int tile_w = 78;
constexpr int tile_h = 66;

// At least 1, since callers divide by it: a list 300 wide holds 300 / 78 = 3 tiles, one 50 wide
// still holds 1.
int tiles_per_line(const ListView& list) {
    return std::max((list.right - list.left) / tile_w, 1);
}

// Row height of the two plain list modes; other mode values act as the small list.
int list_row_height(const ListView& list) {
    return list.view_mode == 2 ? 30 : 20;
}

// Whole rows only. With a height of 200, a header of 24 and rows of 20 it is 172 / 20 = 8. A list
// too short for its header can give 0 or less, which report_rows_look takes as no rows.
int report_rows_shown(const ListView& list) {
    return (list.bottom - list.top - list.header_height - 4) / list.row_height;
}

// Pixel values looked up once per drawing by list_look and shared by the three view modes.
struct Ink {
    unsigned long background;
    unsigned long selection;
    unsigned long grid;
};

// The selected row's highlight, framed in the text colour where the selection
// colour is the row background (solarized, say) and a fill alone would not show.
void mark_selected(DrawList& out, const Style& style, const Style& text_style, const Ink& ink,
                   int x, int y, int w, int h) {
    add_colour(out, ink.selection);
    add_fill_rect(out, x, y, w, h);
    // The fill alone is enough when the colours differ, and an empty area has no outline to draw.
    if (ink.selection != ink.background || w < 1 || h < 1) return;
    add_line_width(out, 1);
    add_colour(out, text_style.text_pixel);
    add_outline_rect(out, x, y, w - 1, h - 1);
    // The separators that follow keep the line width of the frame around the list.
    add_line_width(out, style.border_width);
}

// The top of the k-th visible row, counted from first_row and not from the start of the rows. With
// top 0, a header of 24 and rows of 20, k = 3 gives 24 + 60 + 2 = 86. Both draw_report and
// row_changes rely on it, so the areas reported as changed match what is drawn.
int row_top(const ListView& list, size_t k) {
    return list.top + list.header_height + static_cast<int>(k) * list.row_height + 2;
}

// The visible rows of the report and all they are drawn with.
ListRowsLook report_rows_look(const ListView& list, const Style& style, const Style& text_style,
                              const Ink& ink) {
    // The layout holds what affects every row; row_changes gives up on single rows when any of it
    // differs. The scroll position is left out on purpose of that comparison: scrolling shows up
    // as rows whose texts or selection changed.
    ListRowsLook look;
    ListRowsLook::Layout& l = look.layout;
    l.area = {list.left, list.top, list.right, list.bottom};
    l.header_height = list.header_height, l.row_height = list.row_height;
    l.line_width = style.border_width;
    l.ascent = text_style.font ? text_style.font->ascent : 0;
    l.descent = text_style.font ? text_style.font->descent : 0;
    l.background = ink.background, l.selection = ink.selection, l.grid = ink.grid;
    l.text = text_style.text_pixel;
    l.font = text_style.font ? text_style.font->fid : 0;
    for (const Column& c : list.columns)
        l.column_widths.push_back(c.width);
    // Set before the early return, so a list with no room or a negative first_row still counts as
    // laid out, with no rows.
    look.drawn = true;
    const int n = report_rows_shown(list);
    if (n <= 0 || list.first_row < 0) return look;
    const int row_count = static_cast<int>(list.rows.size());
    for (int k = 0; k < n; ++k) {
        const int r = list.first_row + k;
        if (r >= row_count) break;
        ListRowsLook::Row& row = look.rows.emplace_back();
        row.selected = r == list.selected;
        const std::vector<std::string>& cells = list.rows[r];
        // Stops at the shorter of the two: cells beyond the last column are dropped, and a short
        // row simply ends early.
        for (size_t j = 0; j < list.columns.size() && j < cells.size(); ++j) {
            const int avail = list.columns[j].width - 8;
            // A column of 15 or less leaves at most 7 pixels and shows nothing, because shorten
            // would return ".." even where that does not fit.
            row.cells.push_back(avail <= 7 ? std::string() : shorten(text_style, cells[j], avail));
        }
    }
    return look;
}

// Draws the header, the rows or both. A look passed in must have been laid out from the list as it
// now stands, since the cells are placed by the list's current column widths; an undrawn one is
// laid out here.
void draw_report(ListView& list, DrawList& out, const Style& style, const Style& text_style,
                 const Ink& ink, bool header, bool rows, ListRowsLook look = {}) {
    int ascent = text_style.font ? text_style.font->ascent : 0;
    int descent = text_style.font ? text_style.font->descent : 0;

    // Columns wider than the list (the program's add up to 2 pixels more than
    // its inside) stop at the frame.
    const int frame = std::max(style.border_width, 1);
    if (header) {
        add_clip(out,
                 {list.left + frame, list.top + frame, list.right - frame, list.bottom - frame});
        int x = list.left + 2;
        for (const Column& col : list.columns) {
            add_style_box(out, style,
                          {x, list.top + 1, x + col.width, list.top + list.header_height});
            add_text(out, text_style, x + 5,
                     list.top + 1 + (list.header_height + ascent - descent - 1) / 2, col.name);
            x += col.width;
        }
        add_unclip(out);
    }
    if (!rows) return;

    if (!look.drawn) look = report_rows_look(list, style, text_style, ink);
    for (size_t k = 0; k < look.rows.size(); ++k) {
        const ListRowsLook::Row& row = look.rows[k];
        // The highlight goes first, as the separator and the texts lie over it.
        const int y = row_top(list, k);
        if (row.selected)
            mark_selected(out, style, text_style, ink, list.left + 2, y, list.right - list.left - 4,
                          list.row_height);
        add_colour(out, ink.grid);
        add_line(out, list.left + 2, y + list.row_height, list.right - 2, y + list.row_height);

        int cx = list.left + 2;
        for (size_t j = 0; j < row.cells.size(); ++j) {
            // The baseline that centres the text in the row: with rows of 20, ascent 11 and
            // descent 2 it is (20 + 11 - 2) / 2 = 14 pixels below the row's top.
            add_text(out, text_style, cx + 5, y + (list.row_height + ascent - descent) / 2,
                     row.cells[j]);
            cx += list.columns[j].width;
        }
    }
    // Recorded only after drawing, with the generation at that moment; row_changes compares
    // against this.
    look.generation = list_generation(list);
    list.drawn = std::move(look);
}

// Shows a box and the first cell of each row. In mode 2 the row is 30 and the box 22, so it sits 4
// pixels down; otherwise they are 20, 14 and 3.
void draw_plain_list(ListView& list, DrawList& out, const Style& style, const Style& text_style,
                     const Ink& ink) {
    int h = list_row_height(list);
    int s = list.view_mode == 2 ? 22 : 14;
    int o = (h - s) / 2;
    int ascent = text_style.font ? text_style.font->ascent : 0;
    int descent = text_style.font ? text_style.font->descent : 0;

    int n = (list.bottom - list.top - 4) / h;
    if (n <= 0 || list.first_row < 0) return;
    int row_count = static_cast<int>(list.rows.size());
    for (int k = 0; k < n; ++k) {
        int r = list.first_row + k;
        if (r >= row_count) break;
        int y = list.top + 2 + k * h;
        if (r == list.selected)
            mark_selected(out, style, text_style, ink, list.left + 2, y, list.right - list.left - 4,
                          h);
        add_style_box(out, style, {list.left + 6, y + o, list.left + 6 + s, y + o + s});
        if (!list.rows[r].empty())
            add_text(out, text_style, list.left + s + 12, y + (ascent + h - descent) / 2,
                     list.rows[r][0]);
    }
}

void draw_icon_grid(ListView& list, DrawList& out, const Style& style, const Style& text_style,
                    const Ink& ink) {
    int m = tiles_per_line(list);
    int ascent = text_style.font ? text_style.font->ascent : 0;
    int descent = text_style.font ? text_style.font->descent : 0;
    int row_count = static_cast<int>(list.rows.size());
    for (int i = 0; i < row_count; ++i) {
        int tx = list.left + (i % m) * tile_w + 4;
        int ty = list.top + (i / m) * tile_h + 4;
        // Tiles only move down as i grows, so the first that does not fit ends the drawing.
        if (ty + tile_h > list.bottom) break;
        if (i == list.selected) mark_selected(out, style, text_style, ink, tx, ty, 74, 62);
        // A box of 34, centred in the 74 of the highlight: 20 + 34 + 20.
        add_style_box(out, style, {tx + 20, ty + 3, tx + 54, ty + 37});
        std::string label = list.rows[i].empty() ? std::string() : list.rows[i][0];
        if (measure_text(text_style, label) > 68) label = shorten(text_style, label, 68);
        if (text_style.font && !label.empty()) {
            int w = measure_text(text_style, label);
            add_text(out, text_style, tx + (74 - w) / 2, ty + 40 + (22 + ascent - descent) / 2,
                     label);
        }
    }
}

}  // namespace

// The palette colours are picked once, at construction. The list starts with sample columns and
// rows, so an owner with its own content clears both before adding to them.
ListView::ListView(Display* display, int screen, Window window, GC gc, StyleRegistry* registry,
                   int x, int y, int width, int height)
    : WidgetBase(display, screen, window, gc, registry, x, y, width, height, "TListView",
                 "TListView"),
      background_rgb(pick_palette_colour(current_theme, 0, Rgb{255, 255, 255})),
      grid_rgb(pick_palette_colour(current_theme, 5, Rgb{215, 215, 215})),
      disabled_rgb(pick_palette_colour(current_theme, 6, Rgb{140, 140, 140})) {
    add_column(*this, "Name", 130);
    add_column(*this, "Size", 70);
    add_column(*this, "Type", 110);
    add_row(*this, {"alpha.txt", "12 KB", "Text file"});
    add_row(*this, {"beta.png", "340 KB", "PNG image"});
    add_row(*this, {"gamma.cpp", "8 KB", "C++ source"});
    add_row(*this, {"delta.zip", "1.2 MB", "Archive"});
    add_row(*this, {"epsilon", "-", "Folder"});
    add_row(*this, {"zeta.dat", "96 KB", "Data file"});
}

// The header shows the columns, and the rows' cells lie in them.
void add_column(ListView& list, const std::string& name, int width) {
    mark_all_changed(list);
    list.columns.push_back(Column{name, width});
}

// The rows stay: with no columns the report still draws their separators and highlight, but no
// texts.
void clear_columns(ListView& list) {
    mark_all_changed(list);
    list.columns.clear();
}

// The frame shows nothing of the rows, so mark_changed is enough here and in the other row
// setters. The selection and first_row are left as they were.
void clear_rows(ListView& list) {
    mark_changed(list);
    list.rows.clear();
}

void add_row(ListView& list, const std::vector<std::string>& cells) {
    mark_changed(list);
    list.rows.push_back(cells);
}

void set_rows(ListView& list, const std::vector<std::vector<std::string>>& rows) {
    mark_changed(list);
    list.rows = rows;
}

void set_view_mode(ListView& list, int mode) {
    // Setting the same mode again must not mark a change, or a drawing that still holds would be
    // made anew. The two setters below do the same.
    if (list.view_mode == mode) return;
    // Only the report has a header.
    mark_all_changed(list);
    list.view_mode = mode;
}

// Takes the row as given, without a range check, and does not call on_select; list_press and
// list_key bound the row and call it themselves.
void set_selected(ListView& list, int row) {
    if (list.selected == row) return;
    mark_changed(list);
    list.selected = row;
}

void set_first_row(ListView& list, int row) {
    if (list.first_row == row) return;
    mark_changed(list);
    list.first_row = row;
}

namespace {

struct ListLook {
    Style style, text_style;
    Ink ink;
};

// Only text_style takes the disabled look; boxes and borders keep the widget's own style.
ListLook list_look(const ListView& list) {
    ListLook look{widget_style(list), {}, {}};
    look.ink = Ink{widget_pixel(list, list.background_rgb), widget_pixel(list, list.selection_rgb),
                   widget_pixel(list, list.grid_rgb)};
    look.text_style = look.style;
    if (!list.enabled) apply_disabled_look(list, look.text_style, list.disabled_rgb);
    return look;
}

}  // namespace

// Fills the whole rectangle, so it has to come before the rows, which would otherwise be painted
// over.
void draw_list_frame(ListView& list, DrawList& out) {
    if (!list.visible) return;
    const ListLook look = list_look(list);
    int w = list.right - list.left;
    int h = list.bottom - list.top;
    add_solid_fill(out, look.ink.background, {list.left, list.top, list.right, list.bottom});
    add_solid_outline(out, look.style.border_pixel, look.style.border_width, list.left, list.top,
                      w - 1, h - 1);
    if (list.view_mode == 3)
        draw_report(list, out, look.style, look.text_style, look.ink, true, false);
}

namespace {

// The rows, as laid out already when now is.
void draw_laid_out_rows(ListView& list, DrawList& out, ListRowsLook now) {
    // Only the report's rows are followed.
    list.drawn = ListRowsLook{};
    // A hidden list leaves drawn empty, so once it is shown again row_changes finds no earlier
    // drawing to compare with.
    if (!list.visible) return;
    ListLook look = list_look(list);
    // The rows' lines are drawn as wide as the frame's outline before them.
    add_line_width(out, look.style.border_width);
    switch (list.view_mode) {
        case 3:
            draw_report(list, out, look.style, look.text_style, look.ink, false, true,
                        std::move(now));
            break;
        case 0:
            draw_icon_grid(list, out, look.style, look.text_style, look.ink);
            break;
        default:
            draw_plain_list(list, out, look.style, look.text_style, look.ink);
            break;
    }
    add_flush(out);
}

// Where the rows' next drawing can differ from their last: the rows whose
// cells or selection changed. False when more than they did (another view
// mode, a new column or size or look) or they were never drawn. The rows it
// laid out to know are left in now (none when nothing changed).
bool row_changes(ListView& list, std::vector<Rect>& out, ListRowsLook& now) {
    // An empty out has two meanings, told apart by the result: with true nothing changed, with
    // false the extent is unknown.
    out.clear();
    now = ListRowsLook{};
    if (!list.visible || list.view_mode != 3) return false;
    // Nothing it draws has changed since (a motion elsewhere, say).
    if (list.drawn.drawn && list.drawn.generation == list_generation(list)) return true;
    const ListLook look = list_look(list);
    now = report_rows_look(list, look.style, look.text_style, look.ink);
    // The layout made above is kept in now even when the answer is false, so the drawing need not
    // repeat it.
    if (!list.drawn.drawn) return false;
    const ListRowsLook& was = list.drawn;
    if (!(now.layout == was.layout)) return false;
    const ListRowsLook::Layout& l = now.layout;
    // A row's texts run as far as its columns do, the list's inside at least;
    // its line is as wide as the frame's outline.
    int x1 = list.right;
    int columns = list.left + 2;
    for (int w : l.column_widths)
        columns += w;
    x1 = std::max(x1, columns);
    const int reach = l.line_width + 2;
    // Runs to the longer of the two, so a row that appeared or went away counts as changed.
    for (size_t k = 0; k < std::max(now.rows.size(), was.rows.size()); ++k) {
        if (k < now.rows.size() && k < was.rows.size() && now.rows[k] == was.rows[k]) continue;
        const int y = row_top(list, k);
        const int baseline = y + (list.row_height + l.ascent - l.descent) / 2;
        // Covers the row and its text, whichever reaches further, plus the reach. With top 0, a
        // header of 24, rows of 20, ascent 11, descent 2 and a line width of 1, row 1 spans 43 to
        // 69. Row 2 starts at 63 and is joined to it, giving 43 to 89; row 3 starts at 83 and
        // would stay apart from row 1.
        const Rect row{list.left + 2 - reach, std::min(y, baseline - l.ascent) - reach, x1 + reach,
                       std::max(y + list.row_height, baseline + l.descent) + reach};
        // Rows next to each other as one.
        if (!out.empty() && out.back().y1 >= row.y0)
            out.back() = bound(out.back(), row);
        else
            out.push_back(row);
    }
    return true;
}

}  // namespace

void draw_list_rows(ListView& list, DrawList& out) {
    draw_laid_out_rows(list, out, ListRowsLook{});
}

// The part refers to the list, which must outlive it, but owns its laid-out rows. Each run of draw
// passes on a copy of them, so the part can be drawn more than once.
FramePart list_rows_part(ListView& list, const Rect& area) {
    FramePart part{area, list_generation(list), {}, Rect{}};
    ListRowsLook now;
    part.changes_known = row_changes(list, part.changes, now);
    part.draw = [&list, now = std::move(now)] {
        draw_described(list.display, list.window, list.gc,
                       [&](DrawList& out) { draw_laid_out_rows(list, out, now); });
    };
    return part;
}

void draw_list(ListView& list, DrawList& out) {
    draw_list_frame(list, out);
    draw_list_rows(list, out);
}

// True means the press was taken, even when it hit no row: focus moves to the list on any left
// press inside it while it is enabled.
bool list_press(ListView& list, int x, int y, unsigned button) {
    if (!list.visible || !widget_contains(list, x, y)) return false;
    if (!list.enabled || button != 1) return false;
    set_focused(list, true);

    int index;
    if (list.view_mode == 3) {
        if (y < list.top + list.header_height) return true;  // header: focus only
        // The reverse of row_top. With top 0, a header of 24, rows of 20 and first_row 5, y = 70
        // gives 44 / 20 = 2, so row 7. The 2 pixels under the header round to the first visible
        // row.
        index = (y - list.top - list.header_height - 2) / list.row_height + list.first_row;
    } else if (list.view_mode == 0) {
        int m = tiles_per_line(list);
        int column = (x - list.left - 4) / tile_w;
        int line = (y - list.top - 4) / tile_h;
        // The strip right of the last tile belongs to no tile; without this it would select the
        // first tile of the next line. In a list 300 wide, x = 250 gives column 3 of 3.
        if (column >= m) return true;
        index = line * m + column;
    } else {
        index = (y - list.top - 2) / list_row_height(list) + list.first_row;
    }
    if (index < 0 || index >= static_cast<int>(list.rows.size())) return true;
    set_selected(list, index);
    // Called after the selection is set, and also when the row pressed was already selected.
    if (list.on_select) list.on_select();
    return true;
}

// Each column owns its left edge and not its right: with widths 130 and 70, an x 131 pixels into
// the list is column 0 and 132 is column 1. Returns -1 outside the header's columns.
int list_header_column(const ListView& list, int x, int y) {
    if (!list.visible || list.view_mode != 3 || !widget_contains(list, x, y)) return -1;
    if (y >= list.top + list.header_height) return -1;
    // As the header draws them: from 2 pixels in.
    int left = list.left + 2;
    for (size_t c = 0; c < list.columns.size(); ++c) {
        const int right = left + list.columns[c].width;
        if (x >= left && x < right) return static_cast<int>(c);
        left = right;
    }
    return -1;
}

// Up and Down move by a whole line in the icon grid; elsewhere they fall through to the single
// step of Left and Right. The result is clamped: in a grid of 6 rows, 3 per line, Down from 4 goes
// to 5.
bool list_key(ListView& list, unsigned long keysym) {
    if (!list.focused || !list.enabled || list.rows.empty()) return false;
    int step = 1;
    int last = static_cast<int>(list.rows.size()) - 1;
    switch (keysym) {
        case 0xff52:  // Up
            if (list.view_mode == 0) step = tiles_per_line(list);
            [[fallthrough]];
        case 0xff51:  // Left
            set_selected(list, std::max(list.selected - step, 0));
            break;
        case 0xff54:  // Down
            if (list.view_mode == 0) step = tiles_per_line(list);
            [[fallthrough]];
        case 0xff53:  // Right
            set_selected(list, std::min(list.selected + step, last));
            break;
        default:
            return false;
    }
    // Scrolled before on_select runs, so the callback finds the selected row's view already
    // settled.
    scroll_to_selected(list);
    if (list.on_select) list.on_select();
    return true;
}

void scroll_to_selected(ListView& list) {
    int n;
    if (list.view_mode == 3) {
        n = report_rows_shown(list);
    } else if (list.view_mode == 1 || list.view_mode == 2) {
        n = (list.bottom - list.top - 4) / list_row_height(list);
    } else {
        return;  // the icon grid does not scroll
    }
    // Moves by the least needed: a row above the view becomes its first, one below becomes its
    // last. With 8 rows shown from 0, selecting 10 gives first_row 3, showing 3 to 10.
    if (list.selected < list.first_row) set_first_row(list, list.selected);
    if (list.selected >= list.first_row + n) set_first_row(list, list.selected - n + 1);
}

// Drops bytes from the end until the rest plus ".." fits. At 8 pixels per byte and a limit of 68,
// "alpha.txt" (72) becomes "alpha..." (64). When nothing fits the result is "..", which may be
// wider than the limit.
std::string shorten(const Style& style, const std::string& text, int limit) {
    if (measure_text(style, text) <= limit) return text;
    std::string p = text;
    while (true) {
        if (p.empty()) return "..";
        std::string candidate = p + "..";
        if (measure_text(style, candidate) <= limit) return candidate;
        p.pop_back();
    }
}

// Goes with draw_list_frame, whose picture depends on the columns, view mode, size and look, but
// on no row, selection or scroll position.
uint64_t list_frame_generation(const ListView& list) {
    return list.all_parts_generation;
}

// Goes with the rows. Since row_changes takes an equal generation as nothing changed, rows edited
// in place need a mark_changed as well.
uint64_t list_generation(const ListView& list) {
    return list.generation;
}
