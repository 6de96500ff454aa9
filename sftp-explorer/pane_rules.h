// What the file panes decide without a window: the permission column, the parent folders, item
// names, the rename selection and the row order.
#pragma once

#include <cstdint>
#include <string>

// Ten characters: the kind ("l", "d" for the folder type bits, else "-"), then rwx three times
// with the setuid, setgid and sticky bits as s/S, s/S, t/T.
std::string pane_mode_text(uint32_t permissions, bool is_link);

// The parent of a remote path and the name to select in it (the old last component); false
// when there is none (no path, empty, "/").
bool pane_remote_parent(const std::string &path, std::string *parent, std::string *select);

// The parent of a local folder: empty is the drive list; false on the drive list itself. The
// name to select is the old last component, or "X:\" when going to the drive list.
bool pane_local_parent(const std::u16string &folder, std::u16string *parent,
                       std::u16string *select);

bool pane_valid_name(const std::u16string &name, bool is_remote);

// The part of a name the rename box selects first: before the last dot of a file whose name
// has a dot after its first character, else the whole name.
size_t pane_rename_selection(const std::u16string &name, bool is_folder);

// The row fields the order looks at.
struct PaneSortKey {
    const std::u16string *name;
    const std::u16string *type_name;
    bool is_folder, has_size, has_time, has_permissions;
    uint64_t size, time;
    uint32_t permissions;
};

// Folders first in both directions; then the column (1 size, 2 type, 3 time, 4 permissions),
// ties by name_compare (natural, case-insensitive); descending reverses all but folders first.
int pane_compare(const PaneSortKey &a, const PaneSortKey &b, int column, bool descending,
                 int (*name_compare)(const std::u16string &, const std::u16string &));

// Case-insensitive (ASCII), digit runs compared by value: the order without a locale.
int pane_natural_compare(const std::u16string &a, const std::u16string &b);
