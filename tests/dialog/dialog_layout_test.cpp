// Layout numbers in dialog units, through the in-memory dialog.
#include <gtest/gtest.h>

#include <string>

#include "dialog/dialog.h"
#include "dialog/dialog_engine.h"
#include "dialog/dialog_layout.h"
#include "fake_dialog.h"
#include "utils/memory.h"

namespace {

// Checks where the layout code puts a panel's windows, by describing controls in a box, laying
// them out and comparing rectangles, styles, texts and the returned y. A typical test fills a
// controlset, adjusts fields of its controls and then calls layout(), which turns them into
// windows numbered from 100, so the fields have to be set before that call. An id reserved for an
// absent label is still used up, so expected ids depend on the controls that come before. Widths
// are worked out from 222 units, the panel's 219 plus one gap of 3, and the gap is then taken off
// each column. The death tests near the end expect contradictory descriptions to stop the process.
struct Rect {
    int x, y, w, h;
    bool operator==(const Rect &o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};
// gtest picks this up when a comparison fails, so the message shows (x,y,w,h) instead of the raw
// bytes of the struct.
std::ostream &operator<<(std::ostream &os, const Rect &r)
{
    return os << "(" << r.x << "," << r.y << "," << r.w << "," << r.h << ")";
}

// gtest builds a new fixture for each test, so ids, shortcuts and records left by one layout
// cannot reach the next test.
struct LayoutFixture : ::testing::Test {
    controlbox *b = ctrl_new_box();
    FakeDialog fd{1};
    // The body runs before the members are destroyed, so the box is freed first and fd tears down
    // its trees afterwards.
    ~LayoutFixture() override { ctrl_free_box(b); }

    // An id that was never created stops the program inside window(), so a missing window cannot
    // pass for a rectangle of zeros.
    Rect rect(int id)
    {
        FakeWindow &w = fd.window(id);
        return {w.x, w.y, w.w, w.h};
    }
    // A panel 219 units wide with its area starting at x 3 and y 10.
    int layout(const char *path = "P")
    {
        // With left 0 and right 3 the margins take 9 units, so 228 leaves a panel of 219.
        fd.client_width_px = 228;
        return fd.layout_path(b, 0, path, 100, 0, 3, 10);
    }
    winctrl *rec(control *c) { return fd.record(c); }
};

// Checks the width calculation alone, without creating windows: 524 less the left offset 296 is
// 228, and less 9 for the margins it is 219.
TEST_F(LayoutFixture, PanelWidthOfTheConfigurationBox)
{
    fd.client_width_px = 524;
    layoutpos cp;
    layoutpos_init(&cp, &fd.backend, 196 + 100, 3, 13);
    EXPECT_EQ(cp.width, 219);
    EXPECT_EQ(cp.xoff, 296);
    // Taking 196 off both the client width and the left offset must not change the panel: 328 -
    // 100 is 228 again.
    fd.client_width_px = 524 - 196;
    layoutpos_init(&cp, &fd.backend, 100, 3, 13);
    EXPECT_EQ(cp.width, 219);
    // Pixels: 7 pixels per 4 units gives the same width.
    fd.px4 = 7;
    // 524 * 7 / 4 is exactly 917 pixels, so converting back to units loses nothing to rounding.
    fd.client_width_px = 524 * 7 / 4;
    layoutpos_init(&cp, &fd.backend, 296, 3, 13);
    EXPECT_EQ(cp.width, 219);
}

// Each half is 222 * 50 / 100 = 111 units, less the gap 108, and the second column starts at 3 +
// 111 = 114. A full-width edit box puts its label above: 9 units for the label, then 12 for the
// box and 3 for the gap. Both columns start at the same y.
TEST_F(LayoutFixture, TwoHalfColumns)
{
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    ctrl_columns(s, 2, 50, 50);
    control *a = ctrl_editbox(s, "Left", 'l', 100, nullptr, nullptr, ctrl_ctx_int(0), ctrl_ctx_int(0));
    a->column = 0;
    control *c = ctrl_editbox(s, "Right", 'r', 100, nullptr, nullptr, ctrl_ctx_int(0), ctrl_ctx_int(0));
    c->column = 1;
    // Going back to one column makes the returned y count from the lower end of the two columns.
    ctrl_columns(s, 1, 100);
    int y = layout();
    EXPECT_EQ(rect(100), (Rect{3, 10, 108, 8}));
    EXPECT_EQ(rect(101), (Rect{3, 19, 108, 12}));
    EXPECT_EQ(rect(102), (Rect{114, 10, 108, 8}));
    EXPECT_EQ(rect(103), (Rect{114, 19, 108, 12}));
    EXPECT_EQ(y, 10 + 9 + 15);
    EXPECT_EQ(fd.window(100).text, "&Left");
}

// Below 100 percent the label sits to the left of the box. It gets the remaining 25 percent, 222 *
// 25 / 100 = 55 less the gap = 52, and the box starts at 3 + 55 = 58. The label is 8 high against
// 12, so it moves down 2 to be centred.
TEST_F(LayoutFixture, EditBoxAtThreeQuarters)
{
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    control *e = ctrl_editbox(s, "Port", 'p', 75, nullptr, nullptr, ctrl_ctx_int(0), ctrl_ctx_int(0));
    e->editbox.password = true;
    int y = layout();
    EXPECT_EQ(rect(100), (Rect{3, 12, 52, 8}));
    EXPECT_EQ(rect(101), (Rect{58, 10, 164, 12}));
    EXPECT_EQ(fd.window(101).wclass, "EDIT");
    EXPECT_TRUE(fd.window(101).style & LW_ES_PASSWORD);
    EXPECT_EQ(fd.window(101).exstyle, LW_WS_EX_CLIENTEDGE);
    EXPECT_EQ(y, 25);
}

// Five buttons in two columns fill three rows, 11 units apart (8 plus the gap of 3).
TEST_F(LayoutFixture, RadioGroupInTwoColumns)
{
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    ctrl_radiobuttons(s, nullptr, 'x', 2, nullptr, nullptr, ctrl_ctx_int(0),
                      {{"a", 0, ctrl_ctx_int(0)}, {"b", 0, ctrl_ctx_int(1)}, {"c", 0, ctrl_ctx_int(2)},
                       {"d", 0, ctrl_ctx_int(3)}, {"e", 0, ctrl_ctx_int(4)}});
    int y = layout();
    EXPECT_FALSE(fd.has_window(100));  // no label
    EXPECT_EQ(rect(101), (Rect{3, 10, 108, 8}));
    EXPECT_EQ(rect(102), (Rect{114, 10, 108, 8}));
    EXPECT_EQ(rect(103), (Rect{3, 21, 108, 8}));
    EXPECT_EQ(rect(104), (Rect{114, 21, 108, 8}));
    EXPECT_EQ(rect(105), (Rect{3, 32, 219, 8}));  // the last one stretches to the right edge
    EXPECT_EQ(y, 43);
    // The group style belongs on the first button alone; on a later one it would split the buttons
    // into two groups for the arrow keys and for automatic unchecking.
    EXPECT_TRUE(fd.window(101).style & LW_WS_GROUP);
    EXPECT_FALSE(fd.window(102).style & LW_WS_GROUP);
    // One id for the label plus five for the buttons; the label's id is counted although it has no
    // window.
    EXPECT_EQ(rec(s->ctrls[0])->num_ids, 6);
}

// In a single column the buttons are 9 units apart instead of 11, and the gap of 3 comes after the
// last one: 28 + 8 + 3 = 39. Here the shortcuts belong to the buttons, so they are marked in the
// button texts and registered in the dialog's table.
TEST_F(LayoutFixture, RadioGroupInOneColumnWithLabelAndOwnShortcuts)
{
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    ctrl_radiobuttons(s, "Pick", 0, 1, nullptr, nullptr, ctrl_ctx_int(0),
                      {{"Alpha", 'a', ctrl_ctx_int(0)}, {"Beta", 't', ctrl_ctx_int(1)}});
    int y = layout();
    EXPECT_EQ(rect(100), (Rect{3, 10, 219, 8}));
    EXPECT_EQ(rect(101), (Rect{3, 19, 219, 8}));
    EXPECT_EQ(rect(102), (Rect{3, 28, 219, 8}));
    EXPECT_EQ(y, 39);
    EXPECT_EQ(fd.window(101).text, "&Alpha");
    EXPECT_EQ(fd.window(102).text, "Be&ta");
    EXPECT_TRUE(fd.dp.shortcuts['a']);
    EXPECT_TRUE(fd.dp.shortcuts['t']);
}

// With no buttons there is no last button to stretch, so the label's 9 units and the closing gap
// are what remains.
TEST_F(LayoutFixture, EmptyRadioGroup)
{
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    ctrl_radiobuttons(s, "Label", 0, 3, nullptr, nullptr, ctrl_ctx_int(0), {});
    EXPECT_EQ(layout(), 10 + 9 + 3);
}

// The list is 43 high and the two buttons with their gap are 14 + 3 + 14 = 31, so the buttons
// start (43 - 31) / 2 = 6 below the list's top, at 19 + 6 = 25. The second follows 17 lower, at
// 42.
TEST_F(LayoutFixture, DragList)
{
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    control *d = ctrl_draglist(s, "Order", 'o', nullptr, nullptr, ctrl_ctx_int(0));
    int y = layout();
    EXPECT_EQ(rect(100), (Rect{3, 10, 219, 8}));
    EXPECT_EQ(rect(101), (Rect{14, 19, 163, 43}));
    EXPECT_EQ(rect(102), (Rect{180, 25, 42, 14}));
    EXPECT_EQ(rect(103), (Rect{180, 42, 42, 14}));
    EXPECT_EQ(y, 19 + 46);
    EXPECT_TRUE(fd.window(101).draglist);
    EXPECT_FALSE(fd.window(101).style & LW_LBS_NOTIFY);
    EXPECT_EQ(fd.window(102).text, "&Up");
    EXPECT_EQ(fd.window(103).text, "&Down");
    // The record covers label, list, Up and Down in that order. Shortcut slots 1 and 2 hold the
    // buttons' own letters, and the drag state keeps the window ids it needs to tell the list from
    // the buttons.
    winctrl *r = rec(d);
    EXPECT_EQ(r->num_ids, 4);
    EXPECT_EQ(r->shortcuts[1], 'u');
    EXPECT_EQ(r->shortcuts[2], 'd');
    auto *st = static_cast<draglist_state *>(r->data);
    EXPECT_EQ(st->listid, 101);
    EXPECT_EQ(st->dnbid, 103);
}

// Centring would give a negative offset here, (19 - 31) / 2, so the buttons start level with the
// list and their 31 units decide the advance.
TEST_F(LayoutFixture, ShortDragListButtonsAtTop)
{
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    control *d = ctrl_draglist(s, nullptr, 'o', nullptr, nullptr, ctrl_ctx_int(0));
    d->listbox.height = 2;  // 19 high, shorter than the buttons
    int y = layout();
    EXPECT_EQ(rect(101).h, 19);
    EXPECT_EQ(rect(102).y, 10);
    EXPECT_EQ(rect(103).y, 27);
    EXPECT_EQ(y, 10 + 31 + 3);
}

// The left column ends at 19 + 43 + 3 = 65 and the right one at 10 + 8 + 3 = 21. The next
// full-width control has to take the larger, or it would overlap the list.
TEST_F(LayoutFixture, BackToOneColumnStartsBelowTheLowest)
{
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    ctrl_columns(s, 2, 50, 50);
    control *l = ctrl_listbox(s, "Tall", 't', nullptr, nullptr, ctrl_ctx_int(0));
    l->column = 0;
    control *c = ctrl_checkbox(s, "Short", 's', nullptr, nullptr, ctrl_ctx_int(0));
    c->column = 1;
    ctrl_columns(s, 1, 100);
    ctrl_checkbox(s, "Below", 'b', nullptr, nullptr, ctrl_ctx_int(0));
    layout();
    EXPECT_EQ(rect(101), (Rect{3, 19, 108, 43}));
    EXPECT_EQ(rect(102), (Rect{114, 10, 108, 8}));
    EXPECT_EQ(rect(103), (Rect{3, 19 + 46, 219, 8}));
}

// COLUMN_FIELD takes the first column and the number of columns spanned. "Wide" covers columns 1
// and 2, from 3 + 73 = 76 to the right edge. "C" covers 0 and 1, up to 222 * 67 / 100 = 148, less
// the gap 145; it starts at 27 because the button in column 0 ends lower than the check box.
TEST_F(LayoutFixture, SpanningControlStartsBelowBothColumns)
{
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    ctrl_columns(s, 3, 33, 34, 33);
    control *a = ctrl_pushbutton(s, "A", 0, nullptr, nullptr, ctrl_ctx_int(0));
    a->column = 0;
    control *w = ctrl_checkbox(s, "Wide", 0, nullptr, nullptr, ctrl_ctx_int(0));
    w->column = COLUMN_FIELD(1, 2);
    control *c = ctrl_pushbutton(s, "C", 0, nullptr, nullptr, ctrl_ctx_int(0));
    c->column = COLUMN_FIELD(0, 2);
    layout();
    // Columns: 222*33/100 = 73 -> widths 70, 75 (148-73-3... ) and the rest.
    EXPECT_EQ(rect(100), (Rect{3, 10, 70, 14}));
    EXPECT_EQ(rect(101), (Rect{76, 10, 146, 8}));
    EXPECT_EQ(rect(102), (Rect{3, 27, 145, 14}));
}

// Position and tab order are separate: the place is reserved where the control is described, while
// the window is created, and its id taken, at the ctrl_tabdelay entry. The order list at the end
// proves the creation order.
TEST_F(LayoutFixture, DelayedControlTakesItsPlaceButLaterIds)
{
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    control *d = ctrl_checkbox(s, "Delayed", 'd', nullptr, nullptr, ctrl_ctx_int(0));
    d->delay_taborder = true;
    ctrl_checkbox(s, "Second", 's', nullptr, nullptr, ctrl_ctx_int(0));
    ctrl_tabdelay(s, d);
    int y = layout();
    EXPECT_EQ(rect(100), (Rect{3, 21, 219, 8}));  // "Second", first id
    EXPECT_EQ(rect(101), (Rect{3, 10, 219, 8}));  // "Delayed" in its own place
    EXPECT_EQ(fd.window(101).text, "&Delayed");
    EXPECT_EQ(y, 32);
    EXPECT_EQ(rec(d)->base_id, 101);
    EXPECT_EQ(fd.order, (std::vector<std::string>{"100:BUTTON", "101:BUTTON"}));
}

TEST_F(LayoutFixture, FramedSetWithCaption)
{
    ctrl_getset(b, "P", "", nullptr);
    controlset *f = ctrl_getset(b, "P", "frame", "Caption");
    ctrl_checkbox(f, "Inside", 'i', nullptr, nullptr, ctrl_ctx_int(0));
    controlset *after = ctrl_getset(b, "P", "after", nullptr);
    ctrl_checkbox(after, "After", 'a', nullptr, nullptr, ctrl_ctx_int(0));
    layout();
    // Frame id 100, the check box 101 12 units below the frame start, inset by 7.
    EXPECT_EQ(rect(101), (Rect{10, 22, 205, 8}));
    EXPECT_EQ(rect(100), (Rect{3, 10, 219, 22 + 11 + 1 - 10}));
    EXPECT_EQ(fd.window(100).text, "Caption");
    EXPECT_TRUE(fd.window(100).style & LW_BS_GROUPBOX);
    // The next set starts 4 units below the frame's end, at 38; being an uncaptioned frame
    // itself, its frame (102) begins 4 units above that and its control (103) 4 below.
    EXPECT_EQ(rect(102).y, 38 - 4);
    EXPECT_EQ(rect(103).y, 38 + 4);
}

// Without a caption the frame's top line is drawn 4 units above the starting y, 10 - 4 = 6, and
// the contents begin 4 below it, at 14. The frame closes at 14 + 11 + 1 = 26, and 4 more units
// follow it.
TEST_F(LayoutFixture, UncaptionedFrameStartsAbove)
{
    controlset *f = ctrl_getset(b, "P", "frame", nullptr);
    ctrl_checkbox(f, "Inside", 'i', nullptr, nullptr, ctrl_ctx_int(0));
    int y = layout();
    EXPECT_EQ(rect(100), (Rect{3, 6, 219, 14 + 11 + 1 - 6}));
    EXPECT_EQ(rect(101), (Rect{10, 14, 205, 8}));
    EXPECT_EQ(fd.window(100).text, "");
    EXPECT_EQ(y, 14 + 11 + 1 + 4);
}

TEST_F(LayoutFixture, TitleSetIsAnOwnerDrawnHeading)
{
    ctrl_add_title(b, "P", "Basic options");
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    ctrl_checkbox(s, "X", 'x', nullptr, nullptr, ctrl_ctx_int(0));
    layout();
    EXPECT_EQ(rect(100), (Rect{3, 10, 219, 12}));
    // The mask keeps the low four bits, where the kind of static is held here, so other style
    // flags do not disturb the comparison.
    EXPECT_EQ(fd.window(100).style & 0xF, LW_SS_OWNERDRAW);
    winctrl *h = winctrl_findbyid(fd.trees[0], 100);
    ASSERT_NE(h, nullptr);
    // A heading has no control behind it, so its record is looked up by id and carries the text in
    // data for drawing.
    EXPECT_EQ(h->ctrl, nullptr);
    EXPECT_STREQ(static_cast<char *>(h->data), "Basic options");
    EXPECT_EQ(rect(101).y, 25);
}

// Stacks one control of each kind, so each expected y is the previous one plus that kind's
// advance. A wrong advance therefore shows up in the controls after it too.
TEST_F(LayoutFixture, KindsAndTheirAdvances)
{
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    control *nowrap = ctrl_text(s, "read & only", nullptr);
    nowrap->text.wrap = false;
    ctrl_combobox(s, "Combo", 'c', 100, nullptr, nullptr, ctrl_ctx_int(0), ctrl_ctx_int(0));
    control *ok = ctrl_pushbutton(s, "OK", 'o', nullptr, nullptr, ctrl_ctx_int(0));
    ok->button.isdefault = true;
    control *cancel = ctrl_pushbutton(s, "Cancel", 'n', nullptr, nullptr, ctrl_ctx_int(0));
    cancel->button.iscancel = true;
    ctrl_droplist(s, "Drop", 'r', 100, nullptr, nullptr, ctrl_ctx_int(0));
    ctrl_droplist(s, "Half", 'h', 40, nullptr, nullptr, ctrl_ctx_int(0));
    ctrl_filesel(s, "File", 'f', 0, false, "T", nullptr, nullptr, ctrl_ctx_int(0));
    control *fb = ctrl_filesel(s, "Button", 'b', 0, false, "T", nullptr, nullptr, ctrl_ctx_int(0));
    fb->fileselect.just_button = true;
    ctrl_fontsel(s, "Font", 't', nullptr, nullptr, ctrl_ctx_int(0));
    control *tr = ctrl_tree(s, "Tree", 'e', nullptr, nullptr, ctrl_ctx_int(0));
    tr->tree.height = 3;
    int y = layout();
    EXPECT_EQ(rect(100), (Rect{3, 10, 219, 12}));
    EXPECT_TRUE(fd.window(100).border_removed);
    // This text goes into a borderless edit box, where an ampersand is an ordinary character, so
    // it is not doubled as it is in wrapped static text.
    EXPECT_EQ(fd.window(100).text, "read & only");
    EXPECT_EQ(rect(101), (Rect{3, 25, 219, 8}));          // combo label
    // The height of 120 includes the opened list. The layout advances by 15, for the closed box,
    // so the next control is at 49.
    EXPECT_EQ(rect(102), (Rect{3, 34, 219, 120}));        // combo
    EXPECT_EQ(fd.window(102).style & 0xF, LW_CBS_DROPDOWN);
    EXPECT_EQ(rect(103), (Rect{3, 49, 219, 14}));         // OK
    EXPECT_EQ(fd.default_id, 103);
    // The cancel button takes the fixed id 2 and uses none of the running ones, which is why the
    // next label is 104.
    EXPECT_EQ(rect(2), (Rect{3, 66, 219, 14}));           // Cancel has LW_IDCANCEL
    EXPECT_EQ(rect(104), (Rect{3, 83, 219, 8}));          // droplist label, 8 not 9
    EXPECT_EQ(rect(105), (Rect{3, 91, 219, 48}));
    EXPECT_EQ(fd.window(105).style & 0xF, LW_CBS_DROPDOWNLIST);
    EXPECT_EQ(rect(106), (Rect{3, 108, 130, 8}));         // s = 222*60/100 = 133
    EXPECT_EQ(rect(107), (Rect{136, 106, 86, 48}));
    EXPECT_EQ(rect(108), (Rect{3, 121, 219, 8}));         // file label
    // The button is 14 high and the box 12, so the box sits one unit lower to share its centre.
    // The button starts at 3 + 166 = 169.
    EXPECT_EQ(rect(109), (Rect{3, 131, 163, 12}));        // q = 3*222/4 = 166
    EXPECT_EQ(rect(110), (Rect{169, 130, 53, 14}));
    EXPECT_EQ(fd.window(110).text, "Browse...");
    EXPECT_FALSE(fd.has_window(111));                     // button-only selector: only n+2
    EXPECT_FALSE(fd.has_window(112));
    EXPECT_EQ(rect(113), (Rect{3, 147, 219, 14}));
    EXPECT_EQ(rect(114), (Rect{3, 164, 219, 8}));         // font label
    EXPECT_EQ(rect(115), (Rect{3, 178, 163, 8}));
    EXPECT_EQ(rect(116), (Rect{169, 175, 53, 14}));
    EXPECT_EQ(fd.window(116).text, "Change...");
    EXPECT_EQ(rect(117), (Rect{3, 192, 219, 8}));         // tree label
    EXPECT_EQ(rect(118), (Rect{3, 201, 219, 27}));
    EXPECT_TRUE(fd.window(118).style & LW_TVS_DISABLEDRAGDROP);
    EXPECT_EQ(y, 201 + 30);
    EXPECT_EQ(rec(cancel)->base_id, 2);
}

// Tab stops are running sums of the percentages: 20 percent gives 43 and 20 + 30 gives 109. Three
// columns need two stops, since the first column starts at the edge. Four rows give a height of 4
// * 8 + 3 = 35.
TEST_F(LayoutFixture, ListWithTabStops)
{
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    control *l = ctrl_listbox(s, "List", 'l', nullptr, nullptr, ctrl_ctx_int(0));
    l->listbox.ncols = 3;
    l->listbox.percentages = mem_new_array<int>(3);
    l->listbox.percentages[0] = 20;
    l->listbox.percentages[1] = 30;
    l->listbox.percentages[2] = 50;
    l->listbox.multisel = 1;
    l->listbox.height = 4;
    int y = layout();
    EXPECT_EQ(rect(101), (Rect{3, 19, 219, 35}));
    EXPECT_TRUE(fd.window(101).style & LW_LBS_MULTIPLESEL);
    EXPECT_EQ(fd.window(101).tabstops, (std::vector<int>{20 * 219 / 100, 50 * 219 / 100}));
    EXPECT_EQ(y, 19 + 38);
}

// At 20 units per character, 219 / 20 lets ten characters fit. "three four" is exactly ten and
// stays whole. Five lines of 8 units make the height of 40, and the ampersand is doubled so that
// the static does not take it for a shortcut mark.
TEST_F(LayoutFixture, WrappedText)
{
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    fd.char_width = 20;  // ten characters a line in 219 units
    ctrl_text(s, "one two three four & fivesixseveneight", nullptr);
    int y = layout();
    // A break at the blank after "&"; a word with no blank breaks where it stops fitting.
    EXPECT_EQ(fd.window(100).text, "one two\nthree four\n&&\nfivesixsev\neneight");
    EXPECT_EQ(rect(100), (Rect{3, 10, 219, 40}));
    EXPECT_EQ(fd.window(100).style & 0xF, LW_SS_LEFTNOWORDWRAP);
    EXPECT_EQ(y, 10 + 40 + 3);
}

// Here 219 / 1000 is 0 characters per line. The wrapper still has to take at least one, or its
// loop would never reach the end of the text. The result is allocated and the caller frees it.
TEST_F(LayoutFixture, WrapMakesProgressWhenNothingFits)
{
    layoutpos cp;
    fd.client_width_px = 228;
    layoutpos_init(&cp, &fd.backend, 0, 3, 0);
    fd.char_width = 1000;
    int lines;
    char *w = static_wrap_text(&cp, "abc", &lines);
    EXPECT_STREQ(w, "a\nb\nc");
    EXPECT_EQ(lines, 3);
    mem_free(w);
}

TEST_F(LayoutFixture, AlignedControlsShareACentre)
{
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    ctrl_columns(s, 2, 62, 38);
    control *r = ctrl_radiobuttons(s, nullptr, 0, 3, nullptr, nullptr, ctrl_ctx_int(0),
                                   {{"SSH", 's', ctrl_ctx_int(3)}, {"Serial", 'r', ctrl_ctx_int(5)},
                                    {"Other:", 't', ctrl_ctx_int(-1)}});
    r->column = 0;
    control *d = ctrl_droplist(s, nullptr, 0, 100, nullptr, nullptr, ctrl_ctx_int(0));
    d->column = 1;
    d->align_next_to = r;
    layout();
    // The list (48 high at y 10) and the last radio button (8 high at y 10) get one centre:
    // m = 10 + 58, so the buttons move down by (68 - 28) / 2 = 20.
    EXPECT_FALSE(fd.has_window(104));
    EXPECT_EQ(rect(105).y, 10);
    EXPECT_EQ(rect(101).y, 30);
    // The radio buttons move as one group, so the first and the last end at the same y. Alignment
    // uses the list's full height of 48, opened part included.
    EXPECT_EQ(rect(103).y, 30);
    EXPECT_EQ(d->align_next_to, r);
}

// The first match gets the mark, regardless of case, and ampersands already in the text are
// doubled: "Cate&gory:" with 'g' first becomes "Cate&&" and then gets a single mark before the g.
// A shortcut of 0 or one that does not occur adds no mark.
TEST(ShortcutEscape, Cases)
{
    struct { const char *text; char sc; const char *want; } cases[] = {
        {"Host Name", 'n', "Host &Name"},
        {"Cate&gory:", 'g', "Cate&&&gory:"},
        {"Open", 'O', "&Open"},
        {"Open", 0, "Open"},
        {"a&b", 'x', "a&&b"},
        {"Banana", 'a', "B&anana"},
        {"", 'a', ""},
    };
    for (auto &c : cases) {
        char *got = shortcut_escape(c.text, c.sc);
        EXPECT_STREQ(got, c.want) << c.text;
        mem_free(got);
    }
    EXPECT_EQ(shortcut_escape(nullptr, 'a'), nullptr);
}

#ifndef _WIN32
// EXPECT_DEATH runs the statement in a child process and matches the message it prints, so the
// stop does not end the test run. Two controls in one panel may not claim the same letter.
TEST_F(LayoutFixture, FaultsInADescriptionStop)
{
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    ctrl_checkbox(s, "One", 'x', nullptr, nullptr, ctrl_ctx_int(0));
    ctrl_checkbox(s, "Two", 'x', nullptr, nullptr, ctrl_ctx_int(0));
    EXPECT_DEATH(layout(), "!dp->shortcuts\\[s\\]");
}

// ctrl_tabdelay must name a control with delay_taborder set and described earlier. Without the
// flag the control is created at once and the search among the waiting ones finds nothing.
TEST_F(LayoutFixture, TabDelayOfAControlNotDelayedStops)
{
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    control *c = ctrl_checkbox(s, "One", 'x', nullptr, nullptr, ctrl_ctx_int(0));
    ctrl_tabdelay(s, c);
    EXPECT_DEATH(layout(), "i < ntabdelays");
}

// Both buttons would take the one fixed cancel id, and a tree holds one record per id.
TEST_F(LayoutFixture, TwoCancelButtonsStop)
{
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    ctrl_pushbutton(s, "One", 0, nullptr, nullptr, ctrl_ctx_int(0))->button.iscancel = true;
    ctrl_pushbutton(s, "Two", 0, nullptr, nullptr, ctrl_ctx_int(0))->button.iscancel = true;
    EXPECT_DEATH(layout(), "ret == c");
}
#endif

}  // namespace
