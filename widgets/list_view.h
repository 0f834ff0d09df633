// A list of rows of text cells in four view modes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "render/rect.h"
#include "render/render_mode.h"
#include "widgets/widget.h"

struct Column {
    std::string name;
    int width = 0;
};

// The report's rows as drawn: compared with the last drawn, it tells which
// rows' pixels the next drawing changes, as a terminal's dirty lines do.
struct ListRowsLook {
    struct Layout {
        Rect area;
        int header_height = 0, row_height = 0, line_width = 0;
        int ascent = 0, descent = 0;
        unsigned long background = 0, selection = 0, grid = 0, text = 0;
        Font font = 0;
        std::vector<int> column_widths;
        bool operator==(const Layout&) const = default;
    } layout;
    struct Row {
        bool selected = false;
        std::vector<std::string> cells;  // as shown, shortened to fit
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> rows;  // the visible ones, from the top
    bool drawn = false;
    uint64_t generation = 0;  // of the list it was drawn at
};

struct ListView : WidgetBase {
    int view_mode = 3;  // 0 icon grid, 1 small list, 2 large list, 3 report
    std::vector<Column> columns;
    std::vector<std::vector<std::string>> rows;
    int selected = 0;
    int first_row = 0;
    int header_height = 20;
    int row_height = 18;
    Rgb background_rgb;
    Rgb selection_rgb{180, 205, 240};
    Rgb grid_rgb;
    Rgb disabled_rgb;
    std::function<void()> on_select;
    ListRowsLook drawn;  // the report's rows as last drawn

    ListView(Display* display, int screen, Window window, GC gc, StyleRegistry* registry, int x,
             int y, int width, int height);
};

void add_column(ListView& list, const std::string& name, int width);
void clear_columns(ListView& list);
void clear_rows(ListView& list);
void add_row(ListView& list, const std::vector<std::string>& cells);
void set_rows(ListView& list, const std::vector<std::vector<std::string>>& rows);
void set_view_mode(ListView& list, int mode);
// The selected row (none when out of range) and the first row shown, as
// they stand: neither scrolls nor tells on_select.
void set_selected(ListView& list, int row);
void set_first_row(ListView& list, int row);

void draw_list(ListView& list, DrawList& out);
// The two parts of draw_list: the background, the frame and the header; then
// the rows.
void draw_list_frame(ListView& list, DrawList& out);
void draw_list_rows(ListView& list, DrawList& out);
// The rows as a part of a frame over area: the rows whose cells or selection
// changed are where it changes (all of it, when more did: another view mode,
// a new column or size or look), from the one layout it then draws.
FramePart list_rows_part(ListView& list, const Rect& area);
// The generations of all it draws and of its frame and header.
uint64_t list_generation(const ListView& list);
uint64_t list_frame_generation(const ListView& list);
bool list_press(ListView& list, int x, int y, unsigned button);
bool list_key(ListView& list, unsigned long keysym);
// The column whose header of the report lies under x, y; -1 for none.
int list_header_column(const ListView& list, int x, int y);
void scroll_to_selected(ListView& list);
// Shortened with ".." to fit limit pixels.
std::string shorten(const Style& style, const std::string& text, int limit);
