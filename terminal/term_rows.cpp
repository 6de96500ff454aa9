// Mapping of row numbers onto the screen, the alternate screen and the scrollback.
#include <cstdio>

#include "terminal/terminal.h"
#include "utils/fatal.h"
#include "utils/memory.h"

#ifndef VT_COMMIT_ID
// Turns a row number into a line: rows from 0 up are the live screen, while negative rows go back
// through the used part of the hidden screen, when that counts as history, and then through the
// scrollback. The other functions here clean, measure or empty the same rings. A line missing from
// its ring means the state is broken, so the lookup stops with a full report instead of returning
// null.
#define VT_COMMIT_ID "unknown"
#endif

[[noreturn]] static void missing_line(Terminal *term, const char *what, int srcline, int row,
                                      LineRing *tree, int index)
{
    const char *treename = tree == term->scrollback ? "scrollback"
                           : tree == term->screen   ? "screen"
                                                    : "alternate";
    char buf[1024];
    snprintf(buf, sizeof(buf),
             "%s==NULL in terminal:%d\nrow=%d, cols=%d, rows=%d\nscrollback=%p (%d), screen=%p "
             "(%d), alternate=%p (%d)\nalt_sblines=%d\ntree=%s, index=%d\ncommit=%s\n"
             "Please report this to the maintainers of this program.",
             what, srcline, row, term->cols, term->rows, static_cast<void *>(term->scrollback),
             term->scrollback ? count234(term->scrollback) : -1, static_cast<void *>(term->screen),
             term->screen ? count234(term->screen) : -1,
             static_cast<void *>(term->alternate_screen),
             term->alternate_screen ? count234(term->alternate_screen) : -1, term->alt_sblines,
             treename, index, VT_COMMIT_ID);
    consistency_stop(buf);
}

// Rows of the hidden screen that count as history. term_get_line and term_scrollback_count both
// take the number from here, so row numbers and the total agree.
static int alt_allowance(Terminal *term)
{
    if (term->erase_to_scrollback && term->alt_active && term->alternate_screen)
        return term->alt_sblines;
    return 0;
}

TermLine *term_get_line(Terminal *term, int row, int srcline)
{
    TermLine *line;
    LineRing *tree;
    int index;
    if (row >= 0) {
        tree = term->screen;
        index = row;
        line = static_cast<TermLine *>(index234(tree, index));
        if (!line)
            missing_line(term, "line", srcline, row, tree, index);
    } else {
        int allow = alt_allowance(term);
        if (row >= -allow) {
            tree = term->alternate_screen;
            // With alt_sblines 5, row -5 is index 0 of the hidden screen and row -1 is index 4.
            index = allow + row;
            line = static_cast<TermLine *>(index234(tree, index));
            if (!line)
                missing_line(term, "line", srcline, row, tree, index);
        } else {
            tree = term->scrollback;
            // With 100 lines stored and an allowance of 5, row -6 gives 99, the newest line, and
            // row -105 gives 0.
            index = count234(tree) + allow + row;
            CompressedLine *cl = static_cast<CompressedLine *>(index234(tree, index));
            if (!cl)
                missing_line(term, "cline", srcline, row, tree, index);
            line = line_decompress(cl);
        }
    }
    // This only widens. A longer line keeps its extra cells, so code that needs the exact width
    // calls line_resize itself.
    if (line->cols < term->cols)
        line_resize(term, line, term->cols);
    return line;
}

TermLine *term_screen_line_checked(Terminal *term, int row, int srcline)
{
    if (row < 0) {
        char buf[80];
        snprintf(buf, sizeof(buf), "screen line %d < 0 in terminal:%d", row, srcline);
        consistency_stop(buf);
    }
    return term_get_line(term, row, srcline);
}

void term_retrust_line(Terminal *term, TermLine *line)
{
    for (int i = 0; i < line->cols; i++)
        line_set_cell(line, i, &term->erase_cell);
    line->line_attr = 0;
    line->trusted = term->current_trust;
}

// x is the edge between columns x-1 and x. A wide character with a half on each side of it becomes
// two blanks: edge 5 splits one standing in columns 4 and 5. Edge 0 has nothing to its left.
void term_fix_wide_boundary(Terminal *term, int x, int row)
{
    if (x < 1 || x > term->cols)
        return;
    TermLine *line = term_screen_line(term, row, __LINE__);
    term_check_line_trust(term, line);
    if (x == term->cols) {
        line->line_attr &= ~LINE_WRAPPED_GAP;
        return;
    }
    if (line->cells[x].chr == WIDE_RIGHT_HALF) {
        line_clear_combining(line, x - 1);
        line_clear_combining(line, x);
        line->cells[x - 1].chr = BLANK_CHR;
        line->cells[x] = line->cells[x - 1];
    }
}

bool term_line_is_blank(Terminal *term, const TermLine *line)
{
    for (int i = 0; i < line->cols; i++)
        if (!cells_equal(line, &line->cells[i], term->erase_cell.chr, term->erase_cell.attr,
                         nullptr, &term->erase_cell))
            return false;
    return true;
}

// Blank lines between used ones count, as the search runs up from the bottom. A blank screen gives
// -1, so callers add 1 to get a number of rows.
int term_last_used_row(Terminal *term, LineRing *tree)
{
    for (int i = count234(tree) - 1; i >= 0; i--) {
        TermLine *line = static_cast<TermLine *>(index234(tree, i));
        if (!term_line_is_blank(term, line))
            return i;
    }
    return -1;
}

int term_scrollback_count(Terminal *term)
{
    int n = term->scrollback ? count234(term->scrollback) : 0;
    return n + alt_allowance(term);
}

void term_clear_scrollback(Terminal *term)
{
    term->view_top = 0;
    if (term->scrollback) {
        CompressedLine *cl;
        while ((cl = static_cast<CompressedLine *>(delpos234(term->scrollback, 0))) != nullptr)
            compressed_line_free(cl);
    }
    if (term->screen)
        for (int i = 0; i < count234(term->screen); i++)
            line_resize(term, static_cast<TermLine *>(index234(term->screen, i)), term->cols);
    if (term->selstate != SEL_NONE && term->selstart.y < 0)
        term_deselect(term);
    term->tempsblines = 0;
    term->alt_sblines = 0;
    term->scrollbar_dirty = true;
    term_schedule_update(term);
}
