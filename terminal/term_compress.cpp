// The compact form of scrollback lines: a header and four run-length coded streams.
#include <bit>
#include <cstddef>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "terminal/terminal.h"
#include "utils/memory.h"

struct CompressedLine {
    uint64_t len;
    // followed by len bytes
};

// Each blob is preceded by the size of its allocation, so that the space of a line that
// leaves the scrollback can take the next one.
static constexpr size_t BLOB_PREFIX = sizeof(uint64_t);

static uint64_t &blob_capacity(CompressedLine *blob)
{
    return *reinterpret_cast<uint64_t *>(reinterpret_cast<unsigned char *>(blob) - BLOB_PREFIX);
}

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
    if (blob)
        mem_free(reinterpret_cast<unsigned char *>(blob) - BLOB_PREFIX);
}

// A blob with room for len bytes: old when it fits without wasting much, else a new one.
static CompressedLine *blob_for(CompressedLine *old, size_t len)
{
    if (old) {
        uint64_t cap = blob_capacity(old);
        if (cap >= len && cap <= 2 * len + 64)
            return old;
        compressed_line_free(old);
    }
    size_t cap = (len + 15) & ~static_cast<size_t>(15);
    unsigned char *block = static_cast<unsigned char *>(mem_alloc(1, BLOB_PREFIX + sizeof(CompressedLine), cap));
    CompressedLine *blob = reinterpret_cast<CompressedLine *>(block + BLOB_PREFIX);
    blob_capacity(blob) = cap;
    return blob;
}

namespace {

// An item of at most seven bytes, packed with its first byte lowest and its length in the top
// byte, so that two items are equal exactly when their packed values are.
using Packed = uint64_t;

constexpr Packed packed(uint64_t bytes, unsigned len)
{
    return bytes | static_cast<uint64_t>(len) << 56;
}

inline unsigned char *put_packed(unsigned char *out, Packed v)
{
    unsigned len = static_cast<unsigned>(v >> 56);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &v, 8);  // the buffer keeps eight bytes of slack
    } else {
        for (unsigned k = 0; k < len; k++)
            out[k] = static_cast<unsigned char>(v >> (8 * k));
    }
    return out + len;
}

// The long forms of a character: two to five bytes, most significant first.
inline Packed char_long(uint32_t c)
{
    if (c < 0x4000)
        return packed((0x80 + (c >> 8)) | (c & 0xFF) << 8, 2);
    if (c < 0x200000)
        return packed((0xC0 + (c >> 16)) | ((c >> 8) & 0xFF) << 8 | (c & 0xFF) << 16, 3);
    if (c < 0x10000000)
        return packed((0xE0 + (c >> 24)) | ((c >> 16) & 0xFF) << 8 | ((c >> 8) & 0xFF) << 16 |
                          static_cast<uint64_t>(c & 0xFF) << 24,
                      4);
    return packed(0xF0 | static_cast<uint64_t>(c >> 24) << 8 | static_cast<uint64_t>((c >> 16) & 0xFF) << 16 |
                      static_cast<uint64_t>((c >> 8) & 0xFF) << 24 | static_cast<uint64_t>(c & 0xFF) << 32,
                  5);
}

// The item of character c when the previous character with its low 8 bits cleared is state.
inline Packed char_item(uint32_t c, uint32_t state)
{
    return (c & ~0x7Fu) == state ? packed(c & 0x7F, 1) : char_long(c);
}

inline uint32_t attr_permute(uint32_t a)
{
    return (a & 0xF) | ((a >> 8) & 0x1F) << 4 | ((a >> 17) & 0x3FFF) << 9 | ((a >> 4) & 0xF) << 23 |
           ((a >> 13) & 0xF) << 27;
}

uint32_t attr_unpermute(uint32_t p)
{
    return (p & 0xF) | ((p >> 4) & 0x1F) << 8 | ((p >> 9) & 0x3FFF) << 17 | ((p >> 23) & 0xF) << 4 |
           ((p >> 27) & 0xF) << 13;
}

inline Packed attr_item(uint32_t a)
{
    uint32_t p = attr_permute(a);
    if (p < 0x8000)
        return packed((p >> 8) | (p & 0xFF) << 8, 2);
    return packed(((p >> 24) + 0x80) | ((p >> 16) & 0xFF) << 8 | ((p >> 8) & 0xFF) << 16 |
                      static_cast<uint64_t>(p & 0xFF) << 24,
                  4);
}

inline Packed tc_item(const CellTrueColour &tc)
{
    uint64_t v = (tc.fg.enabled ? 1u : 0u) | (tc.bg.enabled ? 2u : 0u);
    unsigned len = 1;
    if (tc.fg.enabled) {
        v |= static_cast<uint64_t>(tc.fg.r) << 8 | static_cast<uint64_t>(tc.fg.g) << 16 |
             static_cast<uint64_t>(tc.fg.b) << 24;
        len = 4;
    }
    if (tc.bg.enabled) {
        v |= static_cast<uint64_t>(tc.bg.r) << (8 * len) | static_cast<uint64_t>(tc.bg.g) << (8 * len + 8) |
             static_cast<uint64_t>(tc.bg.b) << (8 * len + 16);
        len += 3;
    }
    return packed(v, len);
}

// Writes one stream's runs in place. Items are handed over a block at a time, a block being a
// maximal stretch of cells with equal items. The open literal run keeps its header byte
// reserved until it closes, so that equal items at its end can still be taken out of it.
struct RunWriter {
    unsigned char *out;
    unsigned char *hdr = nullptr;  // header of the open literal, nullptr when there is none
    int count = 0;                 // items in the open literal

    void close()
    {
        if (hdr) {
            VT_ASSERT(count >= 1 && count <= 128);
            *hdr = static_cast<unsigned char>(count - 1);
        }
        hdr = nullptr;
    }
    // put(out) writes the item and returns the advanced pointer.
    template <class Put>
    void literal(Put put)
    {
        if (count == 128)
            close();
        if (!hdr) {
            hdr = out++;
            count = 0;
        }
        out = put(out);
        count++;
    }
    // The last take items, len bytes each, leave the open literal, which closes.
    void take_back(int take, size_t len)
    {
        out -= static_cast<size_t>(take) * len;
        count -= take;
        if (count) {
            close();
        } else {
            out = hdr;  // the literal is gone: its header with it
            hdr = nullptr;
        }
    }
    // k cells share the item that put writes, len bytes long.
    template <class Put>
    void block(int k, size_t len, Put put)
    {
        int rem;
        if (k > 1 && len > 1) {
            // Two equal items of more than one byte start a repeat run after the open literal.
            close();
            rem = k;
        } else {
            literal(put);
            if (k == 1)
                return;
            // Single bytes need three; the first two may have gone into a literal that filled.
            literal(put);
            if (k == 2)
                return;
            int take = count >= 2 ? 2 : 1;
            take_back(take, 1);
            rem = k - (2 - take);
        }
        while (rem >= 2) {
            int n = rem < 129 ? rem : 129;
            *out++ = static_cast<unsigned char>(n + 126);
            out = put(out);
            rem -= n;
        }
        if (rem == 1)
            literal(put);
    }
    unsigned char *finish()
    {
        close();
        return out;
    }
};

// A block of cells whose item is a packed value.
inline void packed_block(RunWriter &w, int k, Packed v)
{
    w.block(k, v >> 56, [v](unsigned char *o) { return put_packed(o, v); });
}

// One stream over n cells, the cells cut into blocks: same(i, j) tells whether cell j's item
// equals that of cell i, the first of its block; item(i) is cell i's item, packed.
template <class Same, class Item>
unsigned char *encode_blocks(unsigned char *out, int n, Same same, Item item)
{
    RunWriter w{out};
    int i = 0;
    while (i < n) {
        int k = 1;
        while (k < n - i && same(i, i + k))
            k++;
        packed_block(w, k, item(i));
        i += k;
    }
    return w.finish();
}

// The attribute stream: blocks of cells whose attributes are equal but for the display's run
// marker. Items are two or four bytes, so a block of two or more is a repeat run and a single
// cell joins the open literal.
unsigned char *encode_attrs(unsigned char *out, const TermChar *cells, int n)
{
    unsigned char *hdr = nullptr;  // header of the open literal, nullptr when there is none
    int count = 0;
    int i = 0;
    while (i < n) {
        uint32_t a = cells[i].attr & 0x7FFFFFFFu;
        int j = i + 1;
        while (j < n && (cells[j].attr & 0x7FFFFFFFu) == a)
            j++;
        Packed v = attr_item(a);
        size_t len = v >> 56;
        int k = j - i;
        i = j;
        if (k == 1) {
            if (!hdr || count == 128) {
                if (hdr)
                    *hdr = 127;
                hdr = out++;
                count = 0;
            }
            put_packed(out, v);
            out += len;
            count++;
            continue;
        }
        if (hdr) {
            *hdr = static_cast<unsigned char>(count - 1);
            hdr = nullptr;
        }
        while (k >= 2) {
            int m = k < 129 ? k : 129;
            *out++ = static_cast<unsigned char>(m + 126);
            put_packed(out, v);
            out += len;
            k -= m;
        }
        if (k == 1) {
            hdr = out++;
            put_packed(out, v);
            out += len;
            count = 1;
        }
    }
    if (hdr)
        *hdr = static_cast<unsigned char>(count - 1);
    return out;
}

// The character stream in a single pass, written in place: a run's header byte is reserved
// when the run starts and filled in when it ends, and equal items that start a repeat run are
// taken back off the end of the literal.
unsigned char *encode_chars(unsigned char *out, const TermChar *cells, int n)
{
    unsigned char *hdr = nullptr;  // header of the last run, nullptr before the first
    int count = 0;
    bool repeat = false, prev_equal = false;
    Packed prev = 0;
    uint32_t state = 0;  // the previous character with its low 8 bits cleared
    int i = 0;
    while (i < n) {
        // The common case: one-byte items, each different from the one before, appended to
        // an open literal that has room. The state does not change on them.
        if (hdr && !repeat) {
            int limit = n - i < 128 - count ? n : i + 128 - count;
            uint32_t prev_byte = (prev >> 56) == 1 ? static_cast<uint32_t>(prev & 0x7F) : 0x100;
            const TermChar *c = cells + i, *stop = cells + limit;
            // Eight cells at a time while all eight qualify.
            while (stop - c >= 8 && (c[7].chr ^ state) <= 0x7F) {
                uint32_t x[8], any = 0;
                for (int k = 0; k < 8; k++) {
                    x[k] = c[k].chr ^ state;
                    any |= x[k];
                }
                if (any > 0x7F)
                    break;
                uint64_t w = 0;
                for (int k = 0; k < 8; k++)
                    w |= static_cast<uint64_t>(x[k]) << (8 * k);
                // Each byte against the one before it: a zero byte marks an equal pair.
                uint64_t before = w << 8 | (prev_byte < 0x100 ? prev_byte : (x[0] ^ 1));
                uint64_t d = w ^ before;
                if ((d - 0x0101010101010101u) & ~d & 0x8080808080808080u)
                    break;
                if constexpr (std::endian::native == std::endian::little) {
                    std::memcpy(out, &w, 8);
                } else {
                    for (int k = 0; k < 8; k++)
                        out[k] = static_cast<unsigned char>(x[k]);
                }
                out += 8;
                prev_byte = x[7];
                c += 8;
            }
            while (c < stop) {
                uint32_t x = c->chr ^ state;
                if (x > 0x7F || x == prev_byte)
                    break;
                *out++ = static_cast<unsigned char>(x);
                prev_byte = x;
                c++;
            }
            if (c != cells + i)
                prev = packed(prev_byte, 1);
            // Then items of any length, each different from the one before, as the state
            // follows the characters.
            while (c < stop) {
                Packed v = char_item(c->chr, state);
                if (v == prev)
                    break;
                out = put_packed(out, v);
                prev = v;
                state = c->chr & ~0xFFu;
                c++;
            }
            int got = static_cast<int>(c - (cells + i));
            if (got) {
                i += got;
                count += got;
                prev_equal = false;
            }
            if (i == n)
                break;
        } else if (repeat) {
            // A character equal to the one before has the same item as it: the open repeat
            // run takes it as long as the run has room.
            int limit = n - i < 129 - count ? n : i + 129 - count;
            int j = i;
            uint32_t repeated = cells[i - 1].chr;
            while (j < limit && cells[j].chr == repeated)
                j++;
            count += j - i;
            i = j;
            if (i == n)
                break;
        }
        uint32_t c = cells[i].chr;
        Packed v = char_item(c, state);
        state = c & ~0xFFu;
        bool equal = i > 0 && v == prev;
        i++;
        if (repeat) {
            if (equal && count < 129) {
                count++;
                continue;
            }
            *hdr = static_cast<unsigned char>(count + 126);
            hdr = nullptr;
            repeat = false;
        } else if (equal && hdr) {
            unsigned len = static_cast<unsigned>(v >> 56);
            // Single bytes need three equal items in a row, longer items two.
            if (len > 1 || prev_equal) {
                int take = len == 1 && count >= 2 ? 2 : 1;
                count -= take;
                out -= static_cast<size_t>(take) * len;
                if (count)
                    *hdr = static_cast<unsigned char>(count - 1);
                else
                    out = hdr;  // the literal is gone: its header with it
                hdr = out++;
                out = put_packed(out, v);
                count = take + 1;
                repeat = true;
                prev_equal = true;
                continue;
            }
        }
        if (!hdr || count == 128) {
            if (hdr)
                *hdr = 127;
            hdr = out++;
            count = 0;
        }
        out = put_packed(out, v);
        count++;
        prev_equal = equal;
        prev = v;
    }
    if (hdr)
        *hdr = static_cast<unsigned char>(repeat ? count + 126 : count - 1);
    return out;
}

// A stream whose n items are all the packed value v.
unsigned char *encode_uniform(unsigned char *out, int n, Packed v)
{
    RunWriter w{out};
    if (n)
        packed_block(w, n, v);
    return w.finish();
}

unsigned char *put_varint(unsigned char *out, uint32_t v)
{
    while (v >= 0x80) {
        *out++ = static_cast<unsigned char>(0x80 | (v & 0x7F));
        v >>= 7;
    }
    *out++ = static_cast<unsigned char>(v);
    return out;
}

bool same_chain(const TermChar *a, const TermChar *b)
{
    while (a->next_combining && b->next_combining) {
        a += a->next_combining;
        b += b->next_combining;
        if (a->chr != b->chr)
            return false;
    }
    return !a->next_combining && !b->next_combining;
}

// The sixteen bytes after the character of a cell: attribute, colours, combining link.
struct CellRest {
    uint32_t attr;
    CellTrueColour truecolour;
    int32_t next_combining;
};
static_assert(sizeof(TermChar) == 20 && offsetof(TermChar, attr) == 4 && sizeof(CellRest) == 16);

// Bits set wherever a cell's rest differs from the first cell's, with the first cell's
// combining link added so that a zero link means no combining characters at all.
CellRest cell_differences(const TermChar *cells, int n)
{
    CellRest d;
    int i = 1;
#ifdef __SSE2__
    __m128i ref = _mm_loadu_si128(reinterpret_cast<const __m128i *>(&cells[0].attr));
    __m128i acc = _mm_setzero_si128();
    auto rest = [cells, ref](int k) {
        return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(&cells[k].attr)), ref);
    };
    for (; i + 4 <= n; i += 4)
        acc = _mm_or_si128(acc, _mm_or_si128(_mm_or_si128(rest(i), rest(i + 1)), _mm_or_si128(rest(i + 2), rest(i + 3))));
    for (; i < n; i++)
        acc = _mm_or_si128(acc, rest(i));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(&d), acc);
#else
    uint64_t ref[2], acc[2] = {0, 0};
    std::memcpy(ref, &cells[0].attr, sizeof(ref));
    for (; i < n; i++) {
        uint64_t v[2];
        std::memcpy(v, &cells[i].attr, sizeof(v));
        acc[0] |= v[0] ^ ref[0];
        acc[1] |= v[1] ^ ref[1];
    }
    std::memcpy(&d, acc, sizeof(d));
#endif
    d.next_combining |= cells[0].next_combining;
    return d;
}

}  // namespace

CompressedLine *line_compress(const TermLine *line)
{
    return line_compress_into(line, nullptr);
}

CompressedLine *line_compress_into(const TermLine *line, CompressedLine *old)
{
    const int n = line->cols > 0 ? line->cols : 0;
    const TermChar *cells = line->cells;

    // Room for the worst case of the first three streams (every item with a header of its
    // own), plus slack for the eight-byte stores.
    static thread_local std::vector<unsigned char> buf;
    size_t need = 32 + static_cast<size_t>(n) * (6 + 5 + 8 + 2);
    if (buf.size() < need)
        buf.resize(need);
    unsigned char *out = buf.data();
    out = put_varint(out, static_cast<uint32_t>(line->cols));
    out = put_varint(out, line->line_attr | (line->trusted ? 0x10000u : 0u));

    auto finish = [&](unsigned char *end) {
        size_t len = static_cast<size_t>(end - buf.data());
        VT_ASSERT(len + 8 <= buf.size());
        CompressedLine *blob = blob_for(old, len);
        blob->len = len;
        if (len)
            std::memcpy(blob + 1, buf.data(), len);
        return blob;
    };
    out = encode_chars(out, cells, n);

    // Most lines have one attribute and one colour throughout and no combining characters:
    // each stream found the same in every cell is written as a single block.
    CellRest d{};
    if (n)
        d = cell_differences(cells, n);
    static const CellTrueColour no_colour{};
    bool same_attr = (d.attr & ~DISP_RUN_START) == 0;
    bool same_colour = std::memcmp(&d.truecolour, &no_colour, sizeof(no_colour)) == 0;
    bool any_combining = d.next_combining != 0;

    if (same_attr) {
        out = encode_uniform(out, n, n ? attr_item(cells[0].attr) : 0);
    } else {
        // The other streams are mostly long runs: found by comparing the cells themselves.
        out = encode_attrs(out, cells, n);
    }
    if (same_colour) {
        out = encode_uniform(out, n, n ? tc_item(cells[0].truecolour) : 0);
    } else {
        out = encode_blocks(
            out, n,
            [cells](int i, int j) {
                return std::memcmp(&cells[j].truecolour, &cells[i].truecolour, sizeof(CellTrueColour)) == 0 ||
                       tc_item(cells[j].truecolour) == tc_item(cells[i].truecolour);
            },
            [cells](int i) { return tc_item(cells[i].truecolour); });
    }

    if (!any_combining) {
        // Every item is the single terminating 0.
        out = encode_uniform(out, n, packed(0, 1));
    } else {
        size_t used = static_cast<size_t>(out - buf.data());
        size_t comb_bytes = 0;
        for (int i = 0; i < n; i++)
            for (const TermChar *cc = &cells[i]; cc->next_combining; cc += cc->next_combining)
                comb_bytes += 5;
        if (buf.size() < used + comb_bytes + 2 * static_cast<size_t>(n) + 16)
            buf.resize(used + comb_bytes + 2 * static_cast<size_t>(n) + 16);
        // Each item: the cell's combining characters, then a 0.
        RunWriter w{buf.data() + used};
        int i = 0;
        while (i < n) {
            int k = 1;
            while (i + k < n && same_chain(&cells[i + k], &cells[i]))
                k++;
            const TermChar *base = &cells[i];
            auto put = [base](unsigned char *o) {
                for (const TermChar *cc = base; cc->next_combining;) {
                    cc += cc->next_combining;
                    VT_ASSERT(cc->chr != 0);
                    if (cc->chr < 0x80)
                        *o++ = static_cast<unsigned char>(cc->chr);
                    else
                        o = put_packed(o, char_long(cc->chr));
                }
                *o++ = 0;
                return o;
            };
            size_t len = 1;
            for (const TermChar *cc = base; cc->next_combining; cc += cc->next_combining) {
                uint32_t ch = cc[cc->next_combining].chr;
                len += ch < 0x80 ? 1 : char_long(ch) >> 56;
            }
            w.block(k, len, put);
            i += k;
        }
        out = w.finish();
    }

    return finish(out);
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
