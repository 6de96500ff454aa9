// A store filled with every table default plus entries for every list-valued key, built as a
// list of setters in store order so that a test can tell where each entry starts and ends in
// the hand-over form.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "utils/conf.h"

using ConfSetter = std::function<void(Conf *)>;

// Goes through the keys, and the subkeys within a list key, in ascending order to match the store.
// Nothing is set until a setter runs, so a test can run one alone on an empty store to measure its
// entry.
inline std::vector<ConfSetter> conf_default_setters()
{
    std::vector<ConfSetter> out;
    for (int k = 0; k < CONF_N_KEYS; k++) {
        const ConfKeyInfo &info = conf_key_info[k];
        if (k == CONF_unused_112 || k == CONF_unused_113)
            continue;  // never receive an entry
        const char *keyword = info.save_keyword ? info.save_keyword : "";
        if (info.subkey_type == CONF_TYPE_INT) {
            // Colour gets 66 components. Other integer lists get at most four, or fewer if the
            // key's count is smaller, so that no subkey falls outside its list.
            int n = k == CONF_Colour ? 66 : std::min(4, info.subkey_count);
            // The values start at -1: i = 0 gives -1, and i = 7 gives 259 % 256 - 1 = 2.
            for (int i = 0; i < n; i++)
                out.push_back([k, i](Conf *c) { conf_set_int_int(c, k, i, (i * 37) % 256 - 1); });
            continue;
        }
        if (info.subkey_type == CONF_TYPE_STR) {
            // These must stay sorted by unsigned byte, or the setters no longer follow store
            // order. One value is empty and the last pair is not ASCII.
            static const char *const pairs[][2] = {
                {"4L127.0.0.1:8080", "localhost:80"}, {"D1080", ""}, {"L2222", "h:22"},
                {"R[::1]:3000", "db:5432"}, {"\xc3\xa9t\xc3\xa9", "\xe2\x82\xac"},
            };
            for (auto &p : pairs) {
                std::string sub = p[0], val = p[1];
                out.push_back([k, sub, val](Conf *c) { conf_set_str_str(c, k, sub.c_str(), val.c_str()); });
            }
            continue;
        }
        switch (info.value_type) {
        case CONF_TYPE_BOOL:
            // k is captured by value because the loop changes it, while info refers to a row of
            // the table itself and so outlives the loop.
            out.push_back([k, &info](Conf *c) { conf_set_bool(c, k, info.default_int != 0); });
            break;
        case CONF_TYPE_INT:
            out.push_back([k, &info](Conf *c) { conf_set_int(c, k, info.default_int); });
            break;
        case CONF_TYPE_STR:
        case CONF_TYPE_STR_AMBI:
            out.push_back([k, &info](Conf *c) {
                conf_set_str(c, k, info.default_str ? info.default_str : "");
            });
            break;
        case CONF_TYPE_UTF8:
            out.push_back([k, &info](Conf *c) {
                conf_set_utf8(c, k, info.default_str ? info.default_str : "");
            });
            break;
        case CONF_TYPE_FILENAME:
            out.push_back([k, keyword](Conf *c) {
                Filename *fn = settings_default_filename(keyword);
                conf_set_filename(c, k, fn);
                // Freed right after the set, so the store has to hold its own copy.
                filename_free(fn);
            });
            break;
        case CONF_TYPE_FONT:
            out.push_back([k, keyword](Conf *c) {
                FontSetting *f = settings_default_font(keyword);
                conf_set_font(c, k, f);
                font_free(f);
            });
            break;
        }
    }
    return out;
}

inline Conf *conf_new_filled()
{
    Conf *c = conf_new();
    for (auto &set : conf_default_setters())
        set(c);
    return c;
}
