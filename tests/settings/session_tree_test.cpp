// The session folder tree: order, names, moves, deletes, filters, and its stored form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch.h"
#include "settings/session_tree.h"
#include "settings/settings.h"
#include "settings/storage.h"
#include "utils/memory.h"

namespace {

using scratch::read_file;
using scratch::write_file;

// Builds small session trees through the sesstree calls and checks ids, names and child order.
// Each test gets an empty tree in t, created after the scratch base is set up and freed before
// that base is torn down. profile() writes real files because the tree reads an entry's host from
// them, and child_names() turns a parent's children into a list that can be compared. Id 0 stands
// for the root in these calls. Tests that load a second tree free it themselves.
class SessTree : public scratch::ScratchTest {
protected:
    SessionTree *t = nullptr;
    void SetUp() override
    {
        ScratchTest::SetUp();
        t = sesstree_new();
    }
    void TearDown() override
    {
        sesstree_free(t);
        ScratchTest::TearDown();
    }
    std::string profile(const std::string &name, const std::string &host)
    {
        std::string p = path(name);
        write_file(p, std::string(profile_file_header) + "HostName=" + host + "\r\n");
        return p;
    }
    std::vector<std::string> child_names(SessionTree *tree, int parent)
    {
        int n;
        // The id array belongs to the caller and is freed below. Its order is the display order,
        // not the order of adding.
        int *ids = sesstree_children(tree, parent, &n);
        std::vector<std::string> out;
        for (int i = 0; i < n; i++)
            out.push_back(sesstree_find(tree, ids[i])->name);
        mem_free(ids);
        return out;
    }
};

TEST(NaturalCompare, Cases)
{
    // Digit runs compare as numbers and case is ignored: 2 is below 10, although '2' is above '1'
    // as a byte.
    EXPECT_LT(natural_compare("Item2", "item10"), 0);
    EXPECT_GT(natural_compare("item10", "Item2"), 0);
    EXPECT_LT(natural_compare("007", "7"), 0);  // equal as numbers, then byte order
    EXPECT_GT(natural_compare("7", "007"), 0);
    EXPECT_EQ(natural_compare("abc", "abc"), 0);
    EXPECT_LT(natural_compare("ab", "abc"), 0);
    // Both are zero as numbers, so bytes decide and the prefix comes first. With 007 and 7 the
    // longer one comes first, so length is not the rule.
    EXPECT_LT(natural_compare("a0", "a00"), 0);
    // 9 against 10 settles it before y and a are reached.
    EXPECT_LT(natural_compare("x9y", "x10a"), 0);
    EXPECT_LT(natural_compare("ABC", "abc"), 0);
}

TEST_F(SessTree, NamesAreCleaned)
{
    int id = sesstree_add_folder(t, 0, "\t folder name \n");
    EXPECT_STREQ(sesstree_find(t, id)->name, "folder name");
    // CR and LF each turn into one space, hence two spaces in the result.
    int id2 = sesstree_add_folder(t, 0, "two\r\nlines");
    EXPECT_STREQ(sesstree_find(t, id2)->name, "two  lines");
    sesstree_rename_folder(t, id, " renamed\t");
    EXPECT_STREQ(sesstree_find(t, id)->name, "renamed");
    EXPECT_TRUE(sesstree_find(t, id)->expanded);
    // The name to test is cleaned and compared without case. The last argument is an id to leave
    // out, so a folder does not clash with its own name.
    EXPECT_TRUE(sesstree_name_clash(t, 0, "  RENAMED", 0));
    EXPECT_FALSE(sesstree_name_clash(t, 0, "renamed", id));
}

TEST_F(SessTree, DisplayOrderFoldersFirst)
{
    std::string a = profile("alpha.vantu", "db1");
    // Added first but expected last: folders come before profiles, and Item2 before item10 by
    // natural order.
    int p = sesstree_add_profile(t, 0, a.c_str());
    sesstree_add_folder(t, 0, "item10");
    sesstree_add_folder(t, 0, "Item2");
    EXPECT_EQ(child_names(t, 0), (std::vector<std::string>{"Item2", "item10", "alpha"}));
    EXPECT_STREQ(sesstree_find(t, p)->host, "db1");
    EXPECT_FALSE(sesstree_find(t, p)->unreadable);
}

TEST_F(SessTree, ProfilesAreUniqueByPath)
{
    std::string a = profile("Alpha.vantu", "h");
    int id = sesstree_add_profile(t, 0, a.c_str());
    std::string other = a;
    // Respells the same path with a lowercase a and forward slashes, which Windows resolves to the
    // same file.
    for (char &c : other)
        c = c == 'A' ? 'a' : c == '\\' ? '/' : c;
    EXPECT_EQ(sesstree_add_profile(t, 0, other.c_str()), id);
    EXPECT_EQ(t->count, 1);
    EXPECT_EQ(sesstree_find_profile(t, other.c_str())->id, id);

    // A profile whose file does not exist still gets an entry, named after the file and marked
    // unreadable, with an empty host.
    int missing = sesstree_add_profile(t, 0, path("gone.vantu").c_str());
    EXPECT_TRUE(sesstree_find(t, missing)->unreadable);
    EXPECT_STREQ(sesstree_find(t, missing)->host, "");
    EXPECT_STREQ(sesstree_find(t, missing)->name, "gone");
}

TEST_F(SessTree, MovesAndAncestry)
{
    int f1 = sesstree_add_folder(t, 0, "f1");
    int f2 = sesstree_add_folder(t, f1, "f2");
    int p = sesstree_add_profile(t, f2, profile("p.vantu", "h").c_str());
    int q = sesstree_add_profile(t, 0, profile("q.vantu", "h").c_str());
    // The third argument is the possible ancestor of the second. An entry counts as its own
    // ancestor, but the root does not.
    EXPECT_TRUE(sesstree_is_ancestor(t, f2, f1));
    EXPECT_TRUE(sesstree_is_ancestor(t, f2, f2));
    EXPECT_FALSE(sesstree_is_ancestor(t, f1, f2));
    EXPECT_FALSE(sesstree_is_ancestor(t, 0, 0));
    EXPECT_FALSE(sesstree_move(t, f1, f2));  // into its own child
    EXPECT_FALSE(sesstree_move(t, f1, f1));
    EXPECT_FALSE(sesstree_move(t, 999, 0));
    EXPECT_TRUE(sesstree_move(t, q, p));  // under a profile: the root
    EXPECT_EQ(sesstree_find(t, q)->parent_id, 0);
    EXPECT_TRUE(sesstree_move(t, q, f2));
    int folders, profiles;
    // f1 itself is not counted: f2 is the one folder, p and q the two profiles below it.
    sesstree_count_descendants(t, f1, &folders, &profiles);
    EXPECT_EQ(folders, 1);
    EXPECT_EQ(profiles, 2);
    int f3 = sesstree_add_folder(t, p, "under a profile");
    EXPECT_EQ(sesstree_find(t, f3)->parent_id, 0);
}

TEST_F(SessTree, DeleteRemovesTheSubtreeAndKeepsOrder)
{
    int keep1 = sesstree_add_folder(t, 0, "keep1");
    int f = sesstree_add_folder(t, 0, "doomed");
    int s1 = sesstree_add_folder(t, f, "s1");
    sesstree_add_folder(t, f, "s2");
    sesstree_add_profile(t, s1, profile("a.vantu", "h").c_str());
    sesstree_add_profile(t, f, profile("b.vantu", "h").c_str());
    int keep2 = sesstree_add_profile(t, 0, profile("c.vantu", "h").c_str());
    // Takes out five of the seven entries: the folder, s1, s2 and the profiles at both depths.
    sesstree_delete(t, f);
    ASSERT_EQ(t->count, 2);
    EXPECT_EQ(t->entries[0]->id, keep1);
    EXPECT_EQ(t->entries[1]->id, keep2);
}

TEST_F(SessTree, Filter)
{
    int p = sesstree_add_profile(t, 0, profile("db.vantu", "SRV1").c_str());
    const SessionTreeEntry *e = sesstree_find(t, p);
    // The filter looks in host and name without regard to case: "srv" is found in the host, "DB"
    // in the name. Empty and null filters both match.
    EXPECT_TRUE(sesstree_entry_matches(e, "srv"));
    EXPECT_TRUE(sesstree_entry_matches(e, "DB"));
    EXPECT_TRUE(sesstree_entry_matches(e, ""));
    EXPECT_TRUE(sesstree_entry_matches(e, nullptr));
    EXPECT_FALSE(sesstree_entry_matches(e, "web"));
}

TEST_F(SessTree, SaveAndLoadRestoreTheStructure)
{
    int a = sesstree_add_folder(t, 0, "A");
    int b = sesstree_add_folder(t, a, "B");
    sesstree_find(t, b)->expanded = false;
    // z is added before y, so the saved file shows whether profiles are written in display order.
    sesstree_add_profile(t, b, profile("z.vantu", "h").c_str());
    sesstree_add_profile(t, b, profile("y.vantu", "h").c_str());
    sesstree_add_profile(t, 0, profile("x.vantu", "h").c_str());
    sesstree_add_folder(t, 0, "C");
    EXPECT_EQ(sesstree_save(t), nullptr);
    std::string text = read_file(ini_file());
    std::string y;  // as the file holds it: backslashes doubled
    for (char c : path("y.vantu"))
        y += c == '\\' ? std::string("\\\\") : std::string(1, c);
    // A folder line holds parent number, expanded flag and name. B is Folder2, inside folder 1 and
    // collapsed, and y names folder 2 as its parent.
    EXPECT_NE(text.find("[Session Tree]\r\nFolder1=0,1,A\r\nFolder2=1,0,B\r\nProfile1=2," + y),
              std::string::npos)
        << text;

    SessionTree *back = sesstree_load();
    EXPECT_EQ(child_names(back, 0), (std::vector<std::string>{"A", "C", "x"}));
    int n;
    int *ids = sesstree_children(back, 0, &n);
    int ba = ids[0];
    mem_free(ids);
    EXPECT_TRUE(sesstree_find(back, ba)->expanded);
    ids = sesstree_children(back, ba, &n);
    ASSERT_EQ(n, 1);
    int bb = ids[0];
    mem_free(ids);
    EXPECT_STREQ(sesstree_find(back, bb)->name, "B");
    EXPECT_FALSE(sesstree_find(back, bb)->expanded);
    EXPECT_EQ(child_names(back, bb), (std::vector<std::string>{"y", "z"}));
    sesstree_free(back);
}

TEST_F(SessTree, LoadingMalformedAndMissingSections)
{
    std::string p = profile("p.vantu", "h");
    // Folder3 and Folder8 name parents that do not exist, one too big for an integer, and land at
    // the root. Folder4, Folder5, Folder6a, Profile2 and Other are dropped for a bad parent, empty
    // name, bad key, empty path and unknown key. The lowercase folder7 still counts and goes into
    // X.
    write_file(ini_file(), "[Session Tree]\r\nFolder3=9,1,X\r\nFolder4=x,1,Bad\r\nFolder5=0,1,\r\n"
                           "Folder6a=0,1,NotAFolder\r\nfolder7=3,0,Inner\r\nProfile1=7," + p +
                               "\r\nProfile2=0,\r\nOther=0,1,Y\r\n"
                               "Folder8=99999999999999999999,1,Huge\r\n");
    SessionTree *tree = sesstree_load();
    EXPECT_EQ(child_names(tree, 0), (std::vector<std::string>{"Huge", "X"}));
    SessionTreeEntry *inner = nullptr;
    for (int i = 0; i < tree->count; i++) {
        if (std::string(tree->entries[i]->name) == "Inner")
            inner = tree->entries[i];
    }
    ASSERT_NE(inner, nullptr);
    EXPECT_STREQ(sesstree_find(tree, inner->parent_id)->name, "X");
    EXPECT_EQ(child_names(tree, inner->id), (std::vector<std::string>{"p"}));
    sesstree_free(tree);

    // An empty section means an empty tree; the recent profiles step in just when the section is
    // absent.
    write_file(ini_file(), "[Session Tree]\r\n");
    tree = sesstree_load();
    EXPECT_EQ(tree->count, 0);
    sesstree_free(tree);

    // No section: the recent profiles at the root.
    write_file(ini_file(), "[Other]\r\n");
    add_recent_profile(p.c_str());
    tree = sesstree_load();
    EXPECT_EQ(child_names(tree, 0), (std::vector<std::string>{"p"}));
    sesstree_free(tree);
}

TEST_F(SessTree, SaveFailsWhenTheFileCannotBeWritten)
{
    sesstree_add_folder(t, 0, "A");
    // A directory at the settings file's path makes writing it fail.
    std::filesystem::create_directory(ini_file());
    char *err = sesstree_save(t);
    ASSERT_NE(err, nullptr);
    // rfind from position 0 tests for a prefix; the text after the first line is left open.
    EXPECT_EQ(std::string(err).rfind("Unable to write the settings file\n", 0), 0u);
    mem_free(err);
}

}  // namespace
