// The INI document model: parsing, lookups, changes and writing out.
#include "settings/ini_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

const char ini_new_file_header[] =
    "; Vantu Larimon settings\r\n"
    ";\r\n"
    "; Created automatically. Used by all Vantu Larimon programs in this\r\n"
    "; folder (vantulr, vantulr-sftp, vantulr-tunnel, tarko, zemt, dorsk,\r\n"
    "; mavrent, kestrand ...). Saved sessions are separate session profile\r\n"
    "; files (*.vantu); \"Default Settings\" below holds the settings for\r\n"
    "; new sessions.\r\n"
    "\r\n"
    "[Default Settings]\r\n";
// sizeof counts the closing NUL, hence the minus one. create_with_header writes
// INI_NEW_FILE_HEADER_LEN bytes of this text, so an edit to the header must change that constant
// in ini.h too.
static_assert(sizeof(ini_new_file_header) - 1 == INI_NEW_FILE_HEADER_LEN);

namespace {

void *ini_alloc(size_t size)
{
    // malloc(0) may return null, which the next check would take for a lack of memory, so a zero
    // size asks for one byte.
    void *p = std::malloc(size ? size : 1);
    if (!p)
        std::abort();
    return p;
}

// Copies len bytes and ends them with a NUL, so text may be a slice of a longer line. The caller
// owns the result.
char *ini_strndup(const char *text, size_t len)
{
    char *s = static_cast<char *>(ini_alloc(len + 1));
    std::memcpy(s, text, len);
    s[len] = 0;
    return s;
}

void wipe(void *p, size_t len)
{
    // The writes go through a volatile pointer because a compiler may drop ordinary writes to
    // memory that is about to be freed.
    volatile unsigned char *b = static_cast<volatile unsigned char *>(p);
    while (len--)
        *b++ = 0;
}

void wipe_free_str(char *s)
{
    if (s) {
        wipe(s, std::strlen(s));
        std::free(s);
    }
}

// Grows an array to 2n + 8 elements when it is full.
template <class T>
void grow_if_full(T *&array, int count, int &capacity)
{
    if (count < capacity)
        return;
    // Capacities run 0, 8, 24, 56 and so on, so adding n elements costs linear time overall. The
    // limit below keeps the size in bytes, and with it the int capacity, within 31 bits.
    size_t newcap = 2 * static_cast<size_t>(capacity) + 8;
    if (newcap > 0x7fffffff / sizeof(T))
        std::abort();
    T *bigger = static_cast<T *>(ini_alloc(newcap * sizeof(T)));
    // An empty array may still be null, and memcpy must not get a null pointer even for zero
    // bytes.
    if (count)
        std::memcpy(bigger, array, count * sizeof(T));
    std::free(array);
    array = bigger;
    capacity = static_cast<int>(newcap);
}

// Folds without the C locale, so bytes of 0x80 and above stay as they are and names compare the
// same on each system.
unsigned char fold(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

bool name_equal_len(const char *a, size_t alen, const char *b)
{
    for (size_t i = 0; i < alen; i++) {
        if (!b[i] || fold(a[i]) != fold(b[i]))
            return false;
    }
    // b must end exactly where a does: "Ab" with length 2 matches "ab", but for "abc" the loop
    // passes and b[2] is 'c', so the result is false.
    return b[alen] == 0;
}

void pair_free(IniPair *p)
{
    std::free(p->key);
    wipe_free_str(p->value);
}

// Frees what the section owns but not the IniSection itself, which is an element of the document's
// array.
void section_free(IniSection *s)
{
    for (int i = 0; i < s->count; i++)
        pair_free(&s->pairs[i]);
    std::free(s->pairs);
    std::free(s->name);
}

// A null name finds the unnamed section. The result points into doc->sections, so it must not be
// used after append_section, which may move or shift that array.
IniSection *find_section(IniDocument *doc, const char *name)
{
    for (int i = 0; i < doc->count; i++) {
        IniSection *s = &doc->sections[i];
        if (!name ? !s->name : s->name && ini_name_equal(s->name, name))
            return s;
    }
    return nullptr;
}

// For a name that is a slice of a line. The header "[]" gives an empty name, which is a named
// section and distinct from the unnamed one.
IniSection *find_section_len(IniDocument *doc, const char *name, size_t len)
{
    for (int i = 0; i < doc->count; i++) {
        IniSection *s = &doc->sections[i];
        if (s->name && name_equal_len(name, len, s->name))
            return s;
    }
    return nullptr;
}

// A new named section goes at the end. The unnamed section goes first: it has no header, so
// anywhere else its lines would be read back as part of the section before it.
IniSection *append_section(IniDocument *doc, char *owned_name)
{
    // The document takes over owned_name. Growing comes first because the shift below writes one
    // element past the present count; for a named section that shift moves zero bytes. The dirty
    // flag is left to the callers, as parsing must not set it.
    grow_if_full(doc->sections, doc->count, doc->capacity);
    int at = owned_name ? doc->count : 0;
    std::memmove(&doc->sections[at + 1], &doc->sections[at],
                 (doc->count - at) * sizeof(IniSection));
    doc->count++;
    IniSection *s = &doc->sections[at];
    s->name = owned_name;
    s->pairs = nullptr;
    s->count = 0;
    s->capacity = 0;
    return s;
}

int find_key(const IniSection *s, const char *key)
{
    for (int i = 0; i < s->count; i++) {
        if (s->pairs[i].key && ini_name_equal(s->pairs[i].key, key))
            return i;
    }
    return -1;
}

void remove_pair(IniSection *s, int index)
{
    pair_free(&s->pairs[index]);
    std::memmove(&s->pairs[index], &s->pairs[index + 1],
                 (s->count - index - 1) * sizeof(IniPair));
    s->count--;
}

// Takes ownership of key and value; a null key makes a verbatim line. index may run from 0 to
// count, and pairs from there on move up by one, which makes indexes saved for them wrong.
void insert_pair(IniSection *s, int index, char *key, char *value)
{
    grow_if_full(s->pairs, s->count, s->capacity);
    std::memmove(&s->pairs[index + 1], &s->pairs[index], (s->count - index) * sizeof(IniPair));
    s->pairs[index].key = key;
    s->pairs[index].value = value;
    s->count++;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The value with backslash-n, backslash-r and double backslash undone.
char *unescape_value(const char *p, size_t len)
{
    // Each escape shrinks two characters to one, so the result fits in len + 1 bytes.
    char *out = static_cast<char *>(ini_alloc(len + 1));
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        // A backslash at the very end, or before some other letter, is kept as it stands: \t
        // remains two characters.
        if (p[i] == '\\' && i + 1 < len) {
            char n = p[i + 1];
            if (n == 'n' || n == 'r' || n == '\\') {
                out[o++] = n == 'n' ? '\n' : n == 'r' ? '\r' : '\\';
                // Skipping the second character keeps it from starting another escape: two
                // backslashes and an n give one backslash and an n, not a line feed.
                i++;
                continue;
            }
        }
        out[o++] = p[i];
    }
    out[o] = 0;
    return out;
}

// The keys of the sections touched by one ini_parse, folded, with their pair index, so that a
// file with many keys parses in linear time. A replaced pair is left dead (key and value null)
// and the section compacted at the end.
struct ParseIndex {
    // Keyed by the address of the section's name, not of the section: sections move when the array
    // grows, while their name strings stay put during a parse. Null stands for the unnamed
    // section.
    std::unordered_map<const char *, std::unordered_map<std::string, int>> keys;
    std::unordered_set<const char *> has_dead;
};

// Uses the same folding as ini_name_equal, so a lookup in the index and find_key agree on which
// keys are equal.
std::string folded(const char *s, size_t len)
{
    std::string out(s, len);
    for (char &c : out)
        c = static_cast<char>(fold(static_cast<unsigned char>(c)));
    return out;
}

std::unordered_map<std::string, int> &keys_of(ParseIndex &index, const IniSection *s)
{
    auto it = index.keys.find(s->name);
    if (it != index.keys.end())
        return it->second;
    // Built when a section first receives a key, so pairs the document held before this parse are
    // indexed too. From then on parse_line must keep the map in step with the pairs.
    auto &map = index.keys[s->name];
    for (int i = 0; i < s->count; i++) {
        if (s->pairs[i].key)
            map[folded(s->pairs[i].key, std::strlen(s->pairs[i].key))] = i;
    }
    return map;
}

void compact(IniSection *s)
{
    int o = 0;
    for (int i = 0; i < s->count; i++) {
        // A verbatim line has a null key but a value, so a pair is dead when both are null. Slots
        // past the new count hold stale copies that must not be freed.
        if (s->pairs[i].key || s->pairs[i].value)
            s->pairs[o++] = s->pairs[i];
    }
    s->count = o;
}

// Names and keys are kept as strings: a NUL byte ends them, here as in the document.
size_t up_to_nul(const char *p, size_t len)
{
    const char *nul = static_cast<const char *>(std::memchr(p, 0, len));
    return nul ? static_cast<size_t>(nul - p) : len;
}

void parse_line(IniDocument *doc, ParseIndex &index, IniSection **current, const char *line,
                size_t len)
{
    size_t start = 0;
    while (start < len && is_blank(line[start]))
        start++;
    const char *rest = line + start;
    size_t restlen = len - start;
    // Text after the first "]" is ignored. Without a "]" the line falls through and is treated
    // like others: "[a=b" becomes the key "[a" with the value "b".
    if (restlen && rest[0] == '[') {
        const char *close = static_cast<const char *>(std::memchr(rest, ']', restlen));
        if (close) {
            const char *name = rest + 1;
            size_t namelen = up_to_nul(name, static_cast<size_t>(close - name));
            // A header that repeats a name continues the existing section, so its keys join the
            // earlier ones.
            IniSection *s = find_section_len(doc, name, namelen);
            *current = s ? s : append_section(doc, ini_strndup(name, namelen));
            return;
        }
    }
    // Lines before the first header go to the unnamed section, created when such a line appears.
    // Inserting it at the front shifts the other sections, which is harmless here because no
    // current section pointer is held yet.
    if (!*current) {
        *current = find_section(doc, nullptr);
        if (!*current)
            *current = append_section(doc, nullptr);
    }
    IniSection *sec = *current;
    const char *eq = restlen ? static_cast<const char *>(std::memchr(rest, '=', restlen)) : nullptr;
    size_t keylen = eq ? up_to_nul(rest, static_cast<size_t>(eq - rest)) : 0;
    // Blanks around the key are dropped but those of the value are kept: "  a b = c" gives the key
    // "a b" and the value " c".
    while (keylen && is_blank(rest[keylen - 1]))
        keylen--;
    if (!restlen || rest[0] == ';' || rest[0] == '#' || !eq || !keylen) {
        // The whole line is stored, leading blanks included, so that it can be written back
        // unchanged.
        insert_pair(sec, sec->count, nullptr, ini_strndup(line, len));
        return;
    }
    auto &keys = keys_of(index, sec);
    // sec->count is the index the new pair is about to get. When the key is already there, the
    // last one wins and takes the later place: a=1, b=2, A=3 leaves slot 0 dead and ends as b=2,
    // A=3. Removing the old pair at once would shift the others and make their indexes in the map
    // wrong.
    auto [it, added] = keys.try_emplace(folded(rest, keylen), sec->count);
    if (!added) {
        pair_free(&sec->pairs[it->second]);
        sec->pairs[it->second] = IniPair{nullptr, nullptr};
        index.has_dead.insert(sec->name);
        it->second = sec->count;
    }
    const char *value = eq + 1;
    insert_pair(sec, sec->count, ini_strndup(rest, keylen),
                unescape_value(value, static_cast<size_t>(line + len - value)));
}

bool is_blank_line(const IniPair &p)
{
    if (p.key)
        return false;
    for (const char *c = p.value; *c; c++) {
        if (!is_blank(*c))
            return false;
    }
    return true;
}

void append_str(IniBuffer *out, const char *s)
{
    ini_buffer_append(out, s, std::strlen(s));
}

// The inverse of unescape_value. Stretches without special characters are copied in one call; run
// marks where the current stretch begins.
void append_escaped(IniBuffer *out, const char *s)
{
    const char *run = s;
    for (; *s; s++) {
        const char *esc = *s == '\n' ? "\\n" : *s == '\r' ? "\\r" : *s == '\\' ? "\\\\" : nullptr;
        if (esc) {
            ini_buffer_append(out, run, static_cast<size_t>(s - run));
            ini_buffer_append(out, esc, 2);
            run = s + 1;
        }
    }
    ini_buffer_append(out, run, static_cast<size_t>(s - run));
}

}  // namespace

void ini_buffer_append(IniBuffer *buf, const void *data, size_t len)
{
    // One byte beyond len is reserved for a NUL that len does not count. data must not point into
    // the buffer itself, since growing frees the old block before the copy.
    if (buf->len + len + 1 > buf->capacity) {
        size_t need = buf->len + len + 1;
        if (need < buf->len)
            std::abort();
        // Ten bytes added to an empty buffer need 11 and get 2 * 11 + 2 = 24; a single byte needs
        // 2 and gets 2. realloc is not used because it could release the old block without wiping
        // it.
        size_t newcap = buf->capacity ? buf->capacity : 2;
        if (newcap < need)
            newcap = 2 * need + 2;
        char *bigger = static_cast<char *>(ini_alloc(newcap));
        if (buf->len)
            std::memcpy(bigger, buf->data, buf->len);
        if (buf->data) {
            wipe(buf->data, buf->capacity);
            std::free(buf->data);
        }
        buf->data = bigger;
        buf->capacity = newcap;
    }
    if (len)
        std::memcpy(buf->data + buf->len, data, len);
    buf->len += len;
    buf->data[buf->len] = 0;
}

void ini_buffer_free(IniBuffer *buf)
{
    if (buf->data) {
        wipe(buf->data, buf->capacity);
        std::free(buf->data);
    }
    buf->data = nullptr;
    buf->len = buf->capacity = 0;
}

char *ini_strdup(const char *text)
{
    return ini_strndup(text, std::strlen(text));
}

bool ini_name_equal(const char *a, const char *b)
{
    return name_equal_len(a, std::strlen(a), b);
}

IniDocument *ini_new()
{
    // The memory comes uninitialised from malloc, so a field added to IniDocument must be set here
    // as well.
    IniDocument *doc = static_cast<IniDocument *>(ini_alloc(sizeof(IniDocument)));
    doc->sections = nullptr;
    doc->count = 0;
    doc->capacity = 0;
    doc->dirty = false;
    doc->lock = INI_NO_LOCK;
    doc->save_refused = 0;
    return doc;
}

// Does not release the lock, which ini_close does beforehand, and doc must not be null.
void ini_document_free(IniDocument *doc)
{
    for (int i = 0; i < doc->count; i++)
        section_free(&doc->sections[i]);
    std::free(doc->sections);
    std::free(doc);
}

// Null means that the section or key is missing; an existing empty value gives "". The text
// belongs to the document and lasts until that key is changed or removed or the document is freed.
const char *ini_get(IniDocument *doc, const char *section, const char *key)
{
    IniSection *s = find_section(doc, section);
    if (!s)
        return nullptr;
    int i = find_key(s, key);
    return i < 0 ? nullptr : s->pairs[i].value;
}

void ini_set(IniDocument *doc, const char *section, const char *key, const char *value)
{
    IniSection *s = find_section(doc, section);
    int i = s ? find_key(s, key) : -1;
    if (!value) {
        // Deleting a missing key is no change. A section that loses its last key stays in the
        // document.
        if (i >= 0) {
            remove_pair(s, i);
            doc->dirty = true;
        }
        return;
    }
    if (i >= 0) {
        // An equal value leaves the document unmodified, which lets ini_save skip the write. The
        // old text is freed before the new one is copied, so a differing value must not point into
        // it. The key keeps its existing spelling.
        if (std::strcmp(s->pairs[i].value, value) != 0) {
            wipe_free_str(s->pairs[i].value);
            s->pairs[i].value = ini_strdup(value);
            doc->dirty = true;
        }
        return;
    }
    if (!s)
        s = append_section(doc, section ? ini_strdup(section) : nullptr);
    // A new key goes right after the last key, ahead of trailing blank lines and comments: with
    // a=1, an empty line and "; note" it gets index 1. A section without keys gets it at the end.
    int at = s->count;
    for (int j = s->count - 1; j >= 0; j--) {
        if (s->pairs[j].key) {
            at = j + 1;
            break;
        }
    }
    insert_pair(s, at, ini_strdup(key), ini_strdup(value));
    doc->dirty = true;
}

void ini_clear_section(IniDocument *doc, const char *section, bool keep)
{
    IniSection *s = find_section(doc, section);
    if (!s) {
        if (keep) {
            append_section(doc, section ? ini_strdup(section) : nullptr);
            doc->dirty = true;
        }
        return;
    }
    if (s->count)
        doc->dirty = true;
    // Verbatim lines go as well as keys, so a kept section loses its comments.
    for (int i = 0; i < s->count; i++)
        pair_free(&s->pairs[i]);
    // Must be zero before section_free, which would otherwise free the same pairs again.
    s->count = 0;
    if (!keep) {
        section_free(s);
        int index = static_cast<int>(s - doc->sections);
        std::memmove(s, s + 1, (doc->count - index - 1) * sizeof(IniSection));
        doc->count--;
        doc->dirty = true;
    }
}

bool ini_enum_key(IniDocument *doc, const char *section, int n, const char **key,
                  const char **value)
{
    IniSection *s = find_section(doc, section);
    if (!s || n < 0)
        return false;
    for (int i = 0; i < s->count; i++) {
        // n counts keys and skips verbatim lines. Removing a key during an enumeration moves the
        // later ones down by one. key and value stay untouched when the result is false.
        if (s->pairs[i].key && n-- == 0) {
            *key = s->pairs[i].key;
            *value = s->pairs[i].value;
            return true;
        }
    }
    return false;
}

bool ini_has_section(IniDocument *doc, const char *section)
{
    return find_section(doc, section) != nullptr;
}

const char *ini_section_name_at(IniDocument *doc, int n)
{
    if (n < 0)
        return nullptr;
    for (int i = 0; i < doc->count; i++) {
        if (doc->sections[i].name && n-- == 0)
            return doc->sections[i].name;
    }
    return nullptr;
}

void ini_parse(IniDocument *doc, const char *text, size_t len)
{
    // A byte-order mark left in place would hide a "[" at the start of the first line and turn the
    // header into an ordinary line.
    if (len >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
        text += 3;
        len -= 3;
    }
    IniSection *current = nullptr;
    ParseIndex index;
    size_t pos = 0;
    while (pos < len) {
        const char *nl = static_cast<const char *>(std::memchr(text + pos, '\n', len - pos));
        size_t end = nl ? static_cast<size_t>(nl - text) : len;
        size_t linelen = end - pos;
        // A carriage return is dropped just before a line feed: for "a=1\r\n" end is 4, the length
        // becomes 3 and pos moves to 5. One at the end of a text without a line feed remains part
        // of the line.
        if (nl && linelen && text[end - 1] == '\r')
            linelen--;
        parse_line(doc, index, &current, text + pos, linelen);
        pos = nl ? end + 1 : len;
    }
    // Dead pairs must not outlive the parse, because is_blank_line and ini_serialise read the
    // value of a pair whose key is null.
    for (int i = 0; i < doc->count; i++) {
        if (index.has_dead.count(doc->sections[i].name))
            compact(&doc->sections[i]);
    }
}

void ini_serialise(IniDocument *doc, IniBuffer *out)
{
    bool written = false;
    for (int i = 0; i < doc->count; i++) {
        IniSection *s = &doc->sections[i];
        int n = s->count;
        // Trailing blank lines are left out and one empty line is put before each header that
        // follows other output, so repeated loading and saving does not pile up blank lines.
        while (n > 0 && is_blank_line(s->pairs[n - 1]))
            n--;
        if (s->name) {
            if (written)
                append_str(out, "\r\n");
            append_str(out, "[");
            append_str(out, s->name);
            append_str(out, "]\r\n");
            written = true;
        } else if (n == 0) {
            // written stays false here, so an unnamed section without content does not cause an
            // empty line at the top of the file.
            continue;
        }
        for (int j = 0; j < n; j++) {
            const IniPair &p = s->pairs[j];
            // Reading skips a byte-order mark at the start: a first line that begins with
            // those bytes gets one in front, so that it reads back whole.
            if (!written && !std::strncmp(p.key ? p.key : p.value, "\xEF\xBB\xBF", 3))
                append_str(out, "\xEF\xBB\xBF");
            if (p.key) {
                append_str(out, p.key);
                append_str(out, "=");
                append_escaped(out, p.value);
            } else {
                append_str(out, p.value);
            }
            append_str(out, "\r\n");
            written = true;
        }
    }
}
