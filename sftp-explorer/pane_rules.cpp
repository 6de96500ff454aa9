/*
 * Computes what the panes show and how they sort, from plain strings and PaneRow values, with no
 * window, file access or changing state. The caller supplies what depends on the user's locale:
 * the number and time formats for pane_cell_text and the name order for pane_compare.
 * pane_natural_compare has the signature of that name order and can be passed in directly.
 */
#include "sftp-explorer/pane_rules.h"

namespace {

// One rwx group. When the special bit is set, its letter takes the place of the x: set_exec if the
// execute bit is set too, clear_exec if not.
struct ModeBit {
    uint32_t read, write, exec, special;
    char set_exec, clear_exec;
};

constexpr ModeBit mode_bits[] = {
    {.read = 0400, .write = 0200, .exec = 0100, .special = 04000, .set_exec = 's', .clear_exec = 'S'},
    {.read = 040, .write = 020, .exec = 010, .special = 02000, .set_exec = 's', .clear_exec = 'S'},
    {.read = 04, .write = 02, .exec = 01, .special = 01000, .set_exec = 't', .clear_exec = 'T'},
};

char16_t fold(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool is_digit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

// Compares instead of subtracting, because a difference of unsigned 64-bit sizes would wrap or be
// cut off in an int.
template <typename T>
int three_way(T a, T b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

int fold_compare(const std::u16string &a, const std::u16string &b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (fold(a[i]) != fold(b[i]))
            return three_way(fold(a[i]), fold(b[i]));
    return three_way(a.size(), b.size());
}

}  // namespace

// Octal 041777 gives "drwxrwxrwt"; without the last execute bit, 041776, it ends in "T". A link
// shows "l" even when its type bits say folder.
std::string pane_mode_text(uint32_t permissions, bool is_link)
{
    std::string s;
    s += is_link ? 'l' : (permissions & 0xF000) == 0x4000 ? 'd' : '-';
    for (const ModeBit &b : mode_bits) {
        s += permissions & b.read ? 'r' : '-';
        s += permissions & b.write ? 'w' : '-';
        bool x = permissions & b.exec;
        if (permissions & b.special)
            s += x ? b.set_exec : b.clear_exec;
        else
            s += x ? 'x' : '-';
    }
    return s;
}

bool pane_remote_parent(const std::string &path, std::string *parent, std::string *select)
{
    if (path.empty() || path == "/")
        return false;
    // The parent is cut from a copy without trailing slashes, so "/home/ann/" gives "/home". The
    // size test keeps a lone slash.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t cut = path.rfind('/');
    *select = cut == std::string::npos ? path : path.substr(cut + 1);
    // A slash at index 0 means a child of the root: cutting there would give an empty parent
    // instead of "/".
    size_t slash = p.rfind('/');
    *parent = slash == std::string::npos || slash == 0 ? "/" : p.substr(0, slash);
    return true;
}

bool pane_local_parent(const std::u16string &folder, std::u16string *parent,
                       std::u16string *select)
{
    if (folder.empty())
        return false;
    auto drive_root = [&] { return folder.substr(0, 1) + u":\\"; };
    // "C:" and "C:\" are both drive roots, whose parent is the drive list.
    if ((folder.size() == 2 || folder.size() == 3) && folder[1] == u':') {
        parent->clear();
        *select = drive_root();
        return true;
    }
    std::u16string f = folder;
    if (f.back() == u'\\')
        f.pop_back();
    size_t cut = f.rfind(u'\\');
    bool network = f.size() >= 2 && f[0] == u'\\' && f[1] == u'\\';
    // Counts the backslashes after the leading two: "\\server\share" has one and is a top, so it
    // leads to the drive list; "\\server\share\docs" has two and leads to the share.
    size_t further = 0;
    if (network)
        for (size_t i = 2; i < f.size(); i++)
            further += f[i] == u'\\';
    if (cut == std::u16string::npos || (network && further <= 1)) {
        parent->clear();
        *select = f.size() >= 2 && f[1] == u':' ? drive_root() : f.substr(cut + 1);
        return true;
    }
    *select = f.substr(cut + 1);
    *parent = cut == 2 && f[1] == u':' ? f.substr(0, 3) : f.substr(0, cut);
    return true;
}

bool pane_valid_name(const std::u16string &name, bool is_remote)
{
    if (name.empty() || name == u"." || name == u"..")
        return false;
    const std::u16string bad = is_remote ? u"/" : u"\\/:*?\"<>|";
    return name.find_first_of(bad) == std::u16string::npos;
}

// Returns a length: "archive.tar.gz" gives 11, while ".profile" gives all 8 because its only dot
// comes first.
size_t pane_rename_selection(const std::u16string &name, bool is_folder)
{
    size_t dot = name.rfind(u'.');
    if (is_folder || dot == std::u16string::npos || dot == 0)
        return name.size();
    return dot;
}

int pane_natural_compare(const std::u16string &a, const std::u16string &b)
{
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            // Leading zeros are skipped first, so the lengths of the remaining digits can stand
            // for size and no number can overflow, however long it is.
            size_t si = i, sj = j;
            while (si < a.size() && a[si] == u'0')
                si++;
            while (sj < b.size() && b[sj] == u'0')
                sj++;
            size_t ei = si, ej = sj;
            while (ei < a.size() && is_digit(a[ei]))
                ei++;
            while (ej < b.size() && is_digit(b[ej]))
                ej++;
            // More digits means a larger number: "file2" sorts before "file10" because 1 is less
            // than 2.
            if (ei - si != ej - sj)
                return three_way(ei - si, ej - sj);
            // With equal lengths, comparing the digits as text equals comparing the values. "a07"
            // and "a7" tie here and go on after the digits.
            int c = a.compare(si, ei - si, b, sj, ej - sj);
            if (c)
                return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (fold(a[i]) != fold(b[j]))
            return three_way(fold(a[i]), fold(b[j]));
        i++;
        j++;
    }
    // At least one side is used up, so the name with characters left sorts last.
    return three_way(a.size() - i, b.size() - j);
}

int pane_compare(const PaneRow &a, const PaneRow &b, int column, bool descending,
                 int (*name_compare)(const std::u16string &, const std::u16string &))
{
    // Decided before descending is looked at, which keeps folders on top in both directions.
    if (a.is_folder != b.is_folder)
        return a.is_folder ? -1 : 1;
    int c = 0;
    switch (column) {
      // A missing value counts as 0, so such rows sort with the smallest. The name column leaves c
      // at 0 and is decided by name_compare below.
      case PANE_COLUMN_SIZE: c = three_way(a.has_size ? a.size : 0, b.has_size ? b.size : 0); break;
      case PANE_COLUMN_TYPE: {
        static const std::u16string none;
        c = fold_compare(a.type_name ? *a.type_name : none, b.type_name ? *b.type_name : none);
        break;
      }
      case PANE_COLUMN_TIME: c = three_way(a.has_time ? a.time : 0, b.has_time ? b.time : 0); break;
      case PANE_COLUMN_PERMISSIONS: c = three_way(a.has_permissions ? a.permissions : 0,
                            b.has_permissions ? b.permissions : 0); break;
      default: break;
    }
    if (!c)
        c = name_compare(*a.name, *b.name);
    return descending ? -c : c;
}

std::u16string pane_cell_text(const PaneRow *row, int column, const PaneFormats &formats)
{
    if (!row)
        return column == PANE_COLUMN_NAME ? u".." : column == PANE_COLUMN_TYPE ? u"Parent folder"
                                                                                : u"";
    switch (column) {
      case PANE_COLUMN_NAME: return *row->name;
      case PANE_COLUMN_SIZE: return row->has_size ? formats.thousands(row->size) : u"";
      case PANE_COLUMN_TYPE:
        return row->is_link && row->is_folder ? u"Link to folder" : *row->type_name;
      case PANE_COLUMN_TIME: return row->has_time ? formats.time(row->time) : u"";
      case PANE_COLUMN_PERMISSIONS: {
        if (!row->has_permissions)
            return u"";
        std::string m = pane_mode_text(row->permissions, row->is_link);
        // The mode text is ASCII, so widening it character by character is exact.
        return std::u16string(m.begin(), m.end());
      }
      default: return u"";
    }
}
