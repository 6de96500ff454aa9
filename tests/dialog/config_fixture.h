// A configuration box with the settings panels over the in-memory dialog: build it for a mode,
// show one panel (laid out and refreshed as the box does), find its controls by label.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dialog/config.h"
#include "fake_dialog.h"
#include "settings/settings_conf.h"
#include "utils/conf.h"
#include "utils/memory.h"

struct ConfigBox {
    ConfPtr conf{conf_new()};
    controlbox *box = nullptr;
    std::unique_ptr<FakeDialog> fd;

    ConfigBox() { load_open_settings(nullptr, conf.get()); }
    ~ConfigBox() { clear(); }

    void clear()
    {
        fd.reset();
        if (box)
            ctrl_free_box(box);
        box = nullptr;
    }

    // The button row of the box (Open or Apply, Cancel), then every settings panel.
    void build(bool midsession = false, int protocol = 0, int protcfginfo = 0)
    {
        clear();
        box = ctrl_new_box();
        controlset *s = ctrl_getset(box, "", "", "");
        ctrl_columns(s, 5, 20, 20, 20, 20, 20);
        ctrl_pushbutton(s, midsession ? "Apply" : "Open", midsession ? 'a' : 'o', nullptr, nullptr,
                        ctrl_ctx_int(0))
            ->column = 3;
        ctrl_pushbutton(s, "Cancel", 'c', nullptr, nullptr, ctrl_ctx_int(0))->column = 4;
        config_box_build(box, midsession, protocol, protcfginfo);
    }

    // Lays out the button row and one panel, as the box does, and refreshes every control.
    void show(const char *path)
    {
        fd = std::make_unique<FakeDialog>(2);
        fd->dp.data = conf.get();
        fd->dp.shortcuts['g'] = true;  // "Cate&gory:"
        fd->layout_path(box, 1, "", 1009, 196, 3, 315);
        fd->layout_path(box, 0, path, 1105, 296, 3, 13);
        dlg_refresh(nullptr, &fd->dp);
    }

    std::vector<control *> controls(const char *path)
    {
        std::vector<control *> out;
        for (int i = ctrl_find_set(box, path, -1); i >= 0; i = ctrl_find_set(box, path, i)) {
            controlset *s = box->ctrlsets[i];
            for (size_t j = 0; j < s->ncontrols; j++)
                out.push_back(s->ctrls[j]);
        }
        return out;
    }

    // The control of the panel with this label (or, with a null label, the nth unlabelled
    // control of the type).
    control *find(const char *path, const char *label, int type = -1, int nth = 0)
    {
        for (control *c : controls(path)) {
            if (type >= 0 && c->type != type)
                continue;
            bool match = label ? c->label && !std::strcmp(c->label, label)
                               : !c->label && c->type != CTRL_COLUMNS && c->type != CTRL_TABDELAY;
            if (match && nth-- == 0)
                return c;
        }
        ADD_FAILURE() << "no control " << (label ? label : "(unlabelled)") << " in " << path;
        return nullptr;
    }

    // The windows of a control.
    FakeWindow &field(control *c) { return fd->window(fd->record(c)->base_id + 1); }
    FakeWindow &label_of(control *c) { return fd->window(fd->record(c)->base_id); }
    std::string text(control *c) { return field(c).text; }
    int checked_button(control *c)
    {
        int found = -1;
        for (int i = 0; i < c->radio.nbuttons; i++)
            if (fd->window(fd->record(c)->base_id + 1 + i).checked)
                found = found < 0 ? i : -2;
        return found;
    }
    bool checked(control *c) { return fd->window(fd->record(c)->base_id).checked; }
    std::vector<std::string> rows(control *c)
    {
        std::vector<std::string> out;
        for (auto &it : field(c).items)
            out.push_back(it.text);
        return out;
    }
    int cursel(control *c) { return field(c).cursel; }
    void select_rows(control *c, std::initializer_list<int> rows)
    {
        for (auto &it : field(c).items)
            it.selected = false;
        for (int r : rows)
            field(c).items.at(static_cast<size_t>(r)).selected = true;
        field(c).cursel = rows.size() ? *rows.begin() : -1;
    }

    Conf *c() { return conf.get(); }
};

// The panel paths of a box in category order.
inline std::vector<std::string> panel_paths(controlbox *box)
{
    std::vector<std::string> out;
    ctrl_category_walk(
        box,
        [](void *ctx, const CtrlCategoryNode *n) {
            static_cast<std::vector<std::string> *>(ctx)->push_back(n->path);
        },
        &out);
    return out;
}
