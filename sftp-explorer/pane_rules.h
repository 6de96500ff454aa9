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

enum PaneColumn : int {
    PANE_COLUMN_NAME = 0,
    PANE_COLUMN_SIZE = 1,
    PANE_COLUMN_TYPE = 2,
    PANE_COLUMN_TIME = 3,
    PANE_COLUMN_PERMISSIONS = 4,
};

// The fields of an entry row that its texts and its order look at.
struct PaneRow {
    const std::u16string *name;
    const std::u16string *type_name;
    bool is_folder, is_link, has_size, has_time, has_permissions;
    uint64_t size, time;  // time: FILETIME
    uint32_t permissions;
};

// Folders first in both directions; then the column (size, type, time, permissions), ties by
// name_compare (natural, case-insensitive); descending reverses all but folders first.
int pane_compare(const PaneRow &a, const PaneRow &b, int column, bool descending,
                 int (*name_compare)(const std::u16string &, const std::u16string &));

// What a cell shows; the numbers and times in the user's formats. The parent row (row null)
// shows "..", "Parent folder" as its type and nothing else.
struct PaneFormats {
    std::u16string (*thousands)(uint64_t value);
    std::u16string (*time)(uint64_t filetime);
};
std::u16string pane_cell_text(const PaneRow *row, int column, const PaneFormats &formats);

// Case-insensitive (ASCII), digit runs compared by value: the order without a locale.
int pane_natural_compare(const std::u16string &a, const std::u16string &b);
