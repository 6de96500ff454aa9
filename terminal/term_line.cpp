// A line of cells with its combining-character area.
#include <climits>
#include <cstring>

#include "terminal/terminal.h"
#include "utils/memory.h"

// Stores a row of terminal cells in one array: the columns come first, then an area whose cells
// hold combining characters. A column reaches its combining characters through a chain of relative
// offsets, where 0 ends the chain. Free area cells are linked the same way from an absolute head
// index, with 0 for an empty list. Adding a character takes a cell from that list and clearing
// gives the chain back. Growth can move the array, so positions are kept as indexes across it.
static_assert(alignof(TermChar) <= alignof(TermLine));

// A new line's cells follow it in the same allocation until they first grow.
static TermChar *inline_cells(TermLine *line)
{
    return reinterpret_cast<TermChar *>(line + 1);
}

static void grow_cells(TermLine *line, size_t &cap, size_t oldlen, size_t extralen)
{
    // Inline cells are part of the line's own block and cannot be reallocated alone, so they are
    // first copied into a block of their own.
    if (line->cells == inline_cells(line)) {
        TermChar *cells = mem_new_array<TermChar>(cap > 0 ? cap : 1);
        std::memcpy(cells, line->cells, cap * sizeof(TermChar));
        line->cells = cells;
    }
    mem_grow(line->cells, cap, oldlen, extralen);
}

TermLine *line_new(int cols, const TermChar *fill)
{
    size_t n = cols > 0 ? static_cast<size_t>(cols) : 1;
    TermLine *line = mem_new_array<TermLine>(1, n * sizeof(TermChar));
    line->line_attr = 0;
    line->cols = line->capacity = cols;
    line->transient = false;
    line->free_combining = 0;
    line->trusted = false;
    line->cells = inline_cells(line);
    if (cols > 0) {
        line->cells[0] = *fill;
        // The link is an offset within the array that fill came from, so it would point at
        // unrelated cells here.
        line->cells[0].next_combining = 0;
    }
    // The cells filled so far copied after themselves, doubling each time.
    for (size_t done = 1; done < static_cast<size_t>(cols); done *= 2) {
        size_t k = static_cast<size_t>(cols) - done < done ? static_cast<size_t>(cols) - done : done;
        std::memcpy(line->cells + done, line->cells, k * sizeof(TermChar));
    }
    return line;
}

void line_free(TermLine *line)
{
    if (!line)
        return;
    if (line->cells != inline_cells(line))
        mem_free(line->cells);
    mem_free(line);
}

void line_release(TermLine *line)
{
    if (line && line->transient)
        line_free(line);
}

static void check_col(const TermLine *line, int col)
{
    VT_ASSERT(col >= 0 && col < line->cols);
}

int line_combining_count(const TermLine *line, int col)
{
    int n = 0;
    const TermChar *c = &line->cells[col];
    while (c->next_combining) {
        c += c->next_combining;
        n++;
    }
    return n;
}

// n counts from 0, so n = 0 already follows one link; asking past the end of the chain trips the
// assertion.
uint32_t line_combining_char(const TermLine *line, int col, int n)
{
    const TermChar *c = &line->cells[col];
    for (int i = 0; i <= n; i++) {
        VT_ASSERT(c->next_combining);
        c += c->next_combining;
    }
    return c->chr;
}

void line_clear_combining(TermLine *line, int col)
{
    check_col(line, col);
    TermChar *base = &line->cells[col];
    if (!base->next_combining)
        return;
    // Walk to the last cell of the chain; link it to the old free head.
    int first = col + base->next_combining;
    int last = first;
    while (line->cells[last].next_combining)
        last += line->cells[last].next_combining;
    // With the chain in cells 80 and 81 and the old free head at 82, cell 81 gets offset 1 and 80
    // becomes the new head.
    line->cells[last].next_combining = line->free_combining ? line->free_combining - last : 0;
    line->free_combining = first;
    base->next_combining = 0;
}

void line_add_combining(TermLine *line, int col, uint32_t ch)
{
    check_col(line, col);
    if (line->cells[col].chr == 0xFFFD)
        return;
    int count = 0, last = col;
    while (line->cells[last].next_combining) {
        last += line->cells[last].next_combining;
        count++;
    }
    // The 33rd combining character drops the whole chain and turns the cell into U+FFFD, which
    // then refuses further ones through the test above.
    if (count >= 32) {
        line_clear_combining(line, col);
        line->cells[col].chr = 0xFFFD;
        return;
    }
    if (!line->free_combining) {
        size_t cap = static_cast<size_t>(line->capacity);
        size_t old = cap;
        grow_cells(line, cap, old, 1);
        if (cap > static_cast<size_t>(INT_MAX))
            cap = INT_MAX;
        VT_ASSERT(cap > old);
        int newcap = static_cast<int>(cap);
        for (int i = line->capacity; i < newcap; i++) {
            line->cells[i].chr = 0;
            line->cells[i].attr = 0;
            line->cells[i].truecolour = CellTrueColour{};
            line->cells[i].next_combining = i + 1 < newcap ? 1 : 0;
        }
        line->free_combining = line->capacity;
        line->capacity = newcap;
    }
    int cell = line->free_combining;
    TermChar *c = &line->cells[cell];
    line->free_combining = c->next_combining ? cell + c->next_combining : 0;
    c->chr = ch;
    c->attr = 0;
    c->truecolour = CellTrueColour{};
    c->next_combining = 0;
    // The offset may be negative: a recycled cell 80 appended after cell 85 is stored as -5.
    line->cells[last].next_combining = cell - last;
}

void line_set_cell(TermLine *line, int col, const TermChar *src)
{
    check_col(line, col);
    // Copy the combining characters first: src may be a cell of this very line.
    uint32_t comb[33];
    int n = 0;
    if (src->next_combining) {
        const TermChar *c = src;
        while (c->next_combining && n < 33) {
            c += c->next_combining;
            comb[n++] = c->chr;
        }
    }
    // Saved by value before anything changes, since clearing can cut src's own links and growth
    // can leave src pointing into freed memory.
    TermChar copy = *src;
    line_clear_combining(line, col);
    line->cells[col] = copy;
    line->cells[col].next_combining = 0;
    for (int i = 0; i < n; i++)
        line_add_combining(line, col, comb[i]);
}

void line_move_cell(TermLine *line, int dest, int src)
{
    check_col(line, dest);
    check_col(line, src);
    if (dest == src)
        return;
    line_clear_combining(line, dest);
    TermChar *s = &line->cells[src];
    line->cells[dest] = *s;
    // The chain changes owner without being copied, so its first offset is rebased: moving column
    // 5 to 3 turns offset 75 into 77, and both reach cell 80.
    if (s->next_combining)
        line->cells[dest].next_combining = s->next_combining + (src - dest);
    s->next_combining = 0;
}

void line_resize(Terminal *term, TermLine *line, int cols)
{
    int old = line->cols;
    if (cols == old)
        return;
    // Columns about to vanish first return their chains to the free list; otherwise nothing would
    // lead to those cells any more.
    if (cols < old)
        for (int i = cols; i < old; i++)
            line_clear_combining(line, i);
    int delta = cols - old;
    int area = line->capacity - old;
    if (delta > 0) {
        size_t cap = static_cast<size_t>(line->capacity);
        grow_cells(line, cap, static_cast<size_t>(line->capacity), static_cast<size_t>(delta));
    }
    // The area moves in one piece to start at the new column count. Links between its cells are
    // relative and stay valid, so just the column offsets and the free head shift by delta. Going
    // from 80 to 100 columns, column 3's offset 77 becomes 97.
    std::memmove(line->cells + cols, line->cells + old, static_cast<size_t>(area) * sizeof(TermChar));
    line->capacity += delta;
    line->cols = cols;
    for (int i = 0; i < cols && i < old; i++)
        if (line->cells[i].next_combining)
            line->cells[i].next_combining += delta;
    if (line->free_combining)
        line->free_combining += delta;
    for (int i = old; i < cols; i++) {
        line->cells[i] = term->blank_cell;
        line->cells[i].next_combining = 0;
    }
}

// Tests c1 against the chr and attr passed in, not those stored in c2; c2 supplies the true colour
// and the combining chain. A difference in DISP_RUN_START alone does not count.
bool cells_equal(const TermLine *l1, const TermChar *c1, uint32_t chr, uint32_t attr,
                 const TermLine *l2, const TermChar *c2)
{
    (void)l1;
    (void)l2;
    if (std::memcmp(&c1->truecolour, &c2->truecolour, sizeof(CellTrueColour)) != 0)
        return false;
    if (c1->chr != chr || ((c1->attr ^ attr) & ~DISP_RUN_START))
        return false;
    const TermChar *a = c1, *b = c2;
    while (a->next_combining && b->next_combining) {
        a += a->next_combining;
        b += b->next_combining;
        if (a->chr != b->chr)
            return false;
    }
    return !a->next_combining && !b->next_combining;
}
