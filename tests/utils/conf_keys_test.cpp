/*
 * Checks the table of setting keys and the maps that turn a setting into its stored number and
 * back. The first test walks the whole table and ties the columns of a row to each other: flags to
 * keyword, value type to defaults, map to key type. The next two take the maps by themselves,
 * first row by row in both directions, then at special spots such as aliases and values with no
 * row. The last one pins chosen rows and key numbers to literal values, which a check of
 * consistency alone cannot do.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "utils/conf.h"

namespace {

bool is_string_type(int t)
{
    return t == CONF_TYPE_STR || t == CONF_TYPE_UTF8 || t == CONF_TYPE_STR_AMBI;
}

// Every row obeys the column rules.
TEST(ConfKeys, EveryRowIsWellFormed)
{
    std::set<std::string> keywords;
    // Counts the rows with a map, so that the map checks below cannot pass by never running.
    int maps = 0;
    for (int k = 0; k < CONF_N_KEYS; k++) {
        SCOPED_TRACE(k);
        const ConfKeyInfo &info = conf_key_info[k];
        EXPECT_TRUE(info.subkey_type == CONF_TYPE_NONE || info.subkey_type == CONF_TYPE_INT ||
                    info.subkey_type == CONF_TYPE_STR);
        EXPECT_GE(info.value_type, CONF_TYPE_BOOL);
        EXPECT_LE(info.value_type, CONF_TYPE_FONT);
        // A bare 1 is not allowed, nor is 4 combined with another bit.
        EXPECT_TRUE(info.flags == 0 || info.flags == 2 || info.flags == 3 || info.flags == 4);

        // A keyword exactly for keys the table-driven code stores, and each one once.
        bool table_saved = !(info.flags & (CONF_SAVE_CUSTOM | CONF_NOT_STORED));
        // Works in both directions: a missing keyword on a table-saved key fails, and so does a
        // keyword on a key the table does not save.
        EXPECT_EQ(info.save_keyword != nullptr, table_saved);
        if (info.save_keyword) {
            // insert reports false in second when the keyword is already in the set, which is how
            // a duplicate shows up.
            EXPECT_TRUE(keywords.insert(info.save_keyword).second) << info.save_keyword;
            EXPECT_GT(std::strlen(info.save_keyword), 0u);
        }

        // List-valued keys are stored by custom code.
        if (info.subkey_type != CONF_TYPE_NONE) {
            EXPECT_EQ(info.flags, 3);
        }

        // The default fits the value type.
        if (info.value_type == CONF_TYPE_BOOL) {
            EXPECT_TRUE(info.default_int == 0 || info.default_int == 1);
        }
        if (!is_string_type(info.value_type)) {
            EXPECT_EQ(info.default_str, nullptr);
        }
        // Only BOOL and INT rows may carry a number here; for other types it has to stay 0.
        if (info.value_type != CONF_TYPE_BOOL && info.value_type != CONF_TYPE_INT) {
            EXPECT_EQ(info.default_int, 0);
        }

        // A map only on INT keys; the default converts to its stored form and back.
        if (info.enum_map) {
            maps++;
            EXPECT_EQ(info.value_type, CONF_TYPE_INT);
            EXPECT_EQ(info.subkey_type, CONF_TYPE_NONE);
            int stored = 0, back = 0;
            // ASSERT rather than EXPECT, because the next step reads the value this one stores.
            ASSERT_TRUE(conf_enum_to_stored(info.enum_map, info.default_int, &stored));
            ASSERT_TRUE(conf_enum_from_stored(info.enum_map, stored, &back));
            EXPECT_EQ(back, info.default_int);
        }
    }
    EXPECT_EQ(maps, 41);  // rows naming a map
    // 214 keys less the 35 without a keyword leaves 179 different keywords.
    EXPECT_EQ(keywords.size(), 214u - 35u);  // 29 rows with flags 3, 6 with flag 4
}

// Every non-alias row of every map survives the trip to storage and back.
TEST(ConfKeys, MapsRoundTrip)
{
    const ConfEnumMap *all[] = {
        &address_family_map, &exit_dns_map, &proxy_method_map, &force_auto_map,
        &ssh_version_map, &parity_map, &flow_control_map, &supdup_charset_map,
        &function_keys_map, &shifted_arrows_map, &title_query_map, &cursor_type_map,
        &bell_style_map, &bell_indication_map, &resize_action_map, &font_quality_map,
        &log_type_map, &log_clash_map, &bold_style_map, &mouse_buttons_map,
        &line_drawing_map, &x11_auth_map, &bug_auto_map, &bug_onoff_map,
        &proxy_type_legacy_map,
    };
    for (const ConfEnumMap *map : all) {
        // Fresh for each map, since stored numbers need to be unique only within one map. Two rows
        // with the same stored number would make loading ambiguous.
        std::set<int> stored_seen;
        for (int i = 0; i < map->count; i++) {
            const ConfEnumRow &row = map->rows[i];
            EXPECT_TRUE(stored_seen.insert(row.stored).second);
            int stored = 0, setting = 0;
            ASSERT_TRUE(conf_enum_from_stored(map, row.stored, &setting));
            EXPECT_EQ(setting, row.setting);
            // An alias is skipped on the way back because its setting is saved in another form:
            // SshProt loads a stored 2 as 3, and 3 is saved as 3.
            if (!row.alias) {
                ASSERT_TRUE(conf_enum_to_stored(map, row.setting, &stored));
                EXPECT_EQ(stored, row.stored);
            }
        }
    }
}

TEST(ConfKeys, MapEdgeCases)
{
    // This map crosses over: setting 0 is stored as 2, and a stored 2 loads as 0. Mixing up the
    // two directions would therefore give a wrong but valid value.
    const ConfEnumMap *close = conf_key_info[CONF_CloseOnExit].enum_map;
    int v = 99;
    EXPECT_TRUE(conf_enum_to_stored(close, 0, &v));
    EXPECT_EQ(v, 2);
    EXPECT_TRUE(conf_enum_from_stored(close, 2, &v));
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(conf_enum_from_stored(close, 7, &v));  // the loader then takes the default
    EXPECT_EQ(conf_key_info[CONF_CloseOnExit].default_int, 2);

    // BoldAsColour has no row for setting 0, so there is nothing to save it as.
    EXPECT_FALSE(conf_enum_to_stored(conf_key_info[CONF_BoldAsColour].enum_map, 0, &v));

    const ConfEnumMap *ssh = conf_key_info[CONF_SshProt].enum_map;
    EXPECT_TRUE(conf_enum_from_stored(ssh, 2, &v));
    EXPECT_EQ(v, 3);
    // v is passed by value as the input and by address as the output, so one variable can serve as
    // both.
    EXPECT_TRUE(conf_enum_to_stored(ssh, v, &v));
    EXPECT_EQ(v, 3);
    EXPECT_TRUE(conf_enum_from_stored(ssh, 1, &v));
    EXPECT_EQ(v, 0);
    EXPECT_FALSE(conf_enum_to_stored(ssh, 1, &v));  // alias rows are read-only

    struct { int key, setting, stored; } rows[] = {
        {CONF_BugIgnore1, 2, 0}, {CONF_BugIgnore1, 1, 1}, {CONF_BugIgnore1, 0, 2},
        {CONF_BugDropStart, 1, 1}, {CONF_BugDropStart, 0, 2},
        {CONF_BoldAsColour, 1, 0}, {CONF_BoldAsColour, 3, 2},
        {CONF_ProxyDNS, 1, 0}, {CONF_LogFileClash, -1, -1},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.key);
        ASSERT_TRUE(conf_enum_to_stored(conf_key_info[r.key].enum_map, r.setting, &v));
        EXPECT_EQ(v, r.stored);
    }
    // BugDropStart has no stored 0, unlike BugIgnore1, where a stored 0 means setting 2.
    EXPECT_FALSE(conf_enum_from_stored(conf_key_info[CONF_BugDropStart].enum_map, 0, &v));
    EXPECT_TRUE(conf_enum_from_stored(&proxy_type_legacy_map, 1, &v));
    EXPECT_EQ(v, 3);
}

// Rows spot-checked by hand against the key list.
TEST(ConfKeys, SelectedRows)
{
    EXPECT_STREQ(conf_key_info[CONF_Answerback].default_str, "Vantu");
    // Key numbers are written as they are in the hand-over form, so a key inserted before this one
    // would change that form.
    EXPECT_EQ(CONF_Answerback, 148);
    EXPECT_EQ(conf_key_info[CONF_LogFileClash].default_int, -1);
    EXPECT_EQ(CONF_LogFileClash, 140);
    // The default ends in a backslash and the letter n, not in a newline character.
    EXPECT_STREQ(conf_key_info[CONF_ProxyTelnetCommand].default_str, "connect %host %port\\n");
    EXPECT_EQ(conf_key_info[CONF_ProxyPort].default_int, 80);
    EXPECT_STREQ(conf_key_info[CONF_TerminalSpeed].default_str, "38400,38400");
    EXPECT_EQ(conf_key_info[CONF_SSHManualHostKeys].default_str, nullptr);
    EXPECT_EQ(conf_key_info[CONF_SSHManualHostKeys].subkey_type, CONF_TYPE_STR);
    EXPECT_EQ(conf_key_info[CONF_Colour].subkey_type, CONF_TYPE_INT);
    EXPECT_EQ(conf_key_info[CONF_UserName].value_type, CONF_TYPE_STR_AMBI);
    EXPECT_EQ(conf_key_info[CONF_FallbackRemoteCommand].flags, CONF_NOT_STORED);
    // Custom loading alone does not take the keyword away, because the table still does the
    // saving.
    EXPECT_EQ(conf_key_info[CONF_BugHMAC2].flags, CONF_LOAD_CUSTOM);
    EXPECT_STREQ(conf_key_info[CONF_BugHMAC2].save_keyword, "BugHMAC2");
    EXPECT_EQ(conf_key_info[CONF_PrivateKey].save_keyword, nullptr);
    EXPECT_EQ(conf_key_info[CONF_unused_112].value_type, CONF_TYPE_BOOL);
    EXPECT_EQ(conf_key_info[CONF_unused_113].flags, 3);
    EXPECT_STREQ(conf_key_info[CONF_WindowClass].save_keyword, "WindowClass");
    EXPECT_EQ(CONF_WindowClass, CONF_N_KEYS - 1);
}

}  // namespace
