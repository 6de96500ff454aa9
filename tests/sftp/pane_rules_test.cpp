// The panes' decisions without a window: permission texts, parents, names, the rename
// selection and the row order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sftp-explorer/pane_rules.h"

namespace {

// Keeps the low byte of each UTF-16 unit, which is exact only for ASCII text such as these tables
// hold. It lets the results be compared with plain char literals and printed in failure messages.
std::string narrow(const std::u16string &s)
{
    return std::string(s.begin(), s.end());
}

TEST(PaneRules, PermissionTexts)
{
    // A special bit shares its place with the execute bit: lowercase s or t when execute is set
    // too, uppercase when it is not. So 2644 gives "r-S" for the group, and 05000, which is setuid
    // plus sticky with no other permission, gives "---S-----T".
    struct Case {
        uint32_t mode;
        bool link;
        const char *text;
    } cases[] = {
        {0x81ED | 04000, false, "-rwsr-xr-x"},  // 4755
        {0x43FF, false, "drwxrwxrwt"},          // folder 1777
        {0x81A4 | 02000, false, "-rw-r-Sr--"},  // 2644
        {0x41ED, false, "drwxr-xr-x"},
        {0xA1FF, true, "lrwxrwxrwx"},
        {0x3FF, false, "-rwxrwxrwt"},  // no type bits: not a folder
        {0x8000 | 05000, false, "---S-----T"},
        {0x81A4, false, "-rw-r--r--"},
    };
    // Hex output makes a failing mode readable against the table's constants.
    for (const Case &c : cases)
        EXPECT_EQ(pane_mode_text(c.mode, c.link), c.text) << std::hex << c.mode;
}

TEST(PaneRules, RemoteParents)
{
    // The text is cut at the last slash: the left part is the parent and the right part the name
    // to select. "/a/b/" therefore gives "/a" with nothing selected, and "/a//b" keeps a slash in
    // "/a/". An empty left part becomes "/", as for "/a", and so does the parent of a path without
    // a slash.
    struct Case {
        const char *path;
        bool has;
        const char *parent, *select;
    } cases[] = {
        {"/a/b/", true, "/a", ""},
        {"/a/b", true, "/a", "b"},
        {"/a", true, "/", "a"},
        {"/", false, "", ""},
        {"", false, "", ""},
        {"home", true, "/", "home"},
        {"//", true, "/", ""},
        {"/a//b", true, "/a/", "b"},
    };
    for (const Case &c : cases) {
        std::string parent, select;
        // The outputs are compared only when a parent exists, so their content after a false
        // return is left open.
        ASSERT_EQ(pane_remote_parent(c.path, &parent, &select), c.has) << c.path;
        if (c.has) {
            EXPECT_EQ(parent, c.parent) << c.path;
            EXPECT_EQ(select, c.select) << c.path;
        }
    }
}

TEST(PaneRules, LocalParents)
{
    // Drive and share roots do have a parent, the empty path, and only the empty path has none. A
    // drive is selected with its backslash even when given as "d:". Unlike the remote rule, a
    // trailing separator is dropped first, so "C:\\Users\\bob\\" still selects "bob".
    struct Case {
        const char16_t *folder;
        bool has;
        const char *parent, *select;
    } cases[] = {
        {u"C:\\", true, "", "C:\\"},
        {u"d:", true, "", "d:\\"},
        {u"C:\\Users", true, "C:\\", "Users"},
        {u"C:\\Users\\bob\\", true, "C:\\Users", "bob"},
        {u"\\\\server\\share", true, "", "share"},
        {u"\\\\server\\share\\docs", true, "\\\\server\\share", "docs"},
        {u"", false, "", ""},
    };
    for (const Case &c : cases) {
        std::u16string parent, select;
        ASSERT_EQ(pane_local_parent(c.folder, &parent, &select), c.has) << narrow(c.folder);
        if (c.has) {
            EXPECT_EQ(narrow(parent), c.parent) << narrow(c.folder);
            EXPECT_EQ(narrow(select), c.select) << narrow(c.folder);
        }
    }
}

TEST(PaneRules, ItemNames)
{
    // Both sides refuse an empty name, the two dot names and a slash. The local side also refuses
    // characters that Windows reserves, which is why "a:b" passes only as a remote name.
    struct Case {
        const char16_t *name;
        bool remote, local;
    } cases[] = {
        {u"report.txt", true, true}, {u"", false, false},   {u".", false, false},
        {u"..", false, false},       {u"a/b", false, false}, {u"a:b", true, false},
        {u"x\\y", true, false},      {u"what?", true, false}, {u"...", true, true},
        {u"a|b", true, false},       {u"<a>", true, false},   {u"\"q\"", true, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(pane_valid_name(c.name, true), c.remote) << narrow(c.name);
        EXPECT_EQ(pane_valid_name(c.name, false), c.local) << narrow(c.name);
    }
}

TEST(PaneRules, RenameSelection)
{
    // The end is the index of the last dot, so "a.tar.gz" selects 5 characters. A dot in first
    // place starts no extension, and a folder's name is selected whole: "dir.d" gives 5.
    struct Case {
        const char16_t *name;
        bool folder;
        size_t end;
    } cases[] = {
        {u"report.txt", false, 6}, {u".profile", false, 8}, {u"a.tar.gz", false, 5},
        {u"noext", false, 5},      {u"dir.d", true, 5},     {u"x.", false, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pane_rename_selection(c.name, c.folder), c.end) << narrow(c.name);
}

struct Row {
    std::u16string name, type;
    bool folder;
    uint64_t size;
};

// Takes the rows by value, so one table can be sorted again by another column without carrying
// over the earlier order.
std::vector<std::string> order(std::vector<Row> rows, int column, bool descending)
{
    std::sort(rows.begin(), rows.end(), [&](const Row &a, const Row &b) {
        // The key only points at the row's strings. It is built anew for each comparison because
        // std::sort moves rows about, and a stored key could then point at another row's text.
        auto key = [](const Row &r) {
            return PaneRow{.name = &r.name, .type_name = &r.type, .is_folder = r.folder,
                           .is_link = false, .has_size = !r.folder, .has_time = false,
                           .has_permissions = false, .size = r.size, .time = 0,
                           .permissions = 0};
        };
        // std::sort is not stable, so the expected orders hold only if pane_compare settles ties
        // itself instead of returning 0 for different rows.
        return pane_compare(key(a), key(b), column, descending, pane_natural_compare) < 0;
    });
    std::vector<std::string> names;
    // The slash tells the folder "same" apart from the file "same" in the expected lists.
    for (const Row &r : rows)
        names.push_back(narrow(r.name) + (r.folder ? "/" : ""));
    return names;
}

TEST(PaneRules, FoldersFirstBothWaysAndNumbersByValue)
{
    std::vector<Row> rows = {
        {u"file10", u"File", false, 5}, {u"same", u"File", false, 1},
        {u"File2", u"File", false, 9},  {u"same", u"File folder", true, 0},
        {u"zeta", u"File folder", true, 0},
    };
    using V = std::vector<std::string>;
    // Digits compare by value, so File2 comes before file10 whatever the case of the letters.
    // Descending order reverses folders and files within their own groups, but the folders stay on
    // top.
    EXPECT_EQ(order(rows, 0, false), (V{"same/", "zeta/", "File2", "file10", "same"}));
    EXPECT_EQ(order(rows, 0, true), (V{"zeta/", "same/", "same", "file10", "File2"}));
    // Files go by size: 1, 5, 9. The folders have no size and fall back to their names, and that
    // fallback turns round with the direction too.
    EXPECT_EQ(order(rows, 1, false), (V{"same/", "zeta/", "same", "file10", "File2"}));
    EXPECT_EQ(order(rows, 1, true), (V{"zeta/", "same/", "File2", "file10", "same"}));
    std::vector<Row> typed = {
        {u"b", u"text", false, 1}, {u"a", u"Text", false, 1}, {u"c", u"", false, 1},
        {u"d", u"Image", false, 1}, {u"e", u"File folder", true, 0},
    };
    // An empty type sorts first. "text" and "Text" count as equal, so the names decide and a
    // precedes b.
    EXPECT_EQ(order(typed, 2, false), (V{"e/", "c", "d", "a", "b"}));
    EXPECT_EQ(order(typed, 2, true), (V{"e/", "b", "a", "d", "c"}));
    EXPECT_LT(pane_natural_compare(u"file2", u"file10"), 0);
    // Leading zeros must not count: 7 is below 8 although its run of digits is longer.
    EXPECT_LT(pane_natural_compare(u"a007", u"a08"), 0);
    EXPECT_EQ(pane_natural_compare(u"ABC", u"abc"), 0);
}

TEST(PaneRules, CellTexts)
{
    // These formatters return marked texts, which shows that the cell went through the callback:
    // size 1237 becomes "#7", from its last digit.
    PaneFormats formats{.thousands = [](uint64_t v) { return u"#" + std::u16string(1, u'0' + v % 10); },
                        .time = [](uint64_t) { return std::u16string(u"when"); }};
    std::u16string name = u"data", type = u"File folder";
    struct Case {
        bool is_row, folder, link, has_size, has_time, has_permissions;
        int column;
        const char *text;
    } cases[] = {
        {false, false, false, false, false, false, 0, ".."},
        {false, false, false, false, false, false, 1, ""},
        {false, false, false, false, false, false, 2, "Parent folder"},
        {false, false, false, false, false, false, 4, ""},
        {true, true, true, false, true, true, 2, "Link to folder"},
        {true, true, false, false, true, true, 2, "File folder"},
        {true, false, true, true, true, true, 2, "File folder"},  // a link to a file keeps its type
        {true, false, false, true, true, true, 1, "#7"},
        {true, false, false, false, false, false, 1, ""},
        {true, false, false, false, true, false, 3, "when"},
        {true, false, false, false, false, false, 3, ""},
        {true, false, true, false, false, true, 4, "lrwxr-xr-x"},
        {true, false, false, false, false, false, 4, ""},
        {true, false, false, false, false, false, 0, "data"},
    };
    for (const Case &c : cases) {
        // Size, time and permissions are filled in for every row, so an empty cell can come only
        // from its has flag. The mode 0755 has no type bits, so the "l" in column 4 must come from
        // is_link.
        PaneRow row{.name = &name, .type_name = &type, .is_folder = c.folder, .is_link = c.link,
                    .has_size = c.has_size, .has_time = c.has_time,
                    .has_permissions = c.has_permissions, .size = 1237, .time = 5,
                    .permissions = 0755};
        // A null row stands for the ".." entry at the top of the pane.
        EXPECT_EQ(narrow(pane_cell_text(c.is_row ? &row : nullptr, c.column, formats)), c.text)
            << c.column << " " << c.is_row;
    }
}

}  // namespace
