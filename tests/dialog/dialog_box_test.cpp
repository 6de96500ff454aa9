// The portable description: set order by path, constructors, freeing.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "dialog/dialog.h"
#include "utils/memory.h"

namespace {

// Renders the sets in array order as "pathname|boxname", so one vector comparison checks order and
// identity together. A title set has a null boxname, which is swapped for "(title)" because a null
// char pointer must not be appended to a std::string. An empty boxname leaves nothing after the
// bar.
std::vector<std::string> paths(controlbox *b)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < b->nctrlsets; i++)
        out.push_back(std::string(b->ctrlsets[i]->pathname) + "|" +
                      (b->ctrlsets[i]->boxname ? b->ctrlsets[i]->boxname : "(title)"));
    return out;
}

// gtest builds a new fixture object for each test, so sets do not carry over. The destructor frees
// whatever b points to at the end; a test that frees the box itself has to put another one in b.
struct BoxFixture : ::testing::Test {
    controlbox *b = ctrl_new_box();
    ~BoxFixture() override { ctrl_free_box(b); }
};

TEST(DialogPaths, ElementsAndCommon)
{
    // The empty path counts as one element, like a path without a slash. Beyond that the count is
    // slashes plus one: three slashes give 4.
    EXPECT_EQ(ctrl_path_elements(""), 1);
    EXPECT_EQ(ctrl_path_elements("Session"), 1);
    EXPECT_EQ(ctrl_path_elements("Session/Logging"), 2);
    EXPECT_EQ(ctrl_path_elements("Connection/SSH/Auth/GSSAPI"), 4);
    // n is the number of leading elements the two paths share. Equal paths give INT_MAX instead of
    // their length, so an exact match ranks above any partial one. Whole elements are compared,
    // not characters, which is why "Conn" and "Connection" share 0.
    struct { const char *a, *b; int n; } cases[] = {
        {"Connection/SSH", "Connection/Proxy", 1},
        {"Connection", "Connection/SSH", 1},
        {"Connection/SSH", "Connection", 1},
        {"Session", "Terminal", 0},
        {"Session", "Session", INT_MAX},
        {"", "", INT_MAX},
        {"", "Session", 0},
        {"Conn", "Connection", 0},
        {"Connection/SSH/Kex", "Connection/SSH/Auth", 2},
    };
    for (auto &c : cases)
        EXPECT_EQ(ctrl_path_common(c.a, c.b), c.n) << c.a << " / " << c.b;
}

TEST_F(BoxFixture, ChildPanelGoesAfterItsParent)
{
    ctrl_getset(b, "Session", "a", nullptr);
    ctrl_getset(b, "Terminal", "a", nullptr);
    // Asked for last, but it shares one element with "Session" and none with "Terminal", so it is
    // inserted between them.
    ctrl_getset(b, "Session/Logging", "a", nullptr);
    EXPECT_EQ(paths(b), (std::vector<std::string>{"Session|a", "Session/Logging|a", "Terminal|a"}));
}

TEST_F(BoxFixture, SameNameSameSetOtherNameAfterIt)
{
    controlset *s1 = ctrl_getset(b, "Session", "a", "Title");
    controlset *s2 = ctrl_getset(b, "Terminal", "x", nullptr);
    // The path and box name identify a set. This repeat call passes a null title, and the title
    // given on the first call is still there afterwards.
    EXPECT_EQ(ctrl_getset(b, "Session", "a", nullptr), s1);
    // A new name on a known path goes behind that path's sets, so s3 takes index 1 and moves the
    // older s2 to index 2.
    controlset *s3 = ctrl_getset(b, "Session", "b", nullptr);
    EXPECT_NE(s3, s1);
    EXPECT_EQ(b->ctrlsets[0], s1);
    EXPECT_EQ(b->ctrlsets[1], s3);
    EXPECT_EQ(b->ctrlsets[2], s2);
    EXPECT_STREQ(s1->boxtitle, "Title");
    EXPECT_EQ(s3->boxtitle, nullptr);
    EXPECT_EQ(s1->ncolumns, 1);
}

TEST_F(BoxFixture, TitleSetComesFirstOnItsPanel)
{
    ctrl_getset(b, "Session", "a", nullptr);
    ctrl_getset(b, "Session", "b", nullptr);
    ctrl_getset(b, "Terminal", "a", nullptr);
    // The title is added after "a" and "b" exist and still takes index 0. It differs from an
    // ordinary set by its null boxname and by having 0 columns where ctrl_getset gives 1.
    controlset *t = ctrl_add_title(b, "Session", "Basic options");
    EXPECT_EQ(b->ctrlsets[0], t);
    EXPECT_EQ(t->boxname, nullptr);
    EXPECT_EQ(t->ncolumns, 0);
    EXPECT_EQ(paths(b), (std::vector<std::string>{"Session|(title)", "Session|a", "Session|b",
                                                  "Terminal|a"}));
}

TEST_F(BoxFixture, FindSetWalksAPanelsSets)
{
    // This set takes index 0, so the Window sets sit at 1 to 3. It also makes 0 a real result
    // below, distinct from the -1 for not found.
    ctrl_getset(b, "", "", nullptr);
    ctrl_getset(b, "Window", "a", nullptr);
    ctrl_getset(b, "Window", "b", nullptr);
    ctrl_getset(b, "Window", "c", nullptr);
    ctrl_getset(b, "Window/Colours", "a", nullptr);
    std::vector<int> found;
    // The search resumes after the index passed in, so -1 starts it and each result feeds the next
    // call. After 3 comes Window/Colours at index 4; the path has to match in full, so the result
    // is -1 and the loop ends.
    for (int i = ctrl_find_set(b, "Window", -1); i >= 0; i = ctrl_find_set(b, "Window", i))
        found.push_back(i);
    EXPECT_EQ(found, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ctrl_find_set(b, "Nowhere", -1), -1);
    EXPECT_EQ(ctrl_find_set(b, "", -1), 0);
}

TEST_F(BoxFixture, NewChildrenComeAfterExistingChildren)
{
    ctrl_getset(b, "Connection", "a", nullptr);
    ctrl_getset(b, "Connection/Proxy", "a", nullptr);
    ctrl_getset(b, "Window", "a", nullptr);
    ctrl_getset(b, "Connection/SSH", "a", nullptr);
    ctrl_getset(b, "Connection/SSH/Kex", "a", nullptr);
    // Siblings keep the order of their creation, not the alphabet. Data shares one element with
    // Connection/SSH/Kex and none with Window, so it lands between them, behind SSH's own child.
    ctrl_getset(b, "Connection/Data", "a", nullptr);
    EXPECT_EQ(paths(b), (std::vector<std::string>{"Connection|a", "Connection/Proxy|a",
                                                  "Connection/SSH|a", "Connection/SSH/Kex|a",
                                                  "Connection/Data|a", "Window|a"}));
}

TEST_F(BoxFixture, RadioButtonsWithAndWithoutOwnShortcuts)
{
    controlset *s = ctrl_getset(b, "Session", "a", nullptr);
    control *r1 = ctrl_radiobuttons(s, "Kind", 0, 2, "help", nullptr, ctrl_ctx_int(7),
                                    {{"One", 'o', ctrl_ctx_int(1)}, {"Two", 't', ctrl_ctx_int(2)}});
    EXPECT_EQ(r1->type, CTRL_RADIO);
    EXPECT_EQ(r1->radio.nbuttons, 2);
    // ASSERT rather than EXPECT, because the next lines index this array and a null pointer has to
    // end the test here.
    ASSERT_NE(r1->radio.shortcuts, nullptr);
    EXPECT_EQ(r1->radio.shortcuts[0], 'o');
    EXPECT_EQ(r1->radio.shortcuts[1], 't');
    EXPECT_EQ(r1->radio.buttondata[1].i, 2);
    EXPECT_STREQ(r1->radio.buttons[0], "One");
    EXPECT_EQ(r1->context.i, 7);
    // The shortcut belongs to the whole group here and the buttons pass 0, so no shortcuts array
    // is made. A null label ends the list: of four entries two count, and "ignored" is dropped.
    control *r2 = ctrl_radiobuttons(s, "Kind", 'k', 1, nullptr, nullptr, ctrl_ctx_int(0),
                                    {{"A", 0, ctrl_ctx_int(0)}, {"B", 0, ctrl_ctx_int(1)},
                                     {nullptr, 0, ctrl_ctx_int(0)}, {"ignored", 0, ctrl_ctx_int(9)}});
    EXPECT_EQ(r2->radio.nbuttons, 2);
    EXPECT_EQ(r2->radio.shortcuts, nullptr);
}

TEST_F(BoxFixture, ConstructorsFillTheirFields)
{
    controlset *s = ctrl_getset(b, "Session", "a", nullptr);
    control *t = ctrl_text(s, "hello", "h");
    EXPECT_TRUE(t->text.wrap);
    EXPECT_EQ(t->handler, nullptr);
    control *e = ctrl_editbox(s, "Host", 'n', 75, "h", nullptr, ctrl_ctx_int(1), ctrl_ctx_int(2));
    EXPECT_EQ(e->editbox.percentwidth, 75);
    EXPECT_FALSE(e->editbox.has_list);
    EXPECT_EQ(e->context2.i, 2);
    // A combo box fills the same editbox fields as a plain edit box; has_list tells them apart.
    control *cb = ctrl_combobox(s, "Host", 'x', 100, "h", nullptr, ctrl_ctx_int(1), ctrl_ctx_int(2));
    EXPECT_TRUE(cb->editbox.has_list);
    control *lb = ctrl_listbox(s, "L", 'l', nullptr, nullptr, ctrl_ctx_int(0));
    EXPECT_EQ(lb->listbox.height, 5);
    EXPECT_EQ(lb->listbox.percentwidth, 100);
    // Drop lists, list boxes and drag lists share the listbox fields. Height 0 marks the drop
    // list, while the other two get 5.
    control *dl = ctrl_droplist(s, "D", 'd', 40, nullptr, nullptr, ctrl_ctx_int(0));
    EXPECT_EQ(dl->listbox.height, 0);
    EXPECT_EQ(dl->listbox.percentwidth, 40);
    control *gl = ctrl_draglist(s, "G", 'g', nullptr, nullptr, ctrl_ctx_int(0));
    EXPECT_TRUE(gl->listbox.draglist);
    EXPECT_EQ(gl->listbox.height, 5);
    control *fs = ctrl_filesel(s, "F", 'f', FILTER_KEY_FILES, true, "Pick", nullptr, nullptr,
                               ctrl_ctx_int(0));
    EXPECT_STREQ(fs->fileselect.title, "Pick");
    EXPECT_TRUE(fs->fileselect.for_writing);
    EXPECT_FALSE(fs->fileselect.just_button);
    control *tr = ctrl_tree(s, nullptr, 'r', nullptr, nullptr, ctrl_ctx_int(0));
    EXPECT_EQ(tr->tree.height, 10);
    EXPECT_FALSE(tr->tree.draggable);
    // A column change is stored as a control in the set and also updates ncolumns, which affects
    // the controls added after it.
    control *cols = ctrl_columns(s, 2, 60, 40);
    EXPECT_EQ(s->ncolumns, 2);
    EXPECT_EQ(cols->columns.percentages[1], 40);
    // Without an explicit column, a new control takes its default from the current column count,
    // here 2.
    control *after = ctrl_checkbox(s, "C", 'c', nullptr, nullptr, ctrl_ctx_int(0));
    EXPECT_EQ(after->column, COLUMN_FIELD(0, 2));
    // Back to one column, no percentages are stored even though 100 was passed, so code reading
    // them has to allow for null.
    control *one = ctrl_columns(s, 1, 100);
    EXPECT_EQ(one->columns.percentages, nullptr);
    // Nine ordinary controls plus the two column changes make 11.
    EXPECT_EQ(s->ncontrols, 11u);
}

#ifndef _WIN32
TEST_F(BoxFixture, ColumnsFromTwoToThreeStops)
{
    controlset *s = ctrl_getset(b, "Session", "a", nullptr);
    ctrl_columns(s, 2, 50, 50);
    // Going from 2 to 3 columns satisfies neither half of the assertion; a set has to return to
    // one column first. The bars are escaped because the pattern is a regular expression.
    EXPECT_DEATH(ctrl_columns(s, 3, 30, 30, 40), "s->ncolumns == 1 \\|\\| ncols == 1");
}

TEST_F(BoxFixture, CategoryParentMissingStops)
{
    ctrl_getset(b, "Session", "a", nullptr);
    // Inserted by hand out of order: a child with no parent before it.
    ctrl_getset(b, "Window/Colours", "a", nullptr);
    // ctrl_getset accepts the orphan path, and the assertion fires later, during the walk. The
    // callback can be empty since its output is not examined.
    EXPECT_DEATH(ctrl_category_walk(b, [](void *, const CtrlCategoryNode *) {}, nullptr),
                 "j == ctrl_path_elements");
}
#endif

// Global because the free callback receives nothing but the block pointer and has no context
// argument.
std::vector<int> freed_blocks;
void record_and_free(void *p)
{
    // The number has to be read before the block is released.
    freed_blocks.push_back(*static_cast<int *>(p));
    mem_free(p);
}

TEST_F(BoxFixture, OwnedBlocksFreedInOrder)
{
    freed_blocks.clear();
    for (int i = 1; i <= 3; i++)
        *static_cast<int *>(ctrl_box_alloc_with_free(b, sizeof(int), record_and_free)) = i;
    // A block allocated without a callback adds nothing to freed_blocks, so the expected list
    // stays at three.
    EXPECT_NE(ctrl_box_alloc(b, 100), nullptr);
    ctrl_free_box(b);
    // The fixture's destructor will free b again, so it needs a live box in place of the one just
    // freed.
    b = ctrl_new_box();
    EXPECT_EQ(freed_blocks, (std::vector<int>{1, 2, 3}));
}

TEST_F(BoxFixture, CategoryTreeOfPanels)
{
    ctrl_getset(b, "", "", nullptr);
    ctrl_getset(b, "Session", "a", nullptr);
    ctrl_add_title(b, "Session", "T");
    ctrl_getset(b, "Terminal", "a", nullptr);
    ctrl_getset(b, "Session/Logging", "a", nullptr);
    ctrl_getset(b, "@Profiles", "x", nullptr);
    std::vector<std::string> got;
    // The lambda captures nothing so that it can convert to a plain function pointer; the result
    // vector travels through ctx instead.
    int n = ctrl_category_walk(b, [](void *ctx, const CtrlCategoryNode *node) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(
            std::string(node->text) + "@" + std::to_string(node->depth) + "<" +
            std::to_string(node->parent));
    }, &got);
    // Six sets give three nodes: the empty path and "@Profiles" produce none, and Session's two
    // sets share one. Text is the last path element, and parent is the index of an earlier node or
    // -1 at the top, so Logging has depth 1 and parent 0.
    EXPECT_EQ(n, 3);
    EXPECT_EQ(got, (std::vector<std::string>{"Session@0<-1", "Logging@1<0", "Terminal@0<-1"}));
}

}  // namespace
