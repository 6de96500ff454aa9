// An in-memory dialog: a DlgBackend that keeps every created window as a record (class,
// styles, rectangle in dialog units, text, check state, list items), measures text at a fixed
// width per character, and records beeps, error boxes and questions with scripted answers.
// Panels' handlers run against it exactly as against the Win32 engine.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "dialog/dialog.h"
#include "dialog/dialog_engine.h"
#include "dialog/dialog_layout.h"

struct FakeWindow {
    std::string wclass;
    uint32_t style = 0, exstyle = 0;
    int x = 0, y = 0, w = 0, h = 0;
    std::string text;
    bool checked = false;
    bool enabled = true;
    bool redraw = true;
    bool draglist = false;
    bool border_removed = false;
    struct Item {
        std::string text;
        int id = 0;
        bool selected = false;
    };
    std::vector<Item> items;
    int cursel = -1;
    std::vector<int> tabstops;
    int sel_start = 0, sel_len = 0;
};

struct FakeTreeItem {
    int id, parent;
    std::string text;
    bool folder, expand, expanded;
};

struct FakeTree {
    DlgTreeCommon common;  // first
    struct FakeDialog *fd;
    int window_id;
    std::vector<FakeTreeItem> items;
    int selected = 0;
    int editing = 0;
    int menu_answer = -1;
    std::vector<std::string> last_menu;  // the rows of the last popup menu
};

struct FakeDialog {
    DlgBackend backend;  // first
    dlgparam dp;
    std::vector<winctrls *> trees;
    std::map<int, FakeWindow> windows;
    int client_width_px = 524;
    int px4 = 4;          // one pixel per dialog unit
    int char_width = 4;   // dialog units per character when wrapping
    int default_id = 0;
    int focus_id = 0;
    int beeps = 0;
    std::vector<std::string> errors;
    std::vector<std::string> questions;
    std::deque<bool> yesno_answers;  // empty: answer no
    // File choosers: each request takes the next answer (a list of paths; empty or none:
    // cancelled) and records its title and proposed file.
    std::deque<std::vector<std::string>> file_answers;
    std::vector<std::string> file_titles, file_proposals;
    std::vector<std::string> order;   // window ids in creation order, as "id:class"

    explicit FakeDialog(int ntrees = 1);
    ~FakeDialog();
    FakeDialog(const FakeDialog &) = delete;
    FakeDialog &operator=(const FakeDialog &) = delete;

    // Lays out every set of the path into tree t, as the configuration box does.
    int layout_path(controlbox *box, int t, const char *path, int first_id, int left, int right,
                    int top);
    void remove_panel(int t);

    winctrl *record(control *c);
    FakeWindow &window(int id);
    bool has_window(int id) const { return windows.count(id) != 0; }

    // The user's actions: each changes the window and calls the handler with its event.
    void user_type(control *c, const std::string &text);
    void user_click(control *c);
    void user_check(control *c, bool checked);
    void user_radio(control *c, int index);
    void user_select(control *c, int index);
    void send(control *c, int event);
};
