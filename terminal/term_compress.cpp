// The compact form of scrollback lines: a header and four run-length coded streams.
#include <cstring>
#include <vector>

#include "terminal/terminal.h"
#include "utils/memory.h"

struct CompressedLine {
    uint64_t len;
    // followed by len bytes
};

size_t compressed_line_size(const CompressedLine *blob)
{
    return static_cast<size_t>(blob->len);
}

const unsigned char *compressed_line_bytes(const CompressedLine *blob)
{
    return reinterpret_cast<const unsigned char *>(blob + 1);
}

void compressed_line_free(CompressedLine *blob)
{
    mem_free(blob);
}

namespace {

// One stream's items: the bytes of every cell's item, back to back.
struct ItemList {
    std::vector<unsigned char> bytes;
    std::vector<uint32_t> start;  // start[i] .. start[i+1]
    void begin() { start.push_back(static_cast<uint32_t>(bytes.size())); }
    void add(unsigned char b) { bytes.push_back(b); }
    size_t count() const { return start.size(); }
    size_t len(size_t i) const
    {
        return (i + 1 < start.size() ? start[i + 1] : bytes.size()) - start[i];
    }
    bool equal(size_t i, size_t j) const
    {
        size_t n = len(i);
        if (n != len(j))
            return false;
        const unsigned char *a = &bytes[start[i]], *b = &bytes[start[j]];
        for (size_t k = 0; k < n; k++)
            if (a[k] != b[k])
                return false;
        return true;
    }
    void clear()
    {
        bytes.clear();
        start.clear();
    }
};

struct Run {
    bool repeat;
    size_t first;  // index of the first item
    size_t count;
};

void put_varint(std::vector<unsigned char> &out, uint32_t v)
{
    while (v >= 0x80) {
        out.push_back(static_cast<unsigned char>(0x80 | (v & 0x7F)));
        v >>= 7;
    }
    out.push_back(static_cast<unsigned char>(v));
}

void emit_runs(std::vector<unsigned char> &out, const ItemList &items)
{
    static thread_local std::vector<Run> runs;
    runs.clear();
    size_t n = items.count();
    for (size_t i = 0; i < n; i++) {
        Run *last = runs.empty() ? nullptr : &runs.back();
        if (last && last->repeat && last->count < 129 && items.equal(i, last->first)) {
            last->count++;
            continue;
        }
        bool eq1 = i >= 1 && items.equal(i, i - 1);
        bool eq2 = i >= 2 && items.equal(i - 1, i - 2);
        if (last && !last->repeat && eq1 && (items.len(i) > 1 || eq2)) {
            // Take the equal items at the end of the literal out of it.
            size_t take = 1;
            if (items.len(i) == 1 && last->count >= 2)
                take = 2;
            last->count -= take;
            if (last->count == 0)
                runs.pop_back();
            runs.push_back(Run{true, i - take, take + 1});
            continue;
        }
        if (!last || last->repeat || last->count == 128)
            runs.push_back(Run{false, i, 1});
        else
            last->count++;
    }
    for (const Run &r : runs) {
        if (r.repeat) {
            VT_ASSERT(r.count >= 2 && r.count <= 129);
            out.push_back(static_cast<unsigned char>(r.count + 126));
            size_t s = items.start[r.first], l = items.len(r.first);
            out.insert(out.end(), items.bytes.begin() + s, items.bytes.begin() + s + l);
        } else {
            VT_ASSERT(r.count >= 1 && r.count <= 128);
            out.push_back(static_cast<unsigned char>(r.count - 1));
            size_t s = items.start[r.first];
            size_t e = r.first + r.count < n ? items.start[r.first + r.count] : items.bytes.size();
            out.insert(out.end(), items.bytes.begin() + s, items.bytes.begin() + e);
        }
    }
}

void put_char_long(ItemList &it, uint32_t c)
{
    if (c < 0x4000) {
        it.add(static_cast<unsigned char>(0x80 + (c >> 8)));
        it.add(c & 0xFF);
    } else if (c < 0x200000) {
        it.add(static_cast<unsigned char>(0xC0 + (c >> 16)));
        it.add((c >> 8) & 0xFF);
        it.add(c & 0xFF);
    } else if (c < 0x10000000) {
        it.add(static_cast<unsigned char>(0xE0 + (c >> 24)));
        it.add((c >> 16) & 0xFF);
        it.add((c >> 8) & 0xFF);
        it.add(c & 0xFF);
    } else {
        it.add(0xF0);
        it.add(c >> 24);
        it.add((c >> 16) & 0xFF);
        it.add((c >> 8) & 0xFF);
        it.add(c & 0xFF);
    }
}

uint32_t attr_permute(uint32_t a)
{
    return (a & 0xF) | ((a >> 8) & 0x1F) << 4 | ((a >> 17) & 0x3FFF) << 9 | ((a >> 4) & 0xF) << 23 |
           ((a >> 13) & 0xF) << 27;
}

uint32_t attr_unpermute(uint32_t p)
{
    return (p & 0xF) | ((p >> 4) & 0x1F) << 8 | ((p >> 9) & 0x3FFF) << 17 | ((p >> 23) & 0xF) << 4 |
           ((p >> 27) & 0xF) << 13;
}

}  // namespace

CompressedLine *line_compress(const TermLine *line)
{
    static thread_local std::vector<unsigned char> out;
    out.clear();
    put_varint(out, static_cast<uint32_t>(line->cols));
    put_varint(out, line->line_attr | (line->trusted ? 0x10000u : 0u));

    // Kept between calls so that their storage is reused.
    static thread_local ItemList chars, attrs, tcs, combs;
    chars.clear();
    attrs.clear();
    tcs.clear();
    combs.clear();
    uint32_t state = 0;
    for (int i = 0; i < line->cols; i++) {
        const TermChar *c = &line->cells[i];
        chars.begin();
        if ((c->chr & ~0x7Fu) == state)
            chars.add(c->chr & 0x7F);
        else
            put_char_long(chars, c->chr);
        state = c->chr & ~0xFFu;

        attrs.begin();
        uint32_t p = attr_permute(c->attr);
        if (p < 0x8000) {
            attrs.add(p >> 8);
            attrs.add(p & 0xFF);
        } else {
            attrs.add(static_cast<unsigned char>((p >> 24) + 0x80));
            attrs.add((p >> 16) & 0xFF);
            attrs.add((p >> 8) & 0xFF);
            attrs.add(p & 0xFF);
        }

        tcs.begin();
        const CellTrueColour &tc = c->truecolour;
        tcs.add((tc.fg.enabled ? 1 : 0) | (tc.bg.enabled ? 2 : 0));
        if (tc.fg.enabled) {
            tcs.add(tc.fg.r);
            tcs.add(tc.fg.g);
            tcs.add(tc.fg.b);
        }
        if (tc.bg.enabled) {
            tcs.add(tc.bg.r);
            tcs.add(tc.bg.g);
            tcs.add(tc.bg.b);
        }

        combs.begin();
        const TermChar *cc = c;
        while (cc->next_combining) {
            cc += cc->next_combining;
            VT_ASSERT(cc->chr != 0);
            if (cc->chr < 0x80)
                combs.add(static_cast<unsigned char>(cc->chr));
            else
                put_char_long(combs, cc->chr);
        }
        combs.add(0);
    }
    emit_runs(out, chars);
    emit_runs(out, attrs);
    emit_runs(out, tcs);
    emit_runs(out, combs);

    CompressedLine *blob =
        static_cast<CompressedLine *>(mem_alloc(1, sizeof(CompressedLine), out.size()));
    blob->len = out.size();
    if (!out.empty())
        std::memcpy(blob + 1, out.data(), out.size());
    return blob;
}

namespace {

struct Reader {
    const unsigned char *p, *end;
    unsigned char byte()
    {
        VT_ASSERT(p < end);
        return *p++;
    }
    uint32_t varint()
    {
        uint32_t v = 0;
        int shift = 0;
        unsigned char b;
        do {
            b = byte();
            VT_ASSERT(shift < 32);
            v |= static_cast<uint32_t>(b & 0x7F) << shift;
            shift += 7;
        } while (b & 0x80);
        return v;
    }
};

uint32_t read_char_long(Reader &r, unsigned char b)
{
    uint32_t v;
    if (b < 0xC0) {
        v = static_cast<uint32_t>(b & 0x3F) << 8 | r.byte();
    } else if (b < 0xE0) {
        v = static_cast<uint32_t>(b & 0x1F) << 16;
        v |= static_cast<uint32_t>(r.byte()) << 8;
        v |= r.byte();
    } else if (b < 0xF0) {
        v = static_cast<uint32_t>(b & 0x0F) << 24;
        v |= static_cast<uint32_t>(r.byte()) << 16;
        v |= static_cast<uint32_t>(r.byte()) << 8;
        v |= r.byte();
    } else {
        VT_ASSERT(b == 0xF0);
        v = static_cast<uint32_t>(r.byte()) << 24;
        v |= static_cast<uint32_t>(r.byte()) << 16;
        v |= static_cast<uint32_t>(r.byte()) << 8;
        v |= r.byte();
    }
    return v;
}

// Decodes one stream; item(reader, cell) reads one item and applies it to the cell.
template <class F>
void read_stream(Reader &r, int cols, F item)
{
    int col = 0;
    while (col < cols) {
        unsigned char h = r.byte();
        if (h < 0x80) {
            int n = h + 1;
            VT_ASSERT(col + n <= cols);
            for (int i = 0; i < n; i++)
                item(col++, true);
        } else {
            int n = h - 126;
            VT_ASSERT(col + n <= cols);
            const unsigned char *save = r.p;
            for (int i = 0; i < n; i++) {
                r.p = save;
                item(col++, true);
            }
        }
    }
    VT_ASSERT(col == cols);
}

}  // namespace

TermLine *line_decompress(const CompressedLine *blob)
{
    Reader r{compressed_line_bytes(blob), compressed_line_bytes(blob) + blob->len};
    uint32_t cols = r.varint();
    VT_ASSERT(cols < 0x10000000);
    uint32_t lattr = r.varint();
    TermChar zero{};
    TermLine *line = line_new(static_cast<int>(cols), &zero);
    line->transient = true;
    line->line_attr = static_cast<uint16_t>(lattr & 0xFFFF);
    line->trusted = (lattr & 0x10000) != 0;
    int n = static_cast<int>(cols);

    uint32_t state = 0;
    read_stream(r, n, [&](int col, bool) {
        unsigned char b = r.byte();
        uint32_t c = b < 0x80 ? (state | b) : read_char_long(r, b);
        line->cells[col].chr = c;
        state = c & ~0xFFu;
    });
    read_stream(r, n, [&](int col, bool) {
        unsigned char b = r.byte();
        uint32_t p;
        if (b < 0x80) {
            p = static_cast<uint32_t>(b) << 8 | r.byte();
        } else {
            p = static_cast<uint32_t>(b - 0x80) << 24;
            p |= static_cast<uint32_t>(r.byte()) << 16;
            p |= static_cast<uint32_t>(r.byte()) << 8;
            p |= r.byte();
        }
        line->cells[col].attr = attr_unpermute(p);
    });
    read_stream(r, n, [&](int col, bool) {
        unsigned char f = r.byte();
        CellTrueColour tc{};
        if (f & 1) {
            tc.fg.enabled = 1;
            tc.fg.r = r.byte();
            tc.fg.g = r.byte();
            tc.fg.b = r.byte();
        }
        if (f & 2) {
            tc.bg.enabled = 1;
            tc.bg.r = r.byte();
            tc.bg.g = r.byte();
            tc.bg.b = r.byte();
        }
        line->cells[col].truecolour = tc;
    });
    read_stream(r, n, [&](int col, bool) {
        for (;;) {
            unsigned char b = r.byte();
            if (b == 0)
                break;
            uint32_t c = b < 0x80 ? b : read_char_long(r, b);
            line_add_combining(line, col, c);
        }
    });
    VT_ASSERT(r.p == r.end);
    return line;
}
