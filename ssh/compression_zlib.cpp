// The "zlib" compression method: one endless zlib stream per direction, flushed after every
// packet. The compressor is LZ77 over a 32 KiB ring with hash chains and one-step lazy
// matching, written with the fixed Huffman codes; the decompressor takes stored, fixed and
// dynamic blocks and resumes at any bit.
#include <cstdint>
#include <cstring>

#include "ssh/compression.h"
#include "utils/fatal.h"
#include "utils/memory.h"

namespace {

// Turns SSH packets into runs of deflate blocks and back, carrying one history from packet to
// packet in both directions. zlib_compress_packet feeds zlib_lz77, which finds repeats in the
// window through hash chains and sends literals and matches through zlib_put_literal and
// zlib_put_match down to zlib_out_bits. zlib_decompress_packet runs a state machine over a 64-bit
// buffer, decodes symbols with tables from zlib_build_table and writes through zlib_emit to the
// output and its own window. History and leftover bits live in the object, so packets must pass
// through it in order with none skipped. On success both hand the output buffer to the caller.
constexpr int ZLIB_WINDOW = 32768;
// Masking replaces a modulo only while the window is a power of two; it also brings a negative
// difference of positions back into the ring.
constexpr int ZLIB_WINDOW_MASK = ZLIB_WINDOW - 1;
// Bucket numbers are kept in an int16_t, so this has to stay below 32768.
constexpr int LZ77_HASH_SIZE = 2039;
// The shortest match a length code can express. A byte can be hashed only once the two after it
// are known, which is why a packet's last two bytes have to wait.
constexpr int HASHCHARS = 3;
// Counts candidates that really match in their first three bytes; chain entries that merely share
// the hash are stepped over without using up the limit.
constexpr int LZ77_MAX_CANDIDATES = 32;
constexpr int ZLIB_MAX_PIECE = 258;           // longest match one length code carries
constexpr size_t ZLIB_MAX_OUTPUT = 262144;    // most bytes one packet may inflate to
// The fixed codes are at most 9 bits long, so their tables need no subtables.
constexpr int ZLIB_FIRST_LEVEL_BITS = 9;
constexpr int ZLIB_MAX_CODE_BITS = 15;
// The 5-bit field allows 288 codes although symbols 286 and 287 have no meaning; a table may hold
// them, and the decoder rejects them when they turn up.
constexpr int ZLIB_MAX_LIT_CODES = 257 + 31;  // HLIT at most
constexpr int ZLIB_MAX_DIST_CODES = 1 + 31;   // HDIST at most

// Length codes 257-285 and distance codes 0-29 (RFC 1951 section 3.2.5).
struct zlib_code_row {
    // A value is base plus the number in the extra bits: the length row {19, 2} covers 19 to 22.
    uint16_t base;
    uint8_t extra;
};
// Length 258 could also be written as 227 plus 31, but its own last row needs no extra bits, and
// zlib_find_row picks that row because it takes the last base that fits.
constexpr zlib_code_row zlib_length_rows[29] = {
    {3, 0},   {4, 0},   {5, 0},   {6, 0},   {7, 0},   {8, 0},   {9, 0},   {10, 0},
    {11, 1},  {13, 1},  {15, 1},  {17, 1},  {19, 2},  {23, 2},  {27, 2},  {31, 2},
    {35, 3},  {43, 3},  {51, 3},  {59, 3},  {67, 4},  {83, 4},  {99, 4},  {115, 4},
    {131, 5}, {163, 5}, {195, 5}, {227, 5}, {258, 0},
};
// The last row reaches 24577 + 8191 = 32768, exactly the window size, so any distance found in the
// ring has a code.
constexpr zlib_code_row zlib_distance_rows[30] = {
    {1, 0},      {2, 0},      {3, 0},      {4, 0},     {5, 1},     {7, 1},
    {9, 2},      {13, 2},     {17, 3},     {25, 3},    {33, 4},    {49, 4},
    {65, 5},     {97, 5},     {129, 6},    {193, 6},   {257, 7},   {385, 7},
    {513, 8},    {769, 8},    {1025, 9},   {1537, 9},  {2049, 10}, {3073, 10},
    {4097, 11},  {6145, 11},  {8193, 12},  {12289, 12}, {16385, 13}, {24577, 13},
};

// Huffman codes go on the wire highest bit first while the bit buffers fill from the lowest, so
// codes are turned round before use. The 8-bit code 0x30 (00110000) becomes 0x0C (00001100).
unsigned zlib_reverse(unsigned code, int bits)
{
    unsigned r = 0;
    for (int i = 0; i < bits; i++) {
        r = (r << 1) | (code & 1);
        code >>= 1;
    }
    return r;
}

// Index of the last row whose base is at most value.
template <size_t N>
int zlib_find_row(const zlib_code_row (&rows)[N], unsigned value)
{
    // Needs a value no smaller than the first base. Length 20 gives row 12 with base 19, which is
    // symbol 269 with 1 in its two extra bits.
    int lo = 0, hi = static_cast<int>(N) - 1;
    while (lo < hi) {
        // Rounds up so that lo = mid always advances; rounding down would loop forever once hi is
        // lo + 1.
        int mid = (lo + hi + 1) / 2;
        if (rows[mid].base <= value)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// ---- Compressor ----

struct zlib_win_pos {
    unsigned char c;
    // Positions run to 32767, the largest int16_t, so a bigger window would need wider links.
    int16_t next, prev;  // hash chain neighbours, -1 none
    int16_t hashval;     // -1 none
};

struct zlib_compressor {
    // Must stay the first member: the functions of the method table cast the ssh_compressor
    // pointer straight back to the whole object.
    ssh_compressor sc;
    zlib_win_pos win[ZLIB_WINDOW];
    // The newest window position in each hash bucket, or -1; older positions follow through next.
    int16_t hashtab[LZ77_HASH_SIZE];
    // Where the next byte goes. Once the ring has filled, this slot holds the oldest byte, at
    // distance 32768.
    int winpos;
    // Bytes already encoded in the output but not yet in the window, because the bytes that
    // complete their hash have not arrived.
    unsigned char pending[HASHCHARS - 1];
    int npending;
    unsigned char *out;
    size_t outlen, outcap;
    // Bits that do not fill a byte yet. They are carried into the next packet, since the stream
    // does not stop at a byte boundary between packets.
    uint32_t outbits;
    int noutbits;
    bool firstblock;
};

// The sum is at most 255 * 789 = 201195, well inside an int, and the modulo keeps the result a
// valid index of hashtab.
int lz77_hash(unsigned char a, unsigned char b, unsigned char c)
{
    return (a * 257 + b * 263 + c * 269) % LZ77_HASH_SIZE;
}

// Puts one byte at the write position, relinking that position under its new hash (or none).
void zlib_lz77_insert(zlib_compressor *z, unsigned char c, int hash)
{
    int pos = z->winpos;
    zlib_win_pos *p = &z->win[pos];
    // The slot's old byte is about to be overwritten, so it must leave its chain first; otherwise
    // the chain would lead through a position whose content no longer has that hash.
    if (p->hashval >= 0) {
        // An entry without a predecessor is the head of its bucket, so the bucket itself has to
        // move on.
        if (p->prev >= 0)
            z->win[p->prev].next = p->next;
        else
            z->hashtab[p->hashval] = p->next;
        if (p->next >= 0)
            z->win[p->next].prev = p->prev;
    }
    p->c = c;
    p->hashval = static_cast<int16_t>(hash);
    p->prev = -1;
    if (hash >= 0) {
        // New positions go in at the head, which makes a walk along the chain meet the nearest
        // distances first.
        p->next = z->hashtab[hash];
        if (p->next >= 0)
            z->win[p->next].prev = static_cast<int16_t>(pos);
        z->hashtab[hash] = static_cast<int16_t>(pos);
    } else {
        p->next = -1;
    }
    z->winpos = (pos + 1) & ZLIB_WINDOW_MASK;
}

// Appends bits from the lowest upwards. The value must have nothing set above its given width,
// because it is merged unmasked and stray bits would spoil what follows. At most 7 bits remain
// after a call, so up to 25 can be added in one go.
void zlib_out_bits(zlib_compressor *z, uint32_t value, int bits)
{
    VT_ASSERT(z->out != nullptr);
    VT_ASSERT(z->noutbits + bits <= 32);
    z->outbits |= value << z->noutbits;
    z->noutbits += bits;
    while (z->noutbits >= 8) {
        if (z->outlen >= z->outcap) {
            // Asks for as much again as the present capacity, so a growing output needs few
            // reallocations.
            size_t more = z->outcap < 256 ? 256 : z->outcap;
            mem_grow(z->out, z->outcap, z->outlen, more, true);
        }
        z->out[z->outlen++] = static_cast<unsigned char>(z->outbits & 0xFF);
        z->outbits >>= 8;
        z->noutbits -= 8;
    }
}

// Takes end-of-block and length symbols as well as bytes, using the four ranges of the fixed code.
// The byte 65 gets 0x30 + 65 = 0x71 in 8 bits; symbol 256, the end of a block, is seven zero bits.
void zlib_put_literal(zlib_compressor *z, unsigned sym)
{
    if (sym < 144)
        zlib_out_bits(z, zlib_reverse(0x30 + sym, 8), 8);
    else if (sym < 256)
        zlib_out_bits(z, zlib_reverse(0x190 + sym - 144, 9), 9);
    else if (sym < 280)
        zlib_out_bits(z, zlib_reverse(sym - 256, 7), 7);
    else
        zlib_out_bits(z, zlib_reverse(0xC0 + sym - 280, 8), 8);
}

// Expects a length of 3 to 258 and a distance of 1 to 32768. Length 20 at distance 100 gives
// symbol 269 with 1 in 2 extra bits, then distance code 13 (base 97) with 3 in 5 extra bits. Only
// the codes are reversed; extra bits go out lowest first.
void zlib_put_piece(zlib_compressor *z, int len, int dist)
{
    int l = zlib_find_row(zlib_length_rows, static_cast<unsigned>(len));
    zlib_put_literal(z, 257 + static_cast<unsigned>(l));
    if (zlib_length_rows[l].extra)
        zlib_out_bits(z, static_cast<uint32_t>(len - zlib_length_rows[l].base), zlib_length_rows[l].extra);
    int d = zlib_find_row(zlib_distance_rows, static_cast<unsigned>(dist));
    // Fixed distance codes are all 5 bits wide and equal the row number.
    zlib_out_bits(z, zlib_reverse(static_cast<unsigned>(d), 5), 5);
    if (zlib_distance_rows[d].extra)
        zlib_out_bits(z, static_cast<uint32_t>(dist - zlib_distance_rows[d].base), zlib_distance_rows[d].extra);
}

// Lengths above 258 go out in pieces, never leaving a remainder below 3.
void zlib_put_match(zlib_compressor *z, int len, int dist)
{
    while (len > 0) {
        int piece;
        // A length of 261 or more can give up 258 and still leave 3. For 259 and 260 a full piece
        // would leave 1 or 2, which has no code, so they are split as 256 + 3 and 257 + 3.
        if (len >= ZLIB_MAX_PIECE + 3)
            piece = ZLIB_MAX_PIECE;
        else if (len > ZLIB_MAX_PIECE)
            piece = len - 3;
        else
            piece = len;
        zlib_put_piece(z, piece, dist);
        len -= piece;
    }
}

struct lz77_match {
    int len, dist;
};

// The longest match at data[i] (at least 3 bytes left), or len 0.
lz77_match zlib_lz77_search(const zlib_compressor *z, const unsigned char *data, size_t len, size_t i)
{
    int dists[LZ77_MAX_CANDIDATES];
    int n = 0;
    // Relies on the window holding everything before data[i], so that winpos stands for position
    // i. That is so because bytes become pending only at the last two positions, where no search
    // is made.
    int h = lz77_hash(data[i], data[i + 1], data[i + 2]);
    for (int pos = z->hashtab[h]; pos >= 0 && n < LZ77_MAX_CANDIDATES; pos = z->win[pos].next) {
        // The byte just written is at distance 1. The slot at winpos itself gives (-1 & 32767) + 1
        // = 32768 rather than 0.
        int dist = ((z->winpos - pos - 1) & ZLIB_WINDOW_MASK) + 1;
        bool same = true;
        for (int k = 0; k < HASHCHARS && same; k++) {
            // A match may overlap the bytes it produces. From offset dist on, the source lies in
            // data itself and is not in the window yet: at distance 1, offset 1 is compared with
            // data[i].
            unsigned char c = k < dist ? z->win[(pos + k) & ZLIB_WINDOW_MASK].c : data[i + k - dist];
            same = c == data[i + k];
        }
        if (same)
            dists[n++] = dist;
    }
    if (n == 0)
        return {0, 0};
    // Extend the candidates together; the first of the last survivors wins.
    size_t k = HASHCHARS;
    int best = dists[0];
    while (i + k < len) {
        // Survivors are packed to the front in their old order, so dists[0] stays the nearest
        // distance among the longest matches.
        int kept = 0;
        for (int j = 0; j < n; j++) {
            int dist = dists[j];
            size_t back = static_cast<size_t>(dist);
            unsigned char c = k < back ? z->win[(z->winpos - dist + static_cast<int>(k)) & ZLIB_WINDOW_MASK].c
                                       : data[i + k - back];
            if (c == data[i + k])
                dists[kept++] = dist;
        }
        // When nobody survives, best keeps its value from the previous length, which is the length
        // k returned.
        if (kept == 0)
            break;
        n = kept;
        best = dists[0];
        k++;
    }
    // The length is limited only by the data left and may exceed 258; zlib_put_match splits it.
    return {static_cast<int>(k), best};
}

// Consumes data[i] into the window: hashed when two more bytes follow, else left pending.
void zlib_consume(zlib_compressor *z, const unsigned char *data, size_t len, size_t i)
{
    // Only the last two positions of a packet fail this test, which is why two pending slots are
    // enough.
    if (i + 2 < len) {
        zlib_lz77_insert(z, data[i], lz77_hash(data[i], data[i + 1], data[i + 2]));
    } else {
        VT_ASSERT(z->npending < HASHCHARS - 1);
        z->pending[z->npending++] = data[i];
    }
}

// Encodes a packet with the choice of a match put off by one byte: held is a match starting at i -
// 1, whose first byte is already in the window but not yet in the output. It waits there to see
// whether position i offers a clearly better one.
void zlib_lz77(zlib_compressor *z, const unsigned char *data, size_t len)
{
    // Bytes held from the last packet are hashed now that more follow.
    while (z->npending > 0 && static_cast<size_t>(z->npending) + len >= HASHCHARS) {
        unsigned char next[HASHCHARS];
        int n = 0;
        // Joins pending bytes with the start of data to hash the oldest one. With "ab" pending and
        // "c" arriving, a is inserted under the hash of "abc"; b still lacks a byte, so the loop
        // stops and c becomes pending beside it.
        for (int j = 0; j < z->npending && j < HASHCHARS - 1; j++)
            next[n++] = z->pending[j];
        for (size_t j = 0; n < HASHCHARS; j++)
            next[n++] = data[j];
        zlib_lz77_insert(z, next[0], lz77_hash(next[0], next[1], next[2]));
        z->npending--;
        std::memmove(z->pending, z->pending + 1, static_cast<size_t>(z->npending));
    }
    // Pending and new bytes together are at most two here, so they fit the pending array. With no
    // input this leaves everything as it was.
    if (z->npending > 0) {
        // Too few bytes to hash anything: all literals, all pending.
        for (size_t i = 0; i < len; i++) {
            zlib_put_literal(z, data[i]);
            VT_ASSERT(z->npending < HASHCHARS - 1);
            z->pending[z->npending++] = data[i];
        }
        return;
    }

    lz77_match held{0, 0};
    size_t i = 0;
    while (i < len) {
        lz77_match m{0, 0};
        if (len - i >= HASHCHARS)
            m = zlib_lz77_search(z, data, len, i);
        if (held.len) {
            // Taking the later match costs an extra literal, so it must be at least two bytes
            // longer. A held match of 4 gives way to one of 6 but not to one of 5.
            if (m.len && m.len >= held.len + 2) {
                zlib_put_literal(z, data[i - 1]);
                held = m;
                zlib_consume(z, data, len, i++);
            } else {
                zlib_put_match(z, held.len, held.dist);
                // The match began at i - 1 and that byte is consumed already. With i at 10 and a
                // length of 5 it covers 9 to 13, so consuming goes on from 10 up to 14. The match
                // found at i is dropped and the search starts afresh after the end.
                size_t end = i - 1 + static_cast<size_t>(held.len);
                while (i < end)
                    zlib_consume(z, data, len, i++);
                held = {0, 0};
            }
        } else if (m.len) {
            held = m;
            zlib_consume(z, data, len, i++);
        } else {
            zlib_put_literal(z, data[i]);
            zlib_consume(z, data, len, i++);
        }
    }
    VT_ASSERT(held.len == 0);  // a match leaves at least two bytes after its position
}

ssh_compressor *zlib_compress_new()
{
    zlib_compressor *z = mem_new_array<zlib_compressor>(1);
    std::memset(z, 0, sizeof(*z));
    z->sc.vt = &ssh_zlib;
    // Zero is a real window position, so the links cleared by memset have to be set to -1 before
    // the first insert.
    for (zlib_win_pos &p : z->win)
        p = {0, -1, -1, -1};
    for (int16_t &h : z->hashtab)
        h = -1;
    z->firstblock = true;
    return &z->sc;
}

void zlib_compress_free(ssh_compressor *sc)
{
    zlib_compressor *z = reinterpret_cast<zlib_compressor *>(sc);
    // The window holds the text of recent packets, so the object is wiped as it is freed. The
    // output buffer needs no release here, having gone to the caller at the end of each packet.
    mem_wipe_free(z, sizeof(*z));
}

// Compresses one packet into a new buffer that the caller then owns. The output is padded with
// empty blocks until it has at least minlen bytes.
void zlib_compress_packet(ssh_compressor *sc, const unsigned char *data, size_t len,
                          unsigned char **outblock, size_t *outlen, size_t minlen)
{
    zlib_compressor *z = reinterpret_cast<zlib_compressor *>(sc);
    VT_ASSERT(z->out == nullptr);
    z->outcap = 256;
    z->out = mem_new_array<unsigned char>(z->outcap);
    z->outlen = 0;

    if (z->firstblock) {
        // Sent low byte first, so the stream starts with 78 9C. Read as 0x789C this is 30876 = 31
        // * 996, the multiple of 31 the header check demands.
        zlib_out_bits(z, 0x9C78, 16);  // deflate, 32 KiB window, no dictionary
        // The value 2 is a zero final bit followed by type 1 in the two bits above it.
        zlib_out_bits(z, 2, 3);        // fixed block, not final
        z->firstblock = false;
    }
    zlib_lz77(z, data, len);
    // End the block, add an empty one so the peer can decode all of it, open the next.
    zlib_out_bits(z, 0, 7);
    // Ten bits hold a whole empty block: the 3-bit header and the seven zeros that end it. With
    // the next header, 13 bits follow the end of the data's block. At most 7 bits stay behind in
    // outbits, so everything encoded from data leaves with this packet.
    zlib_out_bits(z, 2, 10);
    zlib_out_bits(z, 2, 3);
    // Each round closes the open block and opens another, adding 10 bits and no data. The loop
    // leaves a block open again, as the next packet expects, and may overshoot minlen by a byte.
    while (z->outlen < minlen) {
        zlib_out_bits(z, 0, 7);
        zlib_out_bits(z, 2, 3);
    }
    *outblock = z->out;
    *outlen = z->outlen;
    // The next call asserts that no buffer is left over from this one.
    z->out = nullptr;
    z->outlen = z->outcap = 0;
}

// ---- Decompressor ----

struct zlib_entry {
    int16_t sym;      // -1 none
    // For an entry in a subtable this is still the full code length, first-level bits included.
    uint8_t nbits;    // bits this code takes in all
    uint8_t subbits;  // width of the subtable for longer codes, 0 none
    // Sixteen bits are enough: even if all 288 symbols opened a subtable of 64 entries, the table
    // would have 512 + 288 * 64 = 18944.
    uint16_t sub;     // index of that subtable's first entry
};

struct zlib_table {
    // Owned by the table. Building overwrites the pointer without freeing it, so a table must be
    // freed before it is built again.
    zlib_entry *entries;
    size_t count;
    int bits;  // width of the first level
};

// Builds a table from code lengths; false when the lengths over-subscribe the code space.
bool zlib_build_table(const unsigned char *lengths, int nsyms, zlib_table *t)
{
    int count[ZLIB_MAX_CODE_BITS + 1] = {};
    int maxlen = 0;
    for (int i = 0; i < nsyms; i++) {
        VT_ASSERT(lengths[i] <= ZLIB_MAX_CODE_BITS);
        count[lengths[i]]++;
        if (lengths[i] > maxlen)
            maxlen = lengths[i];
    }
    // Tracks how many codes of the current length are still free. Three codes of length 1 give 2 -
    // 3 = -1 and fail. Codes left over are accepted, and their slots keep symbol -1.
    int left = 1;
    for (int len = 1; len <= ZLIB_MAX_CODE_BITS; len++) {
        left = left * 2 - count[len];
        if (left < 0)
            return false;
    }
    // Canonical codes: the first code of each length.
    int next[ZLIB_MAX_CODE_BITS + 2] = {};
    // For lengths 1, 2, 2 the first code of length 2 is (0 + 1) << 1 = 2, giving the codes 0, 10
    // and 11.
    for (int len = 2; len <= ZLIB_MAX_CODE_BITS; len++)
        next[len] = (next[len - 1] + count[len - 1]) << 1;

    int first = maxlen < ZLIB_FIRST_LEVEL_BITS ? maxlen : ZLIB_FIRST_LEVEL_BITS;
    // With every length zero the table still gets two empty slots, so a block without distance
    // codes can be set up and fails only if it uses one.
    if (first == 0)
        first = 1;
    int subbits = maxlen > ZLIB_FIRST_LEVEL_BITS ? maxlen - ZLIB_FIRST_LEVEL_BITS : 0;

    // Count the first-level slots that need a subtable.
    bool needs_sub[1 << ZLIB_FIRST_LEVEL_BITS] = {};
    int nsub = 0;
    if (subbits) {
        int probe[ZLIB_MAX_CODE_BITS + 2];
        // Assigns the codes on a copy, since the filling loop below has to start again from the
        // same first codes.
        std::memcpy(probe, next, sizeof(probe));
        for (int i = 0; i < nsyms; i++) {
            int len = lengths[i];
            if (len > first) {
                unsigned rev = zlib_reverse(static_cast<unsigned>(probe[len]), len);
                // The low bits of the reversed code are the ones that arrive first, so long codes
                // sharing them share one subtable.
                unsigned slot = rev & ((1u << first) - 1);
                if (!needs_sub[slot]) {
                    needs_sub[slot] = true;
                    nsub++;
                }
            }
            if (len)
                probe[len]++;
        }
    }
    size_t size1 = size_t(1) << first;
    t->count = size1 + static_cast<size_t>(nsub) * (size_t(1) << subbits);
    t->entries = mem_new_array<zlib_entry>(t->count);
    t->bits = first;
    // Slots no code reaches stay at -1, which is how zlib_peek recognises an invalid code.
    for (size_t i = 0; i < t->count; i++)
        t->entries[i] = {-1, 0, 0, 0};
    size_t nextsub = size1;
    for (int i = 0; i < nsyms; i++) {
        int len = lengths[i];
        if (!len)
            continue;
        unsigned rev = zlib_reverse(static_cast<unsigned>(next[len]++), len);
        if (len <= first) {
            // The bits above a short code belong to whatever follows it, so every combination of
            // them must lead to the symbol: a 7-bit code in a 9-bit table fills four slots, 128
            // apart.
            for (unsigned k = rev; k < size1; k += 1u << len)
                t->entries[k] = {static_cast<int16_t>(i), static_cast<uint8_t>(len), 0, 0};
            continue;
        }
        zlib_entry &e = t->entries[rev & (size1 - 1)];
        // The first long code with this prefix reserves the subtable; later ones find it through
        // sub.
        if (!e.subbits) {
            e.subbits = static_cast<uint8_t>(subbits);
            e.sub = static_cast<uint16_t>(nextsub);
            e.nbits = static_cast<uint8_t>(first);
            nextsub += size_t(1) << subbits;
        }
        int rest = len - first;
        zlib_entry *sub = t->entries + e.sub;
        // The same repetition inside the subtable. With 6 subtable bits, a 12-bit code has 3 bits
        // left after the first nine and fills 8 of the 64 slots.
        for (unsigned k = rev >> first; k < (1u << subbits); k += 1u << rest)
            sub[k] = {static_cast<int16_t>(i), static_cast<uint8_t>(len), 0, 0};
    }
    // Both passes must agree on the number of subtables, or entries would have been written past
    // the allocation or left unused.
    VT_ASSERT(nextsub == t->count);
    return true;
}

void zlib_free_table(zlib_table *t)
{
    if (t->entries)
        mem_free(t->entries);
    // Clearing the pointer makes a second call harmless; the end of a fixed block frees the
    // dynamic tables although none were built.
    t->entries = nullptr;
}

// The fixed codes' tables, built once and shared.
struct zlib_fixed {
    zlib_table lit, dist;
};
const zlib_fixed &zlib_fixed_tables()
{
    // The language runs this initializer once, even with several threads calling. Decompressors
    // point into the result without owning it.
    static const zlib_fixed fixed = [] {
        zlib_fixed f{};
        unsigned char lens[288];
        // Symbols 286 and 287 get lengths too, because the 8-bit codes are numbered across the
        // whole range.
        for (int i = 0; i < 288; i++)
            lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        VT_ASSERT(zlib_build_table(lens, 288, &f.lit));
        for (int i = 0; i < 32; i++)
            lens[i] = 5;
        VT_ASSERT(zlib_build_table(lens, 32, &f.dist));
        return f;
    }();
    return fixed;
}

// What the decompressor expects next, kept between packets. The zlib header comes once; a dynamic
// block passes through its three setup states before ZS_IN_BLOCK, and blocks lead back to
// ZS_BLOCK_HEADER. ZS_FAILED is never left.
enum zlib_state : int {
    ZS_HEADER,
    ZS_BLOCK_HEADER,
    ZS_DYN_HEADER,
    ZS_CODELEN_LENS,
    ZS_CODELENS,
    ZS_IN_BLOCK,
    ZS_STORED_LEN,
    ZS_STORED_DATA,
    ZS_FAILED,
};

struct zlib_decompressor {
    // Must stay first, because the method table's functions cast this pointer back to the whole
    // object.
    ssh_decompressor dc;
    zlib_table dyn_lit, dyn_dist, codelen;
    // Borrowed pointers, either to the shared fixed tables or to dyn_lit and dyn_dist above.
    const zlib_table *lit, *dist;
    unsigned char window[ZLIB_WINDOW];
    unsigned winpos;
    unsigned winfill;  // bytes of the stream so far, up to the window size
    // Input not yet used, next bit lowest; everything above the first nbits bits is zero.
    uint64_t bits;
    int nbits;
    zlib_state state;
    // How many code lengths have been read, so that reading can resume in the middle of a dynamic
    // header.
    int hlit, hdist, hclen, index;
    // Literal and distance lengths lie in one run because a repeat code may start in the first set
    // and end in the second.
    unsigned char lengths[ZLIB_MAX_LIT_CODES + ZLIB_MAX_DIST_CODES];
    size_t stored_left;
    unsigned char *out;
    size_t outlen, outcap;
};

ssh_decompressor *zlib_decompress_new()
{
    zlib_decompressor *z = mem_new_array<zlib_decompressor>(1);
    // Leaves the table pointers null, so the object can be freed at any point, even before the
    // first block.
    std::memset(z, 0, sizeof(*z));
    z->dc.vt = &ssh_zlib;
    z->state = ZS_HEADER;
    return &z->dc;
}

void zlib_decompress_free(ssh_decompressor *dc)
{
    zlib_decompressor *z = reinterpret_cast<zlib_decompressor *>(dc);
    zlib_free_table(&z->dyn_lit);
    zlib_free_table(&z->dyn_dist);
    zlib_free_table(&z->codelen);
    if (z->out)
        mem_wipe_free(z->out, z->outcap);
    mem_wipe_free(z, sizeof(*z));
}

// The symbol at the front of the bit buffer: >= 0 with its length, -1 when more bits are
// needed, -2 when no code matches.
inline int zlib_peek(const zlib_table *t, uint64_t bits, int nbits, int *len)
{
    // Missing bits read as zero, so the entry found is only a guess until its width has been
    // compared with nbits.
    const zlib_entry *e = &t->entries[bits & ((1u << t->bits) - 1)];
    int width = t->bits;
    if (e->subbits) {
        // Choosing a subtable needs all the first-level bits to be real ones.
        if (nbits < width)
            return -1;
        width += e->subbits;
        e = &t->entries[e->sub + ((bits >> t->bits) & ((1u << e->subbits) - 1))];
    }
    // An empty slot proves an invalid code only if the whole index came from real bits; otherwise
    // bits still to come may select another slot.
    if (e->sym < 0)
        return nbits < width ? -1 : -2;
    // The symbol was found partly through padding zeros, so its code is not complete yet.
    if (e->nbits > nbits)
        return -1;
    *len = e->nbits;
    return e->sym;
}

bool zlib_out_room(zlib_decompressor *z, size_t n)
{
    // Subtracting from the limit cannot wrap, since outlen never passes it. A false result makes
    // the whole packet fail.
    if (n > ZLIB_MAX_OUTPUT - z->outlen)
        return false;
    if (z->outcap - z->outlen < n) {
        // Grows by the present capacity or by n, whichever is more, but not past the limit. The
        // clipped amount still covers n because of the first test.
        size_t more = z->outcap > n ? z->outcap : n;
        if (more > ZLIB_MAX_OUTPUT - z->outlen)
            more = ZLIB_MAX_OUTPUT - z->outlen;
        mem_grow(z->out, z->outcap, z->outlen, more, true);
    }
    return true;
}

// Writes without checking capacity, so zlib_out_room must have succeeded for this byte first. The
// window copy is what later packets refer back to once the output has gone to the caller.
inline void zlib_emit(zlib_decompressor *z, unsigned char c)
{
    z->out[z->outlen++] = c;
    z->window[z->winpos] = c;
    z->winpos = (z->winpos + 1) & ZLIB_WINDOW_MASK;
}

// The order in which a dynamic header sends the code-length symbols' own lengths. A header may
// stop after hclen of them; the rest keep the zero set beforehand.
constexpr unsigned char zlib_codelen_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                  11, 4, 12, 3, 13, 2, 14, 1, 15};

// Each pass refills the bit buffer and runs one state. A state that lacks bits leaves the loop
// without consuming them, so the next packet resumes there. Running out of input is success; only
// bad data or too much output returns false.
bool zlib_decompress_packet(ssh_decompressor *dc, const unsigned char *block, size_t len,
                            unsigned char **outblock, size_t *outlen)
{
    zlib_decompressor *z = reinterpret_cast<zlib_decompressor *>(dc);
    VT_ASSERT(z->out == nullptr);
    // A first guess of four times the input plus 256 bytes, kept within the output limit;
    // zlib_out_room grows it when needed.
    z->outcap = len * 4 + 256 < ZLIB_MAX_OUTPUT ? len * 4 + 256 : ZLIB_MAX_OUTPUT;
    z->out = mem_new_array<unsigned char>(z->outcap);
    z->outlen = 0;

    const unsigned char *in = block, *end = block + len;
    uint64_t bits = z->bits;
    int nbits = z->nbits;
    bool ok = true;

    auto take = [&](int n) {
        bits >>= n;
        nbits -= n;
    };

    for (;;) {
        if (end - in >= 8) {
            uint64_t word = 0;
            // Assembles the word byte by byte, so the result does not depend on the host's byte
            // order.
            for (int k = 7; k >= 0; k--)
                word = (word << 8) | in[k];
            // Adds as many whole bytes as fit. With 10 bits held, (63 - 10) >> 3 = 6 bytes are
            // passed, and 10 | 56 = 58 is the same 10 + 48 bits.
            bits |= word << nbits;
            in += (63 - nbits) >> 3;
            nbits |= 56;
            // The word may also have brought in part of a byte that the input pointer has not
            // passed. Clearing it keeps the bits above nbits zero, as zlib_peek and the next
            // refill expect.
            bits &= nbits == 64 ? ~uint64_t(0) : ((uint64_t(1) << nbits) - 1);
        } else {
            while (nbits <= 56 && in < end) {
                bits |= uint64_t(*in++) << nbits;
                nbits += 8;
            }
        }

        if (z->state == ZS_FAILED) {
            ok = false;
            break;
        }
        if (z->state == ZS_HEADER) {
            if (nbits < 16)
                break;
            unsigned cmf = bits & 0xFF, flg = (bits >> 8) & 0xFF;
            // Accepts only method 8 with a window of at most 32 KiB and no preset dictionary, and
            // a header divisible by 31.
            if ((cmf & 0x0F) != 8 || (cmf & 0x80) || (flg & 0x20) || ((cmf << 8) | flg) % 31 != 0) {
                ok = false;
                break;
            }
            take(16);
            z->state = ZS_BLOCK_HEADER;
        } else if (z->state == ZS_BLOCK_HEADER) {
            if (nbits < 3)
                break;
            unsigned type = (bits >> 1) & 3;
            take(3);
            if (type == 0) {
                // Stored data starts on a byte boundary. Input is loaded in whole bytes, so nbits
                // & 7 is just what remains of the current byte, even when that byte came with an
                // earlier packet.
                take(nbits & 7);
                z->state = ZS_STORED_LEN;
            } else if (type == 1) {
                z->lit = &zlib_fixed_tables().lit;
                z->dist = &zlib_fixed_tables().dist;
                z->state = ZS_IN_BLOCK;
            } else if (type == 2) {
                z->state = ZS_DYN_HEADER;
            }
        } else if (z->state == ZS_DYN_HEADER) {
            if (nbits < 14)
                break;
            z->hlit = 257 + static_cast<int>(bits & 31);
            z->hdist = 1 + static_cast<int>((bits >> 5) & 31);
            z->hclen = 4 + static_cast<int>((bits >> 10) & 15);
            take(14);
            std::memset(z->lengths, 0, sizeof(z->lengths));
            z->index = 0;
            z->state = ZS_CODELEN_LENS;
        } else if (z->state == ZS_CODELEN_LENS) {
            while (z->index < z->hclen && nbits >= 3) {
                z->lengths[zlib_codelen_order[z->index++]] = static_cast<unsigned char>(bits & 7);
                take(3);
            }
            if (z->index < z->hclen) {
                if (in < end)
                    continue;
                break;
            }
            if (!zlib_build_table(z->lengths, 19, &z->codelen)) {
                ok = false;
                break;
            }
            // The array now takes the block's real code lengths, so the ones just turned into a
            // table must be cleared out.
            std::memset(z->lengths, 0, sizeof(z->lengths));
            z->index = 0;
            z->state = ZS_CODELENS;
        } else if (z->state == ZS_CODELENS) {
            int total = z->hlit + z->hdist;
            bool wait = false;
            while (z->index < total) {
                // A code and its repeat count take at most 7 + 7 bits, so a full refill rules out
                // waiting in the middle of a packet.
                if (nbits < 24 && in < end)
                    break;  // refill
                int clen = 0;
                int sym = zlib_peek(&z->codelen, bits, nbits, &clen);
                if (sym == -1) {
                    wait = true;
                    break;
                }
                if (sym == -2) {
                    ok = false;
                    break;
                }
                if (sym < 16) {
                    take(clen);
                    z->lengths[z->index++] = static_cast<unsigned char>(sym);
                    continue;
                }
                int extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
                // The code is not consumed without its repeat count; both are read again when more
                // input comes.
                if (nbits < clen + extra) {
                    wait = true;
                    break;
                }
                int n = static_cast<int>((bits >> clen) & ((1u << extra) - 1));
                take(clen + extra);
                unsigned char value = 0;
                if (sym == 16) {
                    n += 3;
                    value = z->index > 0 ? z->lengths[z->index - 1] : 0;
                } else {
                    n += sym == 17 ? 3 : 11;
                }
                while (n-- > 0 && z->index < total)
                    z->lengths[z->index++] = value;
            }
            if (!ok || wait)
                break;
            if (z->index < total)
                continue;
            zlib_free_table(&z->codelen);
            if (!zlib_build_table(z->lengths, z->hlit, &z->dyn_lit) ||
                !zlib_build_table(z->lengths + z->hlit, z->hdist, &z->dyn_dist)) {
                ok = false;
                break;
            }
            z->lit = &z->dyn_lit;
            z->dist = &z->dyn_dist;
            z->state = ZS_IN_BLOCK;
        } else if (z->state == ZS_IN_BLOCK) {
            // Whole symbols only: a match is taken when all its bits are here.
            bool wait = false;
            for (;;) {
                // The longest match takes 15 + 5 + 15 + 13 = 48 bits, so with that many loaded a
                // symbol can always be finished.
                if (nbits < 48 && in < end)
                    break;  // refill
                int llen = 0;
                int sym = zlib_peek(z->lit, bits, nbits, &llen);
                if (sym == -1) {
                    wait = true;
                    break;
                }
                if (sym == -2 || sym > 285) {
                    ok = false;
                    break;
                }
                if (sym < 256) {
                    if (!zlib_out_room(z, 1)) {
                        ok = false;
                        break;
                    }
                    take(llen);
                    zlib_emit(z, static_cast<unsigned char>(sym));
                    continue;
                }
                if (sym == 256) {
                    take(llen);
                    zlib_free_table(&z->dyn_lit);
                    zlib_free_table(&z->dyn_dist);
                    z->state = ZS_BLOCK_HEADER;
                    break;
                }
                const zlib_code_row &lr = zlib_length_rows[sym - 257];
                if (nbits < llen + lr.extra) {
                    wait = true;
                    break;
                }
                // Symbol 269 with 1 in its two extra bits gives 19 + 1 = 20.
                unsigned mlen = lr.base + static_cast<unsigned>((bits >> llen) & ((1u << lr.extra) - 1));
                int used = llen + lr.extra;
                int dlen = 0;
                int dsym = zlib_peek(z->dist, bits >> used, nbits - used, &dlen);
                if (dsym == -1) {
                    wait = true;
                    break;
                }
                if (dsym == -2 || dsym > 29) {
                    ok = false;
                    break;
                }
                const zlib_code_row &dr = zlib_distance_rows[dsym];
                if (nbits < used + dlen + dr.extra) {
                    wait = true;
                    break;
                }
                unsigned dist = dr.base + static_cast<unsigned>((bits >> (used + dlen)) & ((1u << dr.extra) - 1));
                // winfill is brought up to date only at the end of a packet, so this packet's
                // output is added to it. Without the test a distance could reach window bytes the
                // stream never wrote.
                if (dist > z->winfill + z->outlen || !zlib_out_room(z, mlen)) {
                    ok = false;
                    break;
                }
                // The bits of both codes go in one step after every check has passed, so a wait
                // above leaves the buffer at the start of the symbol.
                take(used + dlen + dr.extra);
                unsigned from = (z->winpos - dist) & ZLIB_WINDOW_MASK;
                // Copies one byte at a time because the source may overlap the output: distance 1
                // and length 5 repeat the last byte five times, each read needing the write before
                // it.
                for (unsigned k = 0; k < mlen; k++) {
                    zlib_emit(z, z->window[from]);
                    from = (from + 1) & ZLIB_WINDOW_MASK;
                }
            }
            if (!ok || wait)
                break;
        } else if (z->state == ZS_STORED_LEN) {
            if (nbits < 32)
                break;
            unsigned n = bits & 0xFFFF, check = (bits >> 16) & 0xFFFF;
            // The second half must be the complement of the length: 0x0005 goes with 0xFFFA.
            if ((n ^ 0xFFFF) != check) {
                ok = false;
                break;
            }
            take(32);
            z->stored_left = n;
            // An empty stored block has no data to wait for, so the next header follows at once.
            z->state = n ? ZS_STORED_DATA : ZS_BLOCK_HEADER;
        } else if (z->state == ZS_STORED_DATA) {
            // The buffered whole bytes first, then straight from the input.
            while (z->stored_left && nbits >= 8) {
                if (!zlib_out_room(z, 1)) {
                    ok = false;
                    break;
                }
                zlib_emit(z, static_cast<unsigned char>(bits & 0xFF));
                take(8);
                z->stored_left--;
            }
            if (!ok)
                break;
            if (z->stored_left && nbits == 0) {
                size_t n = static_cast<size_t>(end - in);
                if (n > z->stored_left)
                    n = z->stored_left;
                if (!zlib_out_room(z, n)) {
                    ok = false;
                    break;
                }
                for (size_t k = 0; k < n; k++)
                    zlib_emit(z, in[k]);
                in += n;
                z->stored_left -= n;
            }
            if (z->stored_left == 0)
                z->state = ZS_BLOCK_HEADER;
            else if (in == end && nbits < 8)
                break;
        }
    }

    // Output already decoded is thrown away with the rest, and the failed state makes all later
    // calls fail too, since the position in the stream is lost.
    if (!ok) {
        z->state = ZS_FAILED;
        mem_wipe_free(z->out, z->outcap);
        z->out = nullptr;
        z->outlen = z->outcap = 0;
        *outblock = nullptr;
        *outlen = 0;
        return false;
    }
    // Bytes still in the word loaded but not counted are beyond nbits; keep the buffer clean.
    z->bits = nbits ? bits & (nbits == 64 ? ~uint64_t(0) : (uint64_t(1) << nbits) - 1) : 0;
    z->nbits = nbits;
    // Stops counting at the window size, as older bytes have been overwritten.
    z->winfill = z->winfill + z->outlen > ZLIB_WINDOW ? ZLIB_WINDOW : static_cast<unsigned>(z->winfill + z->outlen);
    *outblock = z->out;
    *outlen = z->outlen;
    z->out = nullptr;
    z->outlen = z->outcap = 0;
    return true;
}

}  // namespace

// One table serves both directions, and both kinds of object point to it through vt. Its functions
// cast without checking, so they must get objects made by the matching new function.
const compression_alg ssh_zlib = {
    .name = "zlib",
    .delayed_name = "zlib@openssh.com",
    .compress_new = zlib_compress_new,
    .compress_free = zlib_compress_free,
    .compress = zlib_compress_packet,
    .decompress_new = zlib_decompress_new,
    .decompress_free = zlib_decompress_free,
    .decompress = zlib_decompress_packet,
    .text_name = "zlib (RFC1950)",
};
