#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/utils/conf_fill.h"
#include "utils/conf.h"
#include "utils/strbuf.h"

namespace {

using Bytes = std::string;

Bytes serialise(const Conf *c)
{
    StrbufPtr sb(strbuf_new());
    conf_serialise(sb.get(), c);
    return Bytes(sb->s, sb->len);
}

bool deserialise(Conf *c, const Bytes &b, size_t *left = nullptr)
{
    ByteSource src = byte_source_of(ptrlen_make(b.data(), b.size()));
    bool ok = conf_deserialise(c, &src);
    if (left)
        *left = get_avail(&src);
    return ok;
}

Bytes be32(uint32_t v)
{
    return Bytes{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                 static_cast<char>(v)};
}
Bytes cstr(const char *s)
{
    return Bytes(s) + Bytes(1, '\0');
}

const Bytes end_mark = be32(0xFFFFFFFF);

TEST(ConfHandover, EmptyStore)
{
    ConfPtr c(conf_new());
    EXPECT_EQ(serialise(c.get()), end_mark);

    // Reading the end mark alone into a full store succeeds and changes nothing.
    ConfPtr full(conf_new_filled());
    Bytes before = serialise(full.get());
    size_t left = 99;
    EXPECT_TRUE(deserialise(full.get(), end_mark + "trailing", &left));
    EXPECT_EQ(left, 8u);
    EXPECT_EQ(serialise(full.get()), before);
}

// One entry of each value and subkey type, in the exact bytes of the form.
TEST(ConfHandover, ExactBytes)
{
    ConfPtr c(conf_new());
    FontSetting *font = font_new("F", true, 10, 0);
    conf_set_font(c.get(), CONF_Font, font);
    font_free(font);
    conf_set_int(c.get(), CONF_LogFileClash, -1);
    conf_set_utf8(c.get(), CONF_UserName, "u");
    conf_set_str_str(c.get(), CONF_TerminalModes, "ERASE", "A");
    Filename *fn = filename_from_wstr(L"k\u00e9.ppk");
    conf_set_filename(c.get(), CONF_PublicKeyFile, fn);
    filename_free(fn);
    conf_set_int_int(c.get(), CONF_KEX, 2, 5);
    conf_set_bool(c.get(), CONF_TCPNoDelay, true);
    conf_set_bool(c.get(), CONF_WarnOnClose, false);
    conf_set_int(c.get(), CONF_PortNumber, 22);
    conf_set_str(c.get(), CONF_HostName, "h");

    Bytes want = be32(0) + cstr("h") +
                 be32(1) + be32(22) +
                 be32(5) + Bytes(1, '\0') +
                 be32(7) + Bytes(1, '\1') +
                 be32(25) + be32(2) + be32(5) +
                 be32(34) + cstr("k\xc3\xa9.ppk") +
                 be32(64) + cstr("ERASE") + cstr("A") +
                 be32(66) + cstr("u") + Bytes(1, '\1') +
                 be32(136) + cstr("F") + be32(1) + be32(10) + be32(0) +
                 be32(140) + be32(0xFFFFFFFF) +  // a value of -1 inside an entry
                 end_mark;
    Bytes got = serialise(c.get());
    EXPECT_EQ(got, want);

    ConfPtr d(conf_new());
    size_t left = 99;
    ASSERT_TRUE(deserialise(d.get(), got, &left));
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(conf_get_int(d.get(), CONF_LogFileClash), -1);
    EXPECT_STREQ(conf_get_filename(d.get(), CONF_PublicKeyFile)->cpath, "k\xe9.ppk");
    bool utf8 = false;
    EXPECT_STREQ(conf_get_str_ambi(d.get(), CONF_UserName, &utf8), "u");
    EXPECT_TRUE(utf8);
    EXPECT_TRUE(conf_get_font(d.get(), CONF_Font)->bold);
    EXPECT_EQ(serialise(d.get()), want);
}

TEST(ConfHandover, FlagsReadAsAnyNonZeroByte)
{
    Bytes stream = be32(7) + Bytes(1, '\x80') + be32(66) + cstr("x") + Bytes(1, '\x02') +
                   be32(136) + cstr("") + be32(0x100) + be32(0) + be32(0) + end_mark;
    ConfPtr c(conf_new());
    ASSERT_TRUE(deserialise(c.get(), stream));
    EXPECT_TRUE(conf_get_bool(c.get(), CONF_TCPNoDelay));
    bool utf8 = false;
    conf_get_str_ambi(c.get(), CONF_UserName, &utf8);
    EXPECT_TRUE(utf8);
    EXPECT_TRUE(conf_get_font(c.get(), CONF_Font)->bold);
    // Written back in the canonical form.
    EXPECT_EQ(serialise(c.get()), be32(7) + Bytes(1, '\1') + be32(66) + cstr("x") + Bytes(1, '\1') +
                                      be32(136) + cstr("") + be32(1) + be32(0) + be32(0) + end_mark);
}

TEST(ConfHandover, StringSubkeysInByteOrder)
{
    ConfPtr c(conf_new());
    conf_set_str_str(c.get(), CONF_PortForwardings, "R22", "b");
    conf_set_str_str(c.get(), CONF_PortForwardings, "L80", "a");
    EXPECT_EQ(serialise(c.get()), be32(186) + cstr("L80") + cstr("a") + be32(186) + cstr("R22") +
                                      cstr("b") + end_mark);
}

// Every default and a few entries of every list-valued key survive the trip byte for byte.
TEST(ConfHandover, DefaultsRoundTrip)
{
    ConfPtr a(conf_new_filled());
    Bytes first = serialise(a.get());
    ConfPtr b(conf_new());
    size_t left = 99;
    ASSERT_TRUE(deserialise(b.get(), first, &left));
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(serialise(b.get()), first);

    // Into a store that already holds every key: entries are replaced, not doubled.
    ASSERT_TRUE(deserialise(b.get(), first));
    EXPECT_EQ(serialise(b.get()), first);
    EXPECT_STREQ(conf_get_str(b.get(), CONF_ProxyTelnetCommand), "connect %host %port\\n");
    EXPECT_STREQ(conf_get_filename(b.get(), CONF_LogFileName)->cpath, "vantu.log");
    EXPECT_STREQ(conf_get_str_str(b.get(), CONF_Environment, "\xc3\xa9t\xc3\xa9"), "\xe2\x82\xac");
}

// A stream cut anywhere fails and keeps exactly the entries that were complete before the cut.
TEST(ConfHandover, TruncatedStreamKeepsWholeEntries)
{
    std::vector<size_t> ends;  // where each entry ends in the form
    size_t total = 0;
    for (auto &set : conf_default_setters()) {
        ConfPtr one(conf_new());
        set(one.get());
        total += serialise(one.get()).size() - end_mark.size();
        ends.push_back(total);
    }
    ConfPtr full(conf_new_filled());
    Bytes stream = serialise(full.get());
    ASSERT_EQ(stream.size(), total + end_mark.size());

    size_t whole = 0;  // bytes of the entries complete before the cut
    size_t next = 0;
    for (size_t cut = 0; cut < stream.size(); cut++) {
        while (next < ends.size() && ends[next] <= cut)
            whole = ends[next++];
        ConfPtr c(conf_new());
        ASSERT_FALSE(deserialise(c.get(), stream.substr(0, cut))) << cut;
        Bytes kept = serialise(c.get());
        ASSERT_EQ(kept, stream.substr(0, whole) + end_mark) << cut;
    }
}

TEST(ConfHandover, BadKeyFailsAndKeepsEarlierEntries)
{
    ConfPtr c(conf_new());
    conf_set_str(c.get(), CONF_HostName, "keep");
    Bytes before = serialise(c.get());
    EXPECT_FALSE(deserialise(c.get(), be32(214) + be32(0) + end_mark));
    EXPECT_EQ(serialise(c.get()), before);
    EXPECT_FALSE(deserialise(c.get(), be32(0xFFFFFFFE)));

    // The entries before the bad one are taken.
    EXPECT_FALSE(deserialise(c.get(), be32(1) + be32(23) + be32(0x80000000) + end_mark));
    EXPECT_EQ(conf_get_int(c.get(), CONF_PortNumber), 23);
    EXPECT_STREQ(conf_get_str(c.get(), CONF_HostName), "keep");
}

// Entries that no store holds make the stream corrupt: the unused keys, and integer subkeys
// outside their key's list (code indexes the lists by them). The read fails at the entry and
// keeps the entries before it.
TEST(ConfHandover, EntriesNoStoreHoldsAreRefused)
{
    auto int_int = [](int key, uint32_t subkey) { return be32(key) + be32(subkey) + be32(1); };
    struct Case {
        const char *what;
        Bytes entry;
        bool taken;
    } cases[] = {
        {"unused key 112", be32(112) + Bytes(1, '\1'), false},
        {"unused key 113", be32(113) + Bytes(1, '\0'), false},
        {"KEX position 0", int_int(CONF_KEX, 0), true},
        {"KEX position 12", int_int(CONF_KEX, 12), true},
        {"KEX position 13", int_int(CONF_KEX, 13), false},
        {"KEX position -1", int_int(CONF_KEX, 0xFFFFFFFF), false},
        {"HostKey position 5", int_int(CONF_HostKey, 5), true},
        {"HostKey position 6", int_int(CONF_HostKey, 6), false},
        {"Cipher position 7", int_int(CONF_Cipher, 7), true},
        {"Cipher position 8", int_int(CONF_Cipher, 8), false},
        {"GSSLibs position 2", int_int(CONF_GSSLibs, 2), true},
        {"GSSLibs position 3", int_int(CONF_GSSLibs, 3), false},
        {"Colour component 65", int_int(CONF_Colour, 65), true},
        {"Colour component 66", int_int(CONF_Colour, 66), false},
        {"Wordness character 255", int_int(CONF_Wordness, 255), true},
        {"Wordness character 256", int_int(CONF_Wordness, 256), false},
        {"Wordness character -2^31", int_int(CONF_Wordness, 0x80000000), false},
    };
    const Bytes before = be32(CONF_HostName) + cstr("keep") + be32(CONF_TCPNoDelay) + Bytes(1, '\0');
    const Bytes after = be32(CONF_PortNumber) + be32(22);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ConfPtr conf(conf_new());
        EXPECT_EQ(deserialise(conf.get(), before + c.entry + after + end_mark), c.taken);
        // The store orders by key: HostName, PortNumber, TCPNoDelay, then the case's key.
        Bytes want = c.taken ? be32(CONF_HostName) + cstr("keep") + after +
                                   be32(CONF_TCPNoDelay) + Bytes(1, '\0') + c.entry
                             : before;
        EXPECT_EQ(serialise(conf.get()), want + end_mark);
    }
}

// A mapped key accepts exactly the values its map can store, so that no handed-over value can
// later stop the program when the settings are saved.
TEST(ConfHandover, MappedValuesAreValidated)
{
    int checked = 0;
    for (int k = 0; k < CONF_N_KEYS; k++) {
        const ConfEnumMap *map = conf_key_info[k].enum_map;
        if (!map)
            continue;
        for (int v : {-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x7FFFFFFF}) {
            SCOPED_TRACE(testing::Message() << "key " << k << " value " << v);
            int stored;
            bool mappable = conf_enum_to_stored(map, v, &stored);
            ConfPtr c(conf_new());
            conf_set_bool(c.get(), CONF_TCPNoDelay, false);
            bool ok = deserialise(c.get(), be32(7) + Bytes(1, '\1') +
                                               be32(static_cast<uint32_t>(k)) +
                                               be32(static_cast<uint32_t>(v)) + end_mark);
            EXPECT_EQ(ok, mappable);
            EXPECT_TRUE(conf_get_bool(c.get(), CONF_TCPNoDelay));  // read before the bad entry
            if (mappable) {
                EXPECT_EQ(conf_get_int(c.get(), k), v);
            }
            checked++;
        }
    }
    EXPECT_EQ(checked, 41 * 13);

    // The value that would stop a save; and the alias values of SshProt, which are stored
    // forms, not settings.
    ConfPtr c(conf_new());
    EXPECT_FALSE(deserialise(c.get(), be32(CONF_BoldAsColour) + be32(0) + end_mark));
    EXPECT_FALSE(deserialise(c.get(), be32(CONF_SshProt) + be32(2) + end_mark));
    EXPECT_TRUE(deserialise(c.get(), be32(CONF_SshProt) + be32(3) + end_mark));
}

TEST(ConfHandover, FilenameRebuiltFromUtf8)
{
    ConfPtr c(conf_new());
    ASSERT_TRUE(deserialise(c.get(), be32(CONF_LogFileName) + cstr("\xe2\x82\xac\xc3\xbc\xff.log") +
                                         end_mark));
    const Filename *fn = conf_get_filename(c.get(), CONF_LogFileName);
    EXPECT_EQ(std::wstring(fn->wpath), L"\u20ac\u00fc\ufffd.log");
    EXPECT_STREQ(fn->cpath, "\x80\xfc?.log");  // 1252 has the euro sign
    EXPECT_STREQ(fn->utf8path, "\xe2\x82\xac\xc3\xbc\xef\xbf\xbd.log");
}

}  // namespace
