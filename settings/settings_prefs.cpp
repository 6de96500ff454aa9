// Preference lists: the name tables and reading and writing their stored form.
#include <cstring>
#include <vector>

#include "settings/settings_conf.h"
#include "utils/fatal.h"
#include "utils/strbuf.h"

namespace {

// The third column is the id of another row, not its position: chacha20 refers to 3, which is aes,
// and goes directly behind it.
const PrefMapRow cipher_rows[] = {
    {"aes", 3, -1, -1},     {"chacha20", 6, 3, 1}, {"aesgcm", 7, 6, 1},   {"3des", 1, -1, -1},
    {"WARN", 0, -1, -1},    {"des", 4, -1, -1},    {"blowfish", 2, -1, -1}, {"arcfour", 5, -1, -1},
};
// When KEX_DEFAULT is read, the first three rows are missing from it. ntru-curve25519 goes to the
// front and the two mlkem rows follow it in turn, all ahead of ecdh.
const PrefMapRow kex_rows[] = {
    {"ntru-curve25519", 10, -1, 1}, {"mlkem-curve25519", 11, 10, 1}, {"mlkem-nist", 12, 11, 1},
    {"ecdh", 9, -1, 1},             {"dh-gex-sha1", 7, -1, -1},      {"dh-group14-sha1", 2, -1, -1},
    {"dh-group1-sha1", 1, 0, 1},    {"rsa", 8, 0, -1},               {"dh-group15-sha512", 3, 2, -1},
    {"dh-group16-sha512", 4, 3, -1}, {"dh-group17-sha512", 5, 4, 1}, {"dh-group18-sha512", 6, 5, 1},
    {"WARN", 0, -1, -1},
};
const PrefMapRow hostkey_rows[] = {
    {"ed25519", 4, -1, 1}, {"ed448", 5, -1, 1}, {"ecdsa", 3, -1, -1},
    {"dsa", 2, -1, -1},    {"rsa", 1, -1, -1},  {"WARN", 0, -1, -1},
};
const PrefMapRow gsslib_rows[] = {
    {"gssapi32", 0, -1, -1}, {"sspi", 1, -1, -1}, {"custom", 2, -1, -1},
};

int index_of(const std::vector<int> &list, int id)
{
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i] == id)
            return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

// Each count must equal the number of rows, and the ids within a table must be distinct. Two rows
// with one id could never fill the list, and the progress check in read_setting_prefs would stop
// the program.
const PrefMap cipher_pref_map = {8, cipher_rows};
const PrefMap kex_pref_map = {13, kex_rows};
const PrefMap hostkey_pref_map = {6, hostkey_rows};
const PrefMap gsslib_pref_map = {3, gsslib_rows};

// Takes the known names in their stored order, dropping unknown, empty and repeated ones, then
// adds each missing row where the table puts it. The result therefore names every id of the table
// exactly once.
void read_setting_prefs(const char *text, const PrefMap *map, Conf *conf, int key)
{
    std::vector<int> list;
    const char *p = text;
    while (*p) {
        const char *comma = std::strchr(p, ',');
        size_t len = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
        for (int i = 0; len && i < map->count; i++) {
            const PrefMapRow &row = map->rows[i];
            if (std::strlen(row.name) == len && !std::memcmp(row.name, p, len)) {
                if (index_of(list, row.id) < 0)
                    list.push_back(row.id);
                break;
            }
        }
        p += len;
        if (*p == ',')
            p++;
    }
    // A row may refer to one that comes later in the table: rsa and dh-group1-sha1 wait for WARN
    // when the text lacks all three, and are placed in a second pass.
    while (static_cast<int>(list.size()) < map->count) {
        size_t before = list.size();
        for (int i = 0; i < map->count; i++) {
            const PrefMapRow &row = map->rows[i];
            VT_ASSERT(row.id >= 0);
            VT_ASSERT(row.id < 32);
            if (index_of(list, row.id) >= 0)
                continue;
            // Rows sent to the front end up in reverse table order, as each goes before the
            // previous one. With an empty text ed448 thus precedes ed25519.
            if (row.relative < 0) {
                if (row.direction < 0)
                    list.push_back(row.id);
                else
                    list.insert(list.begin(), row.id);
                continue;
            }
            int j = index_of(list, row.relative);
            if (j < 0)
                continue;  // a later pass, once the relative is in
            int n = static_cast<int>(list.size());
            VT_ASSERT(j < n);
            list.insert(list.begin() + (row.direction >= 0 ? j + 1 : j), row.id);
        }
        // Each pass must add a row. A reference to an id that the table lacks, or a circle of
        // references, would otherwise loop forever.
        VT_ASSERT(list.size() > before);
    }
    for (int i = 0; i < map->count; i++)
        conf_set_int_int(conf, key, i, list[static_cast<size_t>(i)]);
}

// Looks up the name of each id in preference order and leaves out an id that the table does not
// have. A complete list is read back in the same order without any placing.
char *write_setting_prefs_text(const PrefMap *map, Conf *conf, int key)
{
    strbuf *sb = strbuf_new();
    bool first = true;
    for (int i = 0; i < map->count; i++) {
        int id = conf_get_int_int(conf, key, i);
        for (int r = 0; r < map->count; r++) {
            if (map->rows[r].id == id) {
                if (!first)
                    put_byte(sb, ',');
                put_data(sb, map->rows[r].name, std::strlen(map->rows[r].name));
                first = false;
                break;
            }
        }
    }
    return strbuf_release_text(sb);
}
