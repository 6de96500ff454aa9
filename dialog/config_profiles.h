// The session-profile panel of the configuration box: the folder tree of session profiles
// with its buttons, search box and menu, and the button bar with Open (or Apply) and Cancel.
#pragma once

#include "dialog/dialog.h"
#include "dialog/dialog_engine.h"

struct Conf;
struct SessionTree;

inline constexpr int DEFAULT_SETTINGS_ITEM = 0x7fffffff;

struct ProfilePanelState {
    control *search, *tree;
    control *load, *save, *saveas, *remove, *newfolder, *rename;
    control *open, *cancel;
    control *status;
    SessionTree *sesstree;
    char *search_text;
    bool midsession;
    bool tree_filled;
    char *current_path;
};

// Adds the button bar and the "savedsessions" set of the Session panel (placed before the
// panel's "otheropts" set) to a box that config_box_build has filled.
void profile_panel_build(controlbox *b, bool midsession);

void profile_panel_handler(control *ctrl, dlgparam *dp, void *data, int event);
bool profile_panel_load(ProfilePanelState *st, dlgparam *dp, Conf *conf, const char *name,
                        bool add_to_recent);
char *profile_status_text(ProfilePanelState *st);
void profile_panel_state_free(void *p);
// The file proposed by Save as: the current profile, else the host name (or "session") with
// the characters file names cannot hold made underscores, ".vantu" added, in dir (may be "").
char *profile_panel_proposed_name(const char *current, const char *host, const char *dir);
