// The dlg_* accessors, refresh, focus and panel removal through the in-memory dialog.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialog/dialog.h"
#include "dialog/dialog_engine.h"
#include "fake_dialog.h"
#include "utils/conf.h"
#include "utils/memory.h"

namespace {

// Global because handlers are plain functions; the fixture's constructor clears it so that events
// from one test do not reach the next.
std::vector<std::string> events;

// Logs "label:event", with "?" for a null label. A refresh arrives as event 0.
void recording_handler(control *c, dlgparam *, void *, int event)
{
    events.push_back(std::string(c->label ? c->label : "?") + ":" + std::to_string(event));
}

// Members are built in declaration order, and s needs b to exist already. The destructor body
// frees the box, and with it s, before fd is destroyed. A test adds its controls to s first and
// then calls layout(), since windows are made for the controls present at that moment.
struct EngineFixture : ::testing::Test {
    controlbox *b = ctrl_new_box();
    FakeDialog fd{2};
    controlset *s = ctrl_getset(b, "P", "", nullptr);
    EngineFixture() { events.clear(); }
    ~EngineFixture() override { ctrl_free_box(b); }
    // t picks one of the two trees fd was created with, and first is where window ids begin. The
    // defaults suit panel "P"; a test that also lays out the empty path uses tree 1 with ids from
    // 1009, so the two ranges stay apart.
    void layout(const char *path = "P", int t = 0, int first = 1105)
    {
        fd.layout_path(b, t, path, first, 100, 3, 13);
    }
};

TEST_F(EngineFixture, ValuesOfEachKind)
{
    control *r = ctrl_radiobuttons(s, "R", 'r', 3, nullptr, nullptr, ctrl_ctx_int(0),
                                   {{"a", 0, ctrl_ctx_int(0)}, {"b", 0, ctrl_ctx_int(1)},
                                    {"c", 0, ctrl_ctx_int(2)}});
    control *cb = ctrl_checkbox(s, "C", 'c', nullptr, nullptr, ctrl_ctx_int(0));
    control *e = ctrl_editbox(s, "E", 'e', 100, nullptr, nullptr, ctrl_ctx_int(0), ctrl_ctx_int(0));
    control *t = ctrl_text(s, "T", nullptr);
    layout();
    dlg_radiobutton_set(r, &fd.dp, 2);
    EXPECT_EQ(dlg_radiobutton_get(r, &fd.dp), 2);
    dlg_radiobutton_set(r, &fd.dp, 0);
    EXPECT_EQ(dlg_radiobutton_get(r, &fd.dp), 0);
    // The group's label takes base_id and the buttons follow from base_id + 1, so button 2 is at
    // base_id + 3. Setting button 0 must have unchecked it.
    EXPECT_FALSE(fd.window(fd.record(r)->base_id + 3).checked);
    dlg_checkbox_set(cb, &fd.dp, true);
    EXPECT_TRUE(dlg_checkbox_get(cb, &fd.dp));
    dlg_editbox_set(e, &fd.dp, "host.example");
    // The returned string belongs to the caller, who releases it with mem_free.
    char *got = dlg_editbox_get(e, &fd.dp);
    EXPECT_STREQ(got, "host.example");
    mem_free(got);
    dlg_editbox_select_range(e, &fd.dp, 2, 3);
    // An edit box has its label at base_id and the edit window at base_id + 1. Text and checkbox
    // controls keep their text at base_id itself.
    EXPECT_EQ(fd.window(fd.record(e)->base_id + 1).sel_len, 3);
    dlg_text_set(t, &fd.dp, "new");
    EXPECT_EQ(fd.window(fd.record(t)->base_id).text, "new");
    // The ampersand in the new text is doubled so that it shows literally, and another is placed
    // before the first letter matching the shortcut 'c', ignoring case. The window's text changes
    // while the control's own label stays "C".
    dlg_label_change(cb, &fd.dp, "Check & see");
    EXPECT_EQ(fd.window(fd.record(cb)->base_id).text, "&Check && see");
    EXPECT_STREQ(cb->label, "C");
}

TEST_F(EngineFixture, Lists)
{
    control *l = ctrl_listbox(s, "L", 'l', nullptr, nullptr, ctrl_ctx_int(0));
    control *m = ctrl_listbox(s, "M", 'm', nullptr, nullptr, ctrl_ctx_int(0));
    // Multiple selection is switched on by hand after construction, and before layout() creates
    // the window.
    m->listbox.multisel = 1;
    control *d = ctrl_droplist(s, "D", 'd', 100, nullptr, nullptr, ctrl_ctx_int(0));
    control *e = ctrl_combobox(s, "E", 'e', 100, nullptr, nullptr, ctrl_ctx_int(0), ctrl_ctx_int(0));
    layout();
    dlg_listbox_addwithid(l, &fd.dp, "one", 11);
    dlg_listbox_addwithid(l, &fd.dp, "two", 22);
    EXPECT_EQ(dlg_listbox_getid(l, &fd.dp, 1), 22);
    // Items were added but none is selected, which gives -1.
    EXPECT_EQ(dlg_listbox_index(l, &fd.dp), -1);
    dlg_listbox_select(l, &fd.dp, 1);
    EXPECT_EQ(dlg_listbox_index(l, &fd.dp), 1);
    dlg_listbox_clear(l, &fd.dp);
    EXPECT_TRUE(fd.window(fd.record(l)->base_id + 1).items.empty());

    for (const char *t : {"x", "y", "z"})
        dlg_listbox_add(m, &fd.dp, t);
    auto &mw = fd.window(fd.record(m)->base_id + 1);
    // Selects items directly in the fake window, as a user would. dlg_listbox_index needs exactly
    // one selected item: two give -1, and once item 0 is cleared the answer is 2. With several
    // selected, dlg_listbox_issel has to be asked item by item.
    mw.items[0].selected = mw.items[2].selected = true;
    EXPECT_EQ(dlg_listbox_index(m, &fd.dp), -1);  // two selected
    EXPECT_TRUE(dlg_listbox_issel(m, &fd.dp, 2));
    EXPECT_FALSE(dlg_listbox_issel(m, &fd.dp, 1));
    mw.items[0].selected = false;
    EXPECT_EQ(dlg_listbox_index(m, &fd.dp), 2);

    // Drop lists go through the same accessors as list boxes, ids included.
    dlg_listbox_addwithid(d, &fd.dp, "Telnet", 1);
    dlg_listbox_select(d, &fd.dp, 0);
    EXPECT_EQ(dlg_listbox_index(d, &fd.dp), 0);
    EXPECT_EQ(dlg_listbox_getid(d, &fd.dp, 0), 1);
    dlg_listbox_add(e, &fd.dp, "history");  // an edit box's own list
    EXPECT_EQ(fd.window(fd.record(e)->base_id + 1).items.size(), 1u);
}

TEST_F(EngineFixture, FontDescriptions)
{
    // The sign of the height picks the unit: -12 reads as 12 pixels, 10 as 10 points, and 0 as the
    // default height.
    FontSetting *plain = font_new("Liberation Mono", false, -12, 0);
    FontSetting *bold = font_new("Liberation Mono", true, 0, 0);
    FontSetting *points = font_new("Fixed", false, 10, 0);
    // Each description is a separate allocation that the caller frees.
    char *d1 = dlg_font_description(plain), *d2 = dlg_font_description(bold),
         *d3 = dlg_font_description(points);
    EXPECT_STREQ(d1, "Font: Liberation Mono, 12-pixel");
    EXPECT_STREQ(d2, "Font: Liberation Mono, bold, default height");
    EXPECT_STREQ(d3, "Font: Fixed, 10-point");
    mem_free(d1);
    mem_free(d2);
    mem_free(d3);

    control *f = ctrl_fontsel(s, "Font", 'f', nullptr, nullptr, ctrl_ctx_int(0));
    layout();
    Conf *conf = conf_new();
    FontSetting *var = font_new("Variable Sans", false, 10, 0);
    conf_set_font(conf, CONF_Font, plain);
    conf_set_int(conf, CONF_FontQuality, 0);
    // The Conf is attached to the dialog before the first dlg_fontsel_set. From here on each font
    // is written both to the Conf and to the control.
    fd.dp.data = conf;
    dlg_fontsel_set(f, &fd.dp, plain);
    EXPECT_EQ(fd.window(fd.record(f)->base_id + 1).text, "Font: Liberation Mono, 12-pixel");
    EXPECT_TRUE(dlg_get_fixed_pitch_flag(&fd.dp));
    conf_set_font(conf, CONF_Font, var);
    dlg_fontsel_set(f, &fd.dp, var);
    // Choosing the variable-pitch font clears the flag.
    EXPECT_FALSE(dlg_get_fixed_pitch_flag(&fd.dp));
    conf_set_font(conf, CONF_Font, plain);
    dlg_fontsel_set(f, &fd.dp, plain);
    EXPECT_FALSE(dlg_get_fixed_pitch_flag(&fd.dp));  // never set again by this
    // Returns a FontSetting that the caller owns, so it is freed separately from plain.
    FontSetting *back = dlg_fontsel_get(f, &fd.dp);
    EXPECT_STREQ(back->name, "Liberation Mono");
    EXPECT_EQ(back->height, -12);
    font_free(back);
    conf_destroy(conf);
    font_free(var);
    font_free(plain);
    font_free(bold);
    font_free(points);
}

TEST_F(EngineFixture, RefreshGoesToEveryHandlerTreeByTreeInIdOrder)
{
    controlset *bottom = ctrl_getset(b, "", "", nullptr);
    // Created before the panel's controls and given lower ids (from 1009 against 1105), yet
    // refreshed last, because tree 0 is finished before tree 1 starts.
    ctrl_pushbutton(bottom, "Open", 'o', nullptr, recording_handler, ctrl_ctx_int(0));
    ctrl_checkbox(s, "Second", 's', nullptr, recording_handler, ctrl_ctx_int(0));
    control *first = ctrl_checkbox(s, "First", 'f', nullptr, recording_handler, ctrl_ctx_int(0));
    first->delay_taborder = true;  // still first in the set, but later ids
    ctrl_tabdelay(s, first);
    ctrl_text(s, "no handler", nullptr);
    layout("P", 0);
    layout("", 1, 1009);
    // A null control means a refresh of the whole dialog. The text control has no handler and is
    // skipped.
    dlg_refresh(nullptr, &fd.dp);
    EXPECT_EQ(events, (std::vector<std::string>{"Second:0", "First:0", "Open:0"}));
    events.clear();
    // Naming a control limits the refresh to that one.
    dlg_refresh(first, &fd.dp);
    EXPECT_EQ(events, (std::vector<std::string>{"First:0"}));
}

TEST_F(EngineFixture, PanelRemovalDestroysWindowsAndReleasesShortcuts)
{
    controlset *bottom = ctrl_getset(b, "", "", nullptr);
    ctrl_pushbutton(bottom, "Open", 'o', nullptr, nullptr, ctrl_ctx_int(0));
    control *c = ctrl_checkbox(s, "Panel", 'p', nullptr, nullptr, ctrl_ctx_int(0));
    ctrl_draglist(s, "Order", 'r', nullptr, nullptr, ctrl_ctx_int(0));
    ctrl_tree(s, "Tree", 't', nullptr, nullptr, ctrl_ctx_int(0));
    layout("P", 0);
    layout("", 1, 1009);
    EXPECT_TRUE(fd.dp.shortcuts['p']);
    // No constructor above passes 'u': laying out the panel claims it in addition to the controls'
    // own shortcuts, so removal has to release it as well.
    EXPECT_TRUE(fd.dp.shortcuts['u']);
    // Removes tree 0 alone. Its windows, shortcuts and control records go, while the Open button
    // in tree 1 keeps its window and its 'o'.
    fd.remove_panel(0);
    EXPECT_FALSE(fd.dp.shortcuts['p']);
    EXPECT_FALSE(fd.dp.shortcuts['u']);
    EXPECT_FALSE(fd.dp.shortcuts['t']);
    EXPECT_TRUE(fd.dp.shortcuts['o']);
    EXPECT_EQ(fd.windows.size(), 1u);
    EXPECT_EQ(fd.record(c), nullptr);
    layout("P", 0);  // the same shortcuts may be taken again
    EXPECT_NE(fd.record(c), nullptr);
}

TEST_F(EngineFixture, FocusAndEnable)
{
    control *a = ctrl_editbox(s, "A", 'a', 100, nullptr, nullptr, ctrl_ctx_int(0), ctrl_ctx_int(0));
    control *r = ctrl_radiobuttons(s, "R", 'r', 2, nullptr, nullptr, ctrl_ctx_int(0),
                                   {{"x", 0, ctrl_ctx_int(0)}, {"y", 0, ctrl_ctx_int(1)}});
    control *f = ctrl_fontsel(s, "F", 'f', nullptr, nullptr, ctrl_ctx_int(0));
    layout();
    dlg_set_focus(a, &fd.dp);
    // Focus goes to the edit window, not to the label at base_id.
    EXPECT_EQ(fd.focus_id, fd.record(a)->base_id + 1);
    // Focus on a radio group goes to its checked button, so one is checked first. Button 1 is at
    // base_id + 1 + 1.
    dlg_radiobutton_set(r, &fd.dp, 1);
    dlg_set_focus(r, &fd.dp);
    EXPECT_EQ(fd.focus_id, fd.record(r)->base_id + 2);
    dlg_set_focus(f, &fd.dp);
    // Past the label and the description at base_id + 1, focus goes to the third window.
    EXPECT_EQ(fd.focus_id, fd.record(f)->base_id + 2);

    dp_gain_focus(&fd.dp, a);
    dp_gain_focus(&fd.dp, r);
    // Gives the latest focused control other than the one asked about. With r focused after a,
    // asking for r yields a, and asking for a yields r.
    EXPECT_EQ(dlg_last_focused(r, &fd.dp), a);
    EXPECT_EQ(dlg_last_focused(a, &fd.dp), r);
    // Losing focus clears focused and moves r into lastfocused.
    dp_lose_focus(&fd.dp, r);
    EXPECT_EQ(fd.dp.focused, nullptr);
    EXPECT_EQ(fd.dp.lastfocused, r);

    // Disabling a radio group has to reach each of its buttons, and must leave other controls
    // alone.
    dlg_control_enable(r, &fd.dp, false);
    EXPECT_FALSE(fd.window(fd.record(r)->base_id + 1).enabled);
    EXPECT_FALSE(fd.window(fd.record(r)->base_id + 2).enabled);
    EXPECT_TRUE(fd.window(fd.record(a)->base_id + 1).enabled);
    // Controls without windows are left alone.
    control *elsewhere = ctrl_checkbox(ctrl_getset(b, "Q", "", nullptr), "Q", 'q', nullptr,
                                       nullptr, ctrl_ctx_int(0));
    // There is no state to compare for this control; returning normally is what these two calls
    // have to do.
    dlg_control_enable(elsewhere, &fd.dp, false);
    dlg_set_focus(elsewhere, &fd.dp);
}

TEST_F(EngineFixture, DialogWideOperations)
{
    layout();
    dlg_beep(&fd.dp);
    dlg_error_msg(&fd.dp, "bad");
    // One answer is queued for two questions. The first takes it, and the second finds none left
    // and gets false; both questions are still recorded.
    fd.yesno_answers = {true};
    EXPECT_TRUE(dlg_ask_yesno(&fd.dp, "sure?"));
    EXPECT_FALSE(dlg_ask_yesno(&fd.dp, "again?"));
    EXPECT_EQ(fd.beeps, 1);
    EXPECT_EQ(fd.errors, std::vector<std::string>{"bad"});
    EXPECT_EQ(fd.questions.size(), 2u);
    EXPECT_FALSE(fd.dp.ended);
    dlg_end(&fd.dp, 1);
    EXPECT_TRUE(fd.dp.ended);
    EXPECT_EQ(fd.dp.endresult, 1);
    int r, g, bl;
    // Stores the starting colour and marks a colour choice as wanted. Results stay unavailable
    // until coloursel_ok is set, which stands for the user confirming, and r, g and bl must not be
    // read before the call returns true.
    dlg_coloursel_start(nullptr, &fd.dp, 1, 2, 3);
    EXPECT_TRUE(fd.dp.coloursel_wanted);
    EXPECT_FALSE(dlg_coloursel_results(nullptr, &fd.dp, &r, &g, &bl));
    fd.dp.coloursel_ok = true;
    EXPECT_TRUE(dlg_coloursel_results(nullptr, &fd.dp, &r, &g, &bl));
    EXPECT_EQ(bl, 3);
}

TEST_F(EngineFixture, TreeAccessorsReachTheTreeState)
{
    control *t = ctrl_tree(s, nullptr, 't', nullptr, nullptr, ctrl_ctx_int(0));
    control *notree = ctrl_checkbox(s, "C", 'c', nullptr, nullptr, ctrl_ctx_int(0));
    layout();
    // Item 0 stands for none, so a parent of 0 puts item 1 at the top level, and item 2 then names
    // item 1 as its parent.
    dlg_tree_add(t, &fd.dp, 0, 1, "folder", true, true);
    dlg_tree_add(t, &fd.dp, 1, 2, "child", false, false);
    dlg_tree_select(t, &fd.dp, 2);
    EXPECT_EQ(dlg_tree_get_selected(t, &fd.dp), 2);
    // For a tree control the record's data holds the fake's own tree state, which exists once
    // layout() has run.
    auto *ft = static_cast<FakeTree *>(fd.record(t)->data);
    EXPECT_TRUE(ft->items[0].expanded);
    // Sets the event by hand as though the user had acted on item 2. dlg_tree_get_event copies
    // both numbers out and returns the shared tree state itself, not a copy.
    ft->common.event_item = 2;
    ft->common.event_value = 82;
    int item, value;
    EXPECT_EQ(dlg_tree_get_event(t, &fd.dp, &item, &value), &ft->common);
    EXPECT_EQ(item, 2);
    EXPECT_EQ(value, 82);
    EXPECT_EQ(dlg_tree_get_edit_text(t, &fd.dp), nullptr);
    // Not a tree: nothing, and the "none" values.
    EXPECT_EQ(dlg_tree_get_event(notree, &fd.dp, &item, &value), nullptr);
    // item still held 2 from the earlier call, so the 0 shows that the output is overwritten even
    // when nullptr is returned.
    EXPECT_EQ(item, 0);
    EXPECT_EQ(dlg_tree_get_selected(notree, &fd.dp), 0);
    EXPECT_EQ(dlg_tree_popup_menu(notree, &fd.dp, 1, nullptr, 0), -1);
    dlg_tree_clear(t, &fd.dp);
    EXPECT_TRUE(ft->items.empty());
}

#ifndef _WIN32
TEST_F(EngineFixture, WrongKindStops)
{
    control *c = ctrl_checkbox(s, "C", 'c', nullptr, nullptr, ctrl_ctx_int(0));
    control *r = ctrl_radiobuttons(s, "R", 'r', 1, nullptr, nullptr, ctrl_ctx_int(0),
                                   {{"x", 0, ctrl_ctx_int(0)}});
    layout();
    // The statement runs in a child process, so the test carries on after the abort. The asserted
    // condition covers a control without a record as well as one of the wrong kind.
    EXPECT_DEATH(dlg_editbox_set(c, &fd.dp, "x"), "c && c->ctrl->type == CTRL_EDITBOX");
    // A group that has just been laid out has no button checked, so dlg_radiobutton_set has to
    // come before the first get.
    EXPECT_DEATH(dlg_radiobutton_get(r, &fd.dp), "no radio button was checked");
    EXPECT_DEATH(dlg_text_set(c, &fd.dp, "x"), "c && c->ctrl->type == CTRL_TEXT");
    // The first control is the checkbox, so a column change is added here, after layout() has run.
    // The empty pattern below matches any message, so the check is just that the call dies.
    control *cols = s->ctrls[0]->type == CTRL_COLUMNS ? s->ctrls[0] : ctrl_columns(s, 1);
    EXPECT_DEATH(dlg_label_change(cols, &fd.dp, "x"), "");
}
#endif

}  // namespace
