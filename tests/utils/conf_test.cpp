/*
 * Exercises the settings store through its public calls, together with the filename and font
 * values it holds. The tests set entries, read them back, walk the string subkeys, copy stores and
 * then change one side to see that the other stays as it was. Further tests cover the calls that
 * work out the destination and tidy the host name, the conversions between filename forms, and the
 * built-in defaults. The death tests at the end use a new, empty store for each case, because a
 * failed check ends the process that runs it.
 */
#include <gtest/gtest.h>

#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/utils/conf_fill.h"
#include "utils/conf.h"
#include "utils/memory.h"

namespace {



TEST(Conf, SetAndGetEachType)
{
    ConfPtr c(conf_new());
    conf_set_bool(c.get(), CONF_TCPNoDelay, true);
    conf_set_int(c.get(), CONF_PortNumber, 2200);
    conf_set_str(c.get(), CONF_HostName, "example");
    conf_set_int_int(c.get(), CONF_Colour, 7, 200);
    conf_set_str_str(c.get(), CONF_Environment, "TERM", "xterm");
    // The test keeps ownership and compares this object with the stored one further down.
    FilenamePtr fn(filename_from_str("key.ppk"));
    conf_set_filename(c.get(), CONF_PublicKeyFile, fn.get());
    FontSetting *font = font_new("Consolas", true, 12, 204);
    conf_set_font(c.get(), CONF_Font, font);
    // Released before the font is read back, so the reads below work only if the store took a
    // copy, including the name.
    font_free(font);

    EXPECT_TRUE(conf_get_bool(c.get(), CONF_TCPNoDelay));
    EXPECT_EQ(conf_get_int(c.get(), CONF_PortNumber), 2200);
    EXPECT_STREQ(conf_get_str(c.get(), CONF_HostName), "example");
    EXPECT_EQ(conf_get_int_int(c.get(), CONF_Colour, 7), 200);
    EXPECT_STREQ(conf_get_str_str(c.get(), CONF_Environment, "TERM"), "xterm");
    // The _opt form answers null for an absent subkey, where conf_get_str_str would stop the
    // program.
    EXPECT_EQ(conf_get_str_str_opt(c.get(), CONF_Environment, "LANG"), nullptr);
    EXPECT_TRUE(filename_equal(conf_get_filename(c.get(), CONF_PublicKeyFile), fn.get()));
    const FontSetting *got = conf_get_font(c.get(), CONF_Font);
    EXPECT_STREQ(got->name, "Consolas");
    EXPECT_TRUE(got->bold);
    EXPECT_EQ(got->height, 12);
    EXPECT_EQ(got->charset, 204);

    // Setting again replaces the entry.
    conf_set_int(c.get(), CONF_PortNumber, 22);
    conf_set_str_str(c.get(), CONF_Environment, "TERM", "vt100");
    EXPECT_EQ(conf_get_int(c.get(), CONF_PortNumber), 22);
    EXPECT_STREQ(conf_get_str_str(c.get(), CONF_Environment, "TERM"), "vt100");
    conf_del_str_str(c.get(), CONF_Environment, "TERM");
    conf_del_str_str(c.get(), CONF_Environment, "TERM");  // absent: nothing happens
    EXPECT_EQ(conf_get_str_str_opt(c.get(), CONF_Environment, "TERM"), nullptr);
}

// A key of type STR cannot hold UTF-8, while a STR_AMBI key holds either kind of text together
// with a flag that says which. The test moves UserName from UTF-8 to plain and back, and the flag
// has to follow the latest set.
TEST(Conf, StrAmbiAndTrySetUtf8)
{
    ConfPtr c(conf_new());
    conf_set_str(c.get(), CONF_HostName, "host");
    // Refused with false and the old value kept. conf_set_utf8 on the same key would stop the
    // program instead.
    EXPECT_FALSE(conf_try_set_utf8(c.get(), CONF_HostName, "h\xc3\xa9"));
    EXPECT_STREQ(conf_get_str(c.get(), CONF_HostName), "host");
    // Starts as the opposite of the expected answer, so the check fails if the call does not write
    // the flag.
    bool utf8 = true;
    EXPECT_STREQ(conf_get_str_ambi(c.get(), CONF_HostName, &utf8), "host");
    EXPECT_FALSE(utf8);

    EXPECT_TRUE(conf_try_set_utf8(c.get(), CONF_UserName, "j\xc3\xb6rg"));
    EXPECT_STREQ(conf_get_str_ambi(c.get(), CONF_UserName, &utf8), "j\xc3\xb6rg");
    EXPECT_TRUE(utf8);
    conf_set_str(c.get(), CONF_UserName, "plain");
    EXPECT_STREQ(conf_get_str_ambi(c.get(), CONF_UserName, &utf8), "plain");
    EXPECT_FALSE(utf8);
    conf_set_utf8(c.get(), CONF_UserName, "u");
    // The flag pointer may be null when the caller does not need to know.
    EXPECT_STREQ(conf_get_str_ambi(c.get(), CONF_UserName, nullptr), "u");
}

TEST(Conf, StringSubkeysInByteOrder)
{
    ConfPtr c(conf_new());
    // Inserted out of order; 0xC3 sorts after every ASCII byte.
    for (const char *s : {"R2000", "\xc3\xa9", "L1000", "D1080", "4L80"})
        conf_set_str_str(c.get(), CONF_PortForwardings, s, s);
    conf_set_str_str(c.get(), CONF_PortForwardingComments, "A", "x");  // another key after it
    conf_set_str_str(c.get(), CONF_Environment, "Z", "x");             // and one before it
    // By first byte: 4 is 0x34, D 0x44, L 0x4C, R 0x52, then 0xC3. A comparison of signed chars
    // would see 0xC3 as negative and put it first.
    std::vector<std::string> want = {"4L80", "D1080", "L1000", "R2000", "\xc3\xa9"};

    for (size_t i = 0; i < want.size(); i++)
        EXPECT_STREQ(conf_get_str_nth_subkey(c.get(), CONF_PortForwardings, static_cast<int>(i)),
                     want[i].c_str());
    // Indexes run from 0 to 4 here. Index 5 must give null and not the first entry of the key that
    // follows in the store.
    EXPECT_EQ(conf_get_str_nth_subkey(c.get(), CONF_PortForwardings, 5), nullptr);
    EXPECT_EQ(conf_get_str_nth_subkey(c.get(), CONF_TerminalModes, 0), nullptr);

    std::vector<std::string> seen;
    const char *sub = nullptr;
    // A null previous subkey starts the walk. After that, sub is passed in as the previous subkey
    // and receives the next one, until a null value ends the loop.
    for (const char *v = conf_get_str_next_subkey(c.get(), CONF_PortForwardings, nullptr, &sub); v;
         v = conf_get_str_next_subkey(c.get(), CONF_PortForwardings, sub, &sub)) {
        // Each subkey was stored with itself as its value, so a value paired with the wrong subkey
        // shows up here.
        EXPECT_STREQ(v, sub);
        seen.push_back(sub);
    }
    EXPECT_EQ(seen, want);

    // A previous subkey that is not present gives the first entry after it.
    const char *v = conf_get_str_next_subkey(c.get(), CONF_PortForwardings, "E", &sub);
    EXPECT_STREQ(v, "L1000");
    EXPECT_STREQ(sub, "L1000");
    // Nothing follows the last subkey, even though the next key in the store has an entry.
    EXPECT_EQ(conf_get_str_next_subkey(c.get(), CONF_PortForwardings, "\xc3\xa9", &sub), nullptr);
    EXPECT_EQ(conf_get_str_next_subkey(c.get(), CONF_TerminalModes, nullptr, &sub), nullptr);
}

// Changes the source after copying and expects the copy to keep the old values, for plain entries
// and for list entries alike.
TEST(Conf, CopiesAreDeep)
{
    ConfPtr a(conf_new_filled());
    conf_set_utf8(a.get(), CONF_UserName, "\xc3\xa9");
    ConfPtr b(conf_copy(a.get()));
    conf_set_str(a.get(), CONF_HostName, "changed");
    conf_set_str_str(a.get(), CONF_Environment, "NEW", "1");
    // The copy still has the table default for HostName, which is empty.
    EXPECT_STREQ(conf_get_str(b.get(), CONF_HostName), "");
    EXPECT_EQ(conf_get_str_str_opt(b.get(), CONF_Environment, "NEW"), nullptr);
    bool utf8 = false;
    EXPECT_STREQ(conf_get_str_ambi(b.get(), CONF_UserName, &utf8), "\xc3\xa9");
    EXPECT_TRUE(utf8);
    // Different addresses show that the two stores do not share one font object, which both would
    // otherwise free.
    EXPECT_NE(conf_get_font(a.get(), CONF_Font), conf_get_font(b.get(), CONF_Font));
    EXPECT_STREQ(conf_get_font(b.get(), CONF_Font)->name, "Courier New");

    // copy_into drops what the destination held before.
    ConfPtr d(conf_new());
    conf_set_str_str(d.get(), CONF_TerminalModes, "ONLYHERE", "A");
    conf_copy_into(d.get(), b.get());
    EXPECT_EQ(conf_get_str_str_opt(d.get(), CONF_TerminalModes, "ONLYHERE"), nullptr);
    EXPECT_STREQ(conf_get_str_str(d.get(), CONF_PortForwardings, "L2222"), "h:22");
    // Component 65 is the last one the fill sets, with 65 * 37 % 256 - 1 = 100, so a copy that
    // stopped early would be noticed.
    EXPECT_EQ(conf_get_int_int(d.get(), CONF_Colour, 65), conf_get_int_int(b.get(), CONF_Colour, 65));
}

// A copy's own settings can be replaced and removed, and it can be copied on, like any other.
TEST(Conf, ChangingACopy)
{
    ConfPtr a(conf_new_filled());
    // An entry outside the filled defaults, which the copy inherits and then overwrites.
    conf_set_str_str(a.get(), CONF_Environment, "OLD", "x");
    ConfPtr b(conf_copy(a.get()));
    conf_set_str(b.get(), CONF_HostName, "replaced");
    conf_set_int_int(b.get(), CONF_Colour, 3, 77);
    conf_set_str_str(b.get(), CONF_Environment, "OLD", "y");
    conf_del_str_str(b.get(), CONF_PortForwardings, "L2222");
    // The second set replaces a value the copy made itself, whereas the first replaced one that
    // came from the source.
    conf_set_str(b.get(), CONF_HostName, "again");
    EXPECT_STREQ(conf_get_str(b.get(), CONF_HostName), "again");
    EXPECT_EQ(conf_get_int_int(b.get(), CONF_Colour, 3), 77);
    EXPECT_STREQ(conf_get_str_str(b.get(), CONF_Environment, "OLD"), "y");
    EXPECT_EQ(conf_get_str_str_opt(b.get(), CONF_PortForwardings, "L2222"), nullptr);
    // None of the changes to b, including the deletion, may reach a.
    EXPECT_STREQ(conf_get_str(a.get(), CONF_HostName), "");
    EXPECT_STREQ(conf_get_str_str(a.get(), CONF_Environment, "OLD"), "x");
    EXPECT_STREQ(conf_get_str_str(a.get(), CONF_PortForwardings, "L2222"), "h:22");

    // Copying a changed copy has to carry over its present state, so the deleted forwarding must
    // not come back from a.
    ConfPtr c(conf_copy(b.get()));
    EXPECT_STREQ(conf_get_str(c.get(), CONF_HostName), "again");
    EXPECT_EQ(conf_get_str_str_opt(c.get(), CONF_PortForwardings, "L2222"), nullptr);
    // Overwrites all of b's own changes: HostName is empty again and the deleted L2222 entry is
    // back.
    conf_copy_into(b.get(), a.get());
    EXPECT_STREQ(conf_get_str(b.get(), CONF_HostName), "");
    EXPECT_STREQ(conf_get_str_str(b.get(), CONF_PortForwardings, "L2222"), "h:22");
    // The store must accept changes after being a destination too, and c, copied from it earlier,
    // keeps its own value.
    conf_set_str(b.get(), CONF_HostName, "third");
    EXPECT_STREQ(conf_get_str(b.get(), CONF_HostName), "third");
    EXPECT_STREQ(conf_get_str(c.get(), CONF_HostName), "again");
}

// The protocol decides which setting is the destination: SerialLine for 5, HostName for 3. The
// other one is ignored even when it is filled in.
TEST(Conf, Destination)
{
    ConfPtr c(conf_new_filled());
    EXPECT_FALSE(conf_has_destination(c.get()));
    conf_set_str(c.get(), CONF_SerialLine, "COM3");
    // A serial line alone does not count while the protocol still points at the empty HostName.
    EXPECT_FALSE(conf_has_destination(c.get()));
    conf_set_int(c.get(), CONF_Protocol, 5);
    EXPECT_STREQ(conf_destination(c.get()), "COM3");
    EXPECT_TRUE(conf_has_destination(c.get()));
    conf_set_int(c.get(), CONF_Protocol, 3);
    // COM3 is still set at this point, so getting h shows that the choice follows the protocol and
    // not whichever field has text.
    conf_set_str(c.get(), CONF_HostName, "h");
    EXPECT_STREQ(conf_destination(c.get()), "h");
}

// Whitespace is dropped even inside the name, the last @ splits off a user, and a port is cut only
// after a single colon outside brackets. So u@v@h:22 gives user u@v and host h, while fe80::1 has
// several colons and stays whole. A leading @ gives an empty user, but no @ at all leaves the user
// as it was.
TEST(Conf, CanonicaliseHost)
{
    struct {
        const char *in, *host, *user;
    } cases[] = {
        {"  u@v@h:22  ", "h", "u@v"},
        {"[fe80::1]:22", "[fe80::1]", "orig"},
        {"fe80::1", "fe80::1", "orig"},
        {"my host", "myhost", "orig"},
        {" \t", "", "orig"},
        {"@h", "h", ""},
        {"u@[::1]:2222", "[::1]", "u"},
        {"h:", "h", "orig"},
        {"\th o:st:1", "ho:st:1", "orig"},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.in);
        ConfPtr c(conf_new());
        conf_set_str(c.get(), CONF_HostName, tc.in);
        // Set as UTF-8 on purpose: the flag later tells an untouched name from one that was split
        // off the host and stored as plain text.
        conf_set_utf8(c.get(), CONF_UserName, "orig");
        conf_canonicalise_host(c.get());
        EXPECT_STREQ(conf_get_str(c.get(), CONF_HostName), tc.host);
        bool utf8 = false;
        EXPECT_STREQ(conf_get_str_ambi(c.get(), CONF_UserName, &utf8), tc.user);
        EXPECT_EQ(utf8, std::string(tc.user) == "orig");  // a split-off name is not UTF-8
    }
}

TEST(Conf, FilenameForms)
{
    FilenamePtr a(filename_from_str("C:\\Keys\\id.ppk"));
    FilenamePtr b(filename_from_str("C:\\keys\\id.ppk"));
    EXPECT_FALSE(filename_equal(a.get(), b.get()));  // case matters
    FilenamePtr a2(filename_copy(a.get()));
    EXPECT_TRUE(filename_equal(a.get(), a2.get()));
    EXPECT_STREQ(a2->cpath, "C:\\Keys\\id.ppk");
    EXPECT_STREQ(a2->utf8path, "C:\\Keys\\id.ppk");
    // The wide form is compared with wcscmp because EXPECT_STREQ on the narrow paths says nothing
    // about it.
    EXPECT_EQ(std::wcscmp(filename_to_wstr(a.get()), L"C:\\Keys\\id.ppk"), 0);
    EXPECT_FALSE(filename_is_null(a.get()));
    FilenamePtr empty(filename_from_str(""));
    EXPECT_TRUE(filename_is_null(empty.get()));

    // A character the ANSI code page (1252 here) cannot hold becomes "?" there only.
    FilenamePtr w(filename_from_wstr(L"d\u00e9j\u00e0\u20ac\u4e2d.log"));
    // The euro sign does exist in code page 1252, as 0x80, so only the last character before .log
    // turns into a question mark.
    EXPECT_STREQ(w->cpath, "d\xe9j\xe0\x80?.log");
    EXPECT_STREQ(w->utf8path, "d\xc3\xa9j\xc3\xa0\xe2\x82\xac\xe4\xb8\xad.log");
    // Outside the 16-bit range: a surrogate pair on Windows, one character elsewhere.
    FilenamePtr e(filename_from_wstr(L"\U0001F600"));
    EXPECT_STREQ(e->utf8path, "\xf0\x9f\x98\x80");
    FilenamePtr e2(filename_from_utf8(e->utf8path));
    EXPECT_TRUE(filename_equal(e.get(), e2.get()));
    // Rebuilding from the UTF-8 path gives back all forms. Starting from the ANSI path could not,
    // as the question mark has lost the character.
    FilenamePtr u(filename_from_utf8(w->utf8path));
    EXPECT_TRUE(filename_equal(u.get(), w.get()));
    EXPECT_STREQ(u->cpath, w->cpath);

    // Malformed UTF-8 becomes U+FFFD: one for each bad byte, one for a truncated sequence.
    FilenamePtr bad(filename_from_utf8("a\xc3(\xff\xe2\x82"));
    // 0xC3 is followed by a parenthesis and not a continuation byte, so it is replaced and the
    // parenthesis kept. 0xFF is replaced, and the cut-off pair E2 82 gives one more, making three
    // in all.
    EXPECT_EQ(std::wcscmp(bad->wpath, L"a\ufffd(\ufffd\ufffd"), 0);
    // U+FFFD has no place in the ANSI code page either, so each one becomes a question mark.
    EXPECT_STREQ(bad->cpath, "a?(??");
}

TEST(Conf, FontsAndStorageDefaults)
{
    FontSetting *e = font_new_empty();
    EXPECT_STREQ(e->name, "");
    EXPECT_FALSE(e->bold);
    EXPECT_EQ(e->height, 0);
    EXPECT_EQ(e->charset, 0);
    font_free(e);

    FontSetting *f = settings_default_font("Font");
    EXPECT_STREQ(f->name, "Courier New");
    EXPECT_FALSE(f->bold);
    EXPECT_EQ(f->height, 10);
    EXPECT_EQ(f->charset, 0);
    FontSetting *g = font_copy(f);
    // Separate name buffers are needed because both fonts are freed below.
    EXPECT_NE(g->name, f->name);
    EXPECT_STREQ(g->name, "Courier New");
    font_free(f);
    font_free(g);
    // The default depends on the keyword: Font has a face name, while BoldFont starts with an
    // empty one.
    FontSetting *bold = settings_default_font("BoldFont");
    EXPECT_STREQ(bold->name, "");
    font_free(bold);

    FilenamePtr log(settings_default_filename("LogFileName"));
    EXPECT_STREQ(log->cpath, "vantu.log");
    FilenamePtr other(settings_default_filename("BellWaveFile"));
    EXPECT_TRUE(filename_is_null(other.get()));

    // The caller owns the returned string and releases it with mem_free.
    char *line = settings_default_str("SerialLine");
    EXPECT_STREQ(line, "COM1");
    mem_free(line);
    // Null means that storage has no default of its own for this keyword, which is different from
    // an empty string.
    EXPECT_EQ(settings_default_str("HostName"), nullptr);
    // For these two the fallback passed by the caller comes back unchanged.
    EXPECT_TRUE(settings_default_bool("TCPNoDelay", true));
    EXPECT_EQ(settings_default_int("PortNumber", 22), 22);
}

#ifndef _WIN32
// Each operation checks the key's row and stops the program, naming the failed check.
TEST(ConfDeathTest, TypeChecks)
{
    // message is a regular expression searched for in the error output, so the brackets and dots
    // of the checked expression are escaped. The short ones, entry and ret, match checks that fail
    // because a lookup found nothing.
    struct {
        const char *what;
        std::function<void(Conf *)> op;
        const char *message;
    } cases[] = {
        {"int of a string key", [](Conf *c) { conf_get_int(c, CONF_HostName); },
         "conf_key_info\\[primary\\]\\.value_type == CONF_TYPE_INT"},
        {"flag of a list key", [](Conf *c) { conf_get_bool(c, CONF_KEX); },
         "conf_key_info\\[primary\\]\\.subkey_type == CONF_TYPE_NONE"},
        {"str of a STR_AMBI key", [](Conf *c) { conf_get_str(c, CONF_UserName); },
         "conf_key_info\\[primary\\]\\.value_type == CONF_TYPE_STR"},
        {"int subkey on a plain key", [](Conf *c) { conf_set_int_int(c, CONF_PortNumber, 1, 1); },
         "conf_key_info\\[primary\\]\\.subkey_type == CONF_TYPE_INT"},
        {"string subkey on an int list", [](Conf *c) { conf_set_str_str(c, CONF_Colour, "a", "b"); },
         "conf_key_info\\[primary\\]\\.subkey_type == CONF_TYPE_STR"},
        {"string of a flag key", [](Conf *c) { conf_set_str(c, CONF_TCPNoDelay, "x"); },
         "conf_key_info\\[primary\\]\\.value_type == CONF_TYPE_STR"},
        {"filename of a font key", [](Conf *c) { conf_get_filename(c, CONF_Font); },
         "conf_key_info\\[primary\\]\\.value_type == CONF_TYPE_FILENAME"},
        {"font of a filename key", [](Conf *c) { conf_get_font(c, CONF_LogFileName); },
         "conf_key_info\\[primary\\]\\.value_type == CONF_TYPE_FONT"},
        {"utf8 on a STR key", [](Conf *c) { conf_set_utf8(c, CONF_HostName, "x"); },
         "success && \"conf_set_utf8 on CONF_TYPE_STR\""},
        {"missing plain entry", [](Conf *c) { conf_get_int(c, CONF_PortNumber); }, "entry"},
        {"missing int subkey", [](Conf *c) { conf_get_int_int(c, CONF_Colour, 3); }, "entry"},
        {"missing string subkey", [](Conf *c) { conf_get_str_str(c, CONF_Environment, "X"); },
         "ret"},
        {"key out of range", [](Conf *c) { conf_set_bool(c, CONF_N_KEYS, true); },
         "primary < CONF_N_KEYS"},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        // The store is empty, so the type checks must run before the lookup. Otherwise reading
        // HostName as an int would fail on the missing entry and print a different message.
        ConfPtr c(conf_new());
        // The operation runs in a child process, so its death does not stop the remaining cases.
        EXPECT_DEATH(tc.op(c.get()), tc.message);
    }
}
#endif

}  // namespace
