// Loading and saving a Conf: defaults, legacy keys, preference lists, maps, the embedded key,
// and a randomised save-then-load over every key.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "scratch.h"
#include "settings/settings.h"
#include "settings/settings_conf.h"
#include "settings/storage.h"
#include "utils/backend_info.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "utils/strbuf.h"

namespace {

using scratch::read_file;
using scratch::write_file;

// Moves settings between profile files and a Conf, checking the loaded values and the saved text.
// A test starts from the defaults, through a null reader, or from load_lines, which writes a small
// profile and loads it; save_text and save_settings go the other way. Loading falls back on a
// process-wide default protocol and port, which the fixture sets before each of its tests and
// clears afterwards. ConfPtr owns one Conf and destroys it at the end of its scope, even when a
// failed ASSERT leaves the test early, so it must not be copied.
struct ConfPtr {
    Conf *c = conf_new();
    ~ConfPtr() { conf_destroy(c); }
};

class SettingsConf : public scratch::ScratchTest {
protected:
    void SetUp() override
    {
        ScratchTest::SetUp();
        // The defaults and fallbacks expected below, PROT_SSH and port 22, come from these two
        // calls.
        settings_set_default_protocol(PROT_SSH);
        settings_set_default_port(22);
    }
    void TearDown() override
    {
        // These values outlive the fixture object, so they are put back to 0 for whatever test
        // runs next in the process.
        settings_set_default_protocol(0);
        settings_set_default_port(0);
        ScratchTest::TearDown();
    }

    // Loads a profile made of the given lines.
    void load_lines(Conf *conf, const std::string &lines)
    {
        std::string p = path("t.vantu");
        write_file(p, std::string(profile_file_header) + lines);
        SettingsReader *r = open_settings_r(p.c_str());
        // A failing ASSERT returns from this helper alone and the calling test goes on. It also
        // requires the helper to return void.
        ASSERT_NE(r, nullptr);
        load_open_settings(r, conf);
        close_settings_r(r);
    }

    // Returns the saved file's exact text, so tests can look for whole lines including their CRLF
    // ends.
    std::string save_text(Conf *conf)
    {
        std::string p = path("s.vantu");
        char *err = save_settings(p.c_str(), conf);
        EXPECT_EQ(err, nullptr) << err;
        mem_free(err);
        return read_file(p);
    }

    static std::vector<int> prefs(Conf *conf, int key, int n)
    {
        std::vector<int> out;
        for (int i = 0; i < n; i++)
            out.push_back(conf_get_int_int(conf, key, i));
        return out;
    }

    // Turns a stored order into names. Each position holds an id, not a row index, so the row has
    // to be searched for. An id without a row adds nothing, which makes the list too short and the
    // comparison fail.
    static std::vector<std::string> pref_names(Conf *conf, const PrefMap *map, int key)
    {
        std::vector<std::string> out;
        for (int i = 0; i < map->count; i++) {
            int id = conf_get_int_int(conf, key, i);
            for (int r = 0; r < map->count; r++) {
                if (map->rows[r].id == id) {
                    out.push_back(map->rows[r].name);
                    break;
                }
            }
        }
        return out;
    }
};

using Names = std::vector<std::string>;

TEST_F(SettingsConf, NullReaderGivesTheDefaults)
{
    ConfPtr c;
    load_open_settings(nullptr, c.c);
    EXPECT_EQ(conf_get_int(c.c, CONF_Protocol), PROT_SSH);
    EXPECT_EQ(conf_get_int(c.c, CONF_PortNumber), 22);
    EXPECT_TRUE(conf_get_bool(c.c, CONF_AuthGSSAPI));
    EXPECT_TRUE(conf_get_bool(c.c, CONF_AuthGSSAPIKEX));
    EXPECT_EQ(conf_get_int(c.c, CONF_BellOverloadT), 2000);
    EXPECT_EQ(conf_get_int(c.c, CONF_BellOverloadS), 5000);
    EXPECT_EQ(conf_get_int(c.c, CONF_RemoteQTitleAction), 1);
    EXPECT_EQ(conf_get_int(c.c, CONF_MousePaste), 2);
    EXPECT_EQ(conf_get_int(c.c, CONF_CtrlShiftIns), 2);
    EXPECT_EQ(conf_get_int(c.c, CONF_CtrlShiftCV), 0);
    EXPECT_STREQ(conf_get_str(c.c, CONF_SerialLine), "COM1");
    const FontSetting *f = conf_get_font(c.c, CONF_Font);
    EXPECT_STREQ(f->name, "Courier New");
    EXPECT_EQ(f->height, 10);
    EXPECT_STREQ(conf_get_filename(c.c, CONF_LogFileName)->cpath, "vantu.log");
    // Without a profile each mode is "A". A profile that stores some modes gives most missing ones
    // "N" instead, as TerminalModesAndForwardings shows.
    for (const char *mode : terminal_mode_names)
        EXPECT_STREQ(conf_get_str_str(c.c, CONF_TerminalModes, mode), "A") << mode;
    EXPECT_EQ(conf_get_int(c.c, CONF_GssapiRekey), 2);
    EXPECT_EQ(conf_get_int(c.c, CONF_BugHMAC2), 2);
    EXPECT_EQ(conf_get_int(c.c, CONF_ProxyMethod), 0);
    EXPECT_STREQ(conf_get_str(c.c, CONF_PrivateKey), "");
    // The palette is one flat list of 66 components, three to a colour: 0 is the first component
    // of colour 0 and 65 the last of colour 21.
    EXPECT_EQ(conf_get_int_int(c.c, CONF_Colour, 0), 187);
    EXPECT_EQ(conf_get_int_int(c.c, CONF_Colour, 65), 255);
    // Wordness is indexed by character code, here 97 for 'a', 32 for the space and 247.
    EXPECT_EQ(conf_get_int_int(c.c, CONF_Wordness, 'a'), 2);
    EXPECT_EQ(conf_get_int_int(c.c, CONF_Wordness, ' '), 0);
    EXPECT_EQ(conf_get_int_int(c.c, CONF_Wordness, 0xF7), 1);
    // Every table-driven key got its table default.
    for (int k = 0; k < CONF_N_KEYS; k++) {
        const ConfKeyInfo &info = conf_key_info[k];
        // Keys with their own loading code or with subkeys have no single table default to compare
        // with.
        if (info.flags & (CONF_LOAD_CUSTOM) || info.subkey_type != CONF_TYPE_NONE)
            continue;
        bool is_str = info.value_type == CONF_TYPE_STR || info.value_type == CONF_TYPE_STR_AMBI;
        if (info.value_type == CONF_TYPE_BOOL) {
            EXPECT_EQ(conf_get_bool(c.c, k), info.default_int != 0) << k;
        } else if (info.value_type == CONF_TYPE_INT) {
            // SerialLine is left out of the string branch below because its default is checked by
            // hand above. A null default string in the table has to load as "".
            EXPECT_EQ(conf_get_int(c.c, k), info.default_int) << k;
        } else if (is_str && k != CONF_SerialLine) {
            EXPECT_STREQ(conf_get_str_ambi(c.c, k, nullptr), info.default_str ? info.default_str : "")
                << k;
        }
    }
}

TEST_F(SettingsConf, DefaultPreferenceOrders)
{
    ConfPtr c;
    load_open_settings(nullptr, c.c);
    // WARN is a row of the map like the algorithms, so its place in the order is stored and
    // checked too.
    EXPECT_EQ(pref_names(c.c, &cipher_pref_map, CONF_Cipher),
              (Names{"aes", "chacha20", "aesgcm", "3des", "WARN", "des", "blowfish", "arcfour"}));
    EXPECT_EQ(pref_names(c.c, &kex_pref_map, CONF_KEX),
              (Names{"ntru-curve25519", "mlkem-curve25519", "mlkem-nist", "ecdh", "dh-gex-sha1",
                     "dh-group18-sha512", "dh-group17-sha512", "dh-group16-sha512",
                     "dh-group15-sha512", "dh-group14-sha1", "rsa", "WARN", "dh-group1-sha1"}));
    EXPECT_EQ(pref_names(c.c, &hostkey_pref_map, CONF_HostKey),
              (Names{"ed448", "ed25519", "ecdsa", "rsa", "dsa", "WARN"}));
    EXPECT_EQ(pref_names(c.c, &gsslib_pref_map, CONF_GSSLibs), (Names{"gssapi32", "sspi", "custom"}));

    ConfPtr g;
    // With no KEX line stored, this old key moves dh-gex-sha1 from position 4 to the end. The
    // entries after it shift up by one, so dh-group1-sha1 goes from 12 to 11.
    load_lines(g.c, "BugDHGEx2=2\r\n");
    Names kex = pref_names(g.c, &kex_pref_map, CONF_KEX);
    EXPECT_EQ(kex.back(), "dh-gex-sha1");
    EXPECT_EQ(kex[11], "dh-group1-sha1");
}

// The hand-over form takes for each integer-subkey key the subkeys of the list the loader fills
// and the code indexes: the preference orders' positions, the palette's 66 components and the
// classes of the 256 characters.
TEST_F(SettingsConf, IntegerSubkeyRangesAreTheLists)
{
    EXPECT_EQ(conf_key_info[CONF_Cipher].subkey_count, cipher_pref_map.count);
    EXPECT_EQ(conf_key_info[CONF_KEX].subkey_count, kex_pref_map.count);
    EXPECT_EQ(conf_key_info[CONF_HostKey].subkey_count, hostkey_pref_map.count);
    EXPECT_EQ(conf_key_info[CONF_GSSLibs].subkey_count, gsslib_pref_map.count);
    EXPECT_EQ(conf_key_info[CONF_Colour].subkey_count, 66);
    EXPECT_EQ(conf_key_info[CONF_Wordness].subkey_count, 256);

    // Every entry of the loaded defaults passes the hand-over form.
    ConfPtr c;
    load_open_settings(nullptr, c.c);
    strbuf *sb = strbuf_new();
    conf_serialise(sb, c.c);
    ConfPtr d;
    ByteSource src = byte_source_of(ptrlen_of(sb));
    // Success means that no key or subkey of the defaults was refused, and the zero remainder
    // below that the reader used up the whole text.
    EXPECT_TRUE(conf_deserialise(d.c, &src));
    EXPECT_EQ(get_avail(&src), 0u);
    strbuf_free(sb);
}

TEST_F(SettingsConf, KexListsAndLegacyForms)
{
    // The first case stores two names and expects the missing ones to be filled in: the newer
    // curve and mlkem methods ahead of ecdh, the rest after rsa. The second adds an unknown name,
    // an empty item and repeats, and expects the same list, so these are skipped and the first
    // occurrence counts.
    struct Case {
        const char *stored;
        Names expect;
    } cases[] = {
        {"ecdh,rsa",
         {"ntru-curve25519", "mlkem-curve25519", "mlkem-nist", "ecdh", "rsa", "dh-gex-sha1",
          "dh-group16-sha512", "dh-group17-sha512", "dh-group18-sha512", "dh-group15-sha512",
          "dh-group14-sha1", "WARN", "dh-group1-sha1"}},
        {"ecdh,bogus,rsa,ecdh,,rsa",
         {"ntru-curve25519", "mlkem-curve25519", "mlkem-nist", "ecdh", "rsa", "dh-gex-sha1",
          "dh-group16-sha512", "dh-group17-sha512", "dh-group18-sha512", "dh-group15-sha512",
          "dh-group14-sha1", "WARN", "dh-group1-sha1"}},
        {"dh-group14-sha1,dh-group1-sha1,rsa,WARN,dh-gex-sha1",
         {"ntru-curve25519", "mlkem-curve25519", "mlkem-nist", "ecdh", "dh-group18-sha512",
          "dh-group17-sha512", "dh-group16-sha512", "dh-group15-sha512", "dh-group14-sha1", "rsa",
          "WARN", "dh-group1-sha1", "dh-gex-sha1"}},
        {"dh-gex-sha1,dh-group14-sha1,dh-group1-sha1,rsa,WARN",
         {"ntru-curve25519", "mlkem-curve25519", "mlkem-nist", "ecdh", "dh-gex-sha1",
          "dh-group18-sha512", "dh-group17-sha512", "dh-group16-sha512", "dh-group15-sha512",
          "dh-group14-sha1", "rsa", "WARN", "dh-group1-sha1"}},
    };
    // The last two stored lists are recognised as a whole and not merged name by name: both put
    // dh-group1-sha1 before rsa and WARN, yet it must load after them. With dh-gex-sha1 first the
    // result is the current default order; with it last, the same order with dh-gex-sha1 moved to
    // the end.
    for (const Case &cs : cases) {
        ConfPtr c;
        load_lines(c.c, std::string("KEX=") + cs.stored + "\r\n");
        EXPECT_EQ(pref_names(c.c, &kex_pref_map, CONF_KEX), cs.expect) << cs.stored;
    }
    ConfPtr h;
    // Missing names do not all go to the same place. ed448 and ed25519 are put ahead of the stored
    // rsa, while ecdsa and dsa follow WARN. The ciphers missing here all follow WARN, in their
    // default order.
    load_lines(h.c, "HostKey=rsa,WARN\r\nCipher=des,WARN\r\n");
    EXPECT_EQ(pref_names(h.c, &hostkey_pref_map, CONF_HostKey),
              (Names{"ed448", "ed25519", "rsa", "WARN", "ecdsa", "dsa"}));
    EXPECT_EQ(pref_names(h.c, &cipher_pref_map, CONF_Cipher),
              (Names{"des", "WARN", "aes", "chacha20", "aesgcm", "3des", "blowfish", "arcfour"}));
}

TEST_F(SettingsConf, ProtocolPortAndPing)
{
    ConfPtr t;
    load_lines(t.c, "Protocol=telnet\r\n");
    EXPECT_EQ(conf_get_int(t.c, CONF_Protocol), PROT_TELNET);
    EXPECT_EQ(conf_get_int(t.c, CONF_PortNumber), 22);  // the default port, not 23
    ConfPtr u;
    // An unknown protocol name falls back to the default protocol, and the port stored beside it
    // is dropped too: 22 is expected, not 70.
    load_lines(u.c, "Protocol=gopher\r\nPortNumber=70\r\n");
    EXPECT_EQ(conf_get_int(u.c, CONF_Protocol), PROT_SSH);
    EXPECT_EQ(conf_get_int(u.c, CONF_PortNumber), 22);
    ConfPtr p;
    // The interval is stored as minutes and seconds but held in seconds: 2 * 60 + 5 = 125. Saving
    // splits it again into 2 and 5.
    load_lines(p.c, "Protocol=supdup\r\nPortNumber=95\r\nPingInterval=2\r\nPingIntervalSecs=5\r\n");
    EXPECT_EQ(conf_get_int(p.c, CONF_Protocol), PROT_SUPDUP);
    EXPECT_EQ(conf_get_int(p.c, CONF_PortNumber), 95);
    EXPECT_EQ(conf_get_int(p.c, CONF_PingInterval), 125);
    std::string text = save_text(p.c);
    EXPECT_NE(text.find("\r\nPingInterval=2\r\nPingIntervalSecs=5\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nProtocol=supdup\r\n"), std::string::npos);
    // -1 matches no row of the backend table, and such a protocol is saved as raw.
    conf_set_int(p.c, CONF_Protocol, -1);
    EXPECT_NE(save_text(p.c).find("\r\nProtocol=raw\r\n"), std::string::npos);
}

TEST_F(SettingsConf, LegacyProxyTitleAndMacKeys)
{
    // A valid ProxyMethod wins over the older ProxyType. With 42, which is out of range, or no
    // ProxyMethod at all, ProxyType is translated: 1 gives 3, 3 gives 4, 4 gives 5, and 2 gives 2,
    // or 1 when the SOCKS version is 4. An unknown type such as 9 gives 0.
    struct Case {
        const char *lines;
        int method;
    } proxies[] = {
        {"ProxyType=1\r\n", 3},
        {"ProxyType=2\r\nProxySOCKSVersion=4\r\n", 1},
        {"ProxyType=2\r\n", 2},
        {"ProxyType=9\r\n", 0},
        {"ProxyMethod=5\r\nProxyType=1\r\n", 5},
        {"ProxyMethod=42\r\nProxyType=3\r\n", 4},
        {"ProxyType=4\r\n", 5},
    };
    for (const Case &cs : proxies) {
        ConfPtr c;
        load_lines(c.c, cs.lines);
        EXPECT_EQ(conf_get_int(c.c, CONF_ProxyMethod), cs.method) << cs.lines;
    }
    // The older key has its own numbering: 0 becomes action 2 and 1 stays 1. RemoteQTitleAction is
    // taken as it stands.
    struct TCase {
        const char *lines;
        int action;
    } titles[] = {
        {"NoRemoteQTitle=0\r\n", 2}, {"NoRemoteQTitle=1\r\n", 1}, {"RemoteQTitleAction=0\r\n", 0}};
    for (const TCase &cs : titles) {
        ConfPtr c;
        load_lines(c.c, cs.lines);
        EXPECT_EQ(conf_get_int(c.c, CONF_RemoteQTitleAction), cs.action) << cs.lines;
    }
    // The stored numbers differ from those in the Conf: 1 stays 1, but 2 loads as 0. BuggyMAC=1
    // also gives 0, though just when BugHMAC2 is absent, so the last case yields 1.
    struct MCase {
        const char *lines;
        int value;
    } macs[] = {{"BugHMAC2=1\r\n", 1}, {"BugHMAC2=2\r\n", 0}, {"BuggyMAC=1\r\n", 0},
                {"BugHMAC2=1\r\nBuggyMAC=1\r\n", 1}};
    for (const MCase &cs : macs) {
        ConfPtr c;
        load_lines(c.c, cs.lines);
        EXPECT_EQ(conf_get_int(c.c, CONF_BugHMAC2), cs.value) << cs.lines;
    }
}

TEST_F(SettingsConf, TerminalModesAndForwardings)
{
    ConfPtr c;
    // Two layers of escaping apply, and the C++ literal doubles each backslash once more. The
    // comment's c is followed by four backslashes in the file; reading the line halves them to
    // two, and splitting the map to one. A single backslash before a comma or equals sign survives
    // the first layer and escapes that character in the second.
    load_lines(c.c, "TerminalModes=ERASE=^H\r\n"
                    "PortForwardings=D8080=,L2222=h:22,4LDev:80=x:1\r\n"
                    "PortForwardingComments=L2222=a\\, b\\=c\\\\\\\\d\r\n"
                    "SSHManualHostKeys=SHA256:abc,ssh-ed25519 AAAA\\,x\r\n"
                    "Environment=A=1,B\r\n");
    EXPECT_STREQ(conf_get_str_str(c.c, CONF_TerminalModes, "ERASE"), "^H");
    // Once a profile stores some modes, those it lacks load as "N", like INTR here, but IUTF8
    // loads as "A".
    EXPECT_STREQ(conf_get_str_str(c.c, CONF_TerminalModes, "IUTF8"), "A");
    EXPECT_STREQ(conf_get_str_str(c.c, CONF_TerminalModes, "INTR"), "N");
    // A dynamic forward is written under a D key but held under the L key with the value "D";
    // saving turns it back into D8080.
    EXPECT_STREQ(conf_get_str_str(c.c, CONF_PortForwardings, "L8080"), "D");
    EXPECT_STREQ(conf_get_str_str(c.c, CONF_PortForwardings, "L2222"), "h:22");
    // A local forward whose listen address holds a D stays a local forward.
    EXPECT_STREQ(conf_get_str_str(c.c, CONF_PortForwardings, "4LDev:80"), "x:1");
    EXPECT_STREQ(conf_get_str_str(c.c, CONF_PortForwardingComments, "L2222"), "a, b=c\\d");
    // An item without an equals sign becomes a key with an empty value, as with B in the
    // environment below.
    EXPECT_STREQ(conf_get_str_str(c.c, CONF_SSHManualHostKeys, "SHA256:abc"), "");
    EXPECT_STREQ(conf_get_str_str(c.c, CONF_SSHManualHostKeys, "ssh-ed25519 AAAA,x"), "");
    EXPECT_STREQ(conf_get_str_str(c.c, CONF_Environment, "A"), "1");
    EXPECT_STREQ(conf_get_str_str(c.c, CONF_Environment, "B"), "");

    std::string text = save_text(c.c);
    // The order follows the keys as held in memory, 4LDev:80, L2222 and L8080. That puts D8080
    // last, although D sorts before L.
    EXPECT_NE(text.find("\r\nPortForwardings=4LDev:80=x:1,L2222=h:22,D8080=\r\n"), std::string::npos)
        << text;
    // Saving runs both layers in reverse: the comma first gets one backslash, which is then
    // doubled, and the lone backslash in the comment grows to four.
    EXPECT_NE(text.find("\r\nPortForwardingComments=L2222=a\\\\, b\\\\=c\\\\\\\\d\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\r\nSSHManualHostKeys=SHA256:abc,ssh-ed25519 AAAA\\\\,x\r\n"),
              std::string::npos);

    ConfPtr lone;
    load_lines(lone.c, "Environment=X=1\\\r\n");  // a lone backslash ends the text
    EXPECT_STREQ(conf_get_str_str(lone.c, CONF_Environment, "X"), "1");
}

TEST_F(SettingsConf, PasteActionsColoursAndWordness)
{
    ConfPtr c;
    // "custom:" sets the value 3 and sends the rest of the line, comma and space included, to a
    // separate text key. A word that is not known, such as bogus, gives CtrlShiftCV its default of
    // 0.
    load_lines(c.c, "MousePaste=custom:hello, world\r\nCtrlShiftIns=implicit\r\nCtrlShiftCV=bogus\r\n"
                    "Colour3=1,2,3\r\nColour1=bad\r\nWordness32=5,6\r\n");
    EXPECT_EQ(conf_get_int(c.c, CONF_MousePaste), 3);
    EXPECT_STREQ(conf_get_str(c.c, CONF_MousePasteCustom), "hello, world");
    EXPECT_EQ(conf_get_int(c.c, CONF_CtrlShiftIns), 1);
    EXPECT_EQ(conf_get_int(c.c, CONF_CtrlShiftCV), 0);
    // Colour3 fills components 9 to 11, since 3 * 3 = 9.
    EXPECT_EQ(conf_get_int_int(c.c, CONF_Colour, 9), 1);
    EXPECT_EQ(conf_get_int_int(c.c, CONF_Colour, 11), 3);
    EXPECT_EQ(conf_get_int_int(c.c, CONF_Colour, 3), 255);  // bad: the default palette fills in
    // The number in the key is the first character code and the list runs on from there: 32 gets 5
    // and 33 gets 6. Code 34 lies past the list and has its default.
    EXPECT_EQ(conf_get_int_int(c.c, CONF_Wordness, 32), 5);
    EXPECT_EQ(conf_get_int_int(c.c, CONF_Wordness, 33), 6);
    EXPECT_EQ(conf_get_int_int(c.c, CONF_Wordness, 34), 0);

    // A colour that does not parse leaves an existing entry alone.
    conf_set_int_int(c.c, CONF_Colour, 12, 77);
    std::string p = path("t.vantu");
    write_file(p, std::string(profile_file_header) + "Colour4=bad\r\n");
    SettingsReader *r = open_settings_r(p.c_str());
    load_open_settings(r, c.c);
    close_settings_r(r);
    // Component 12 is the first of Colour4, as 4 * 3 = 12. Colour1 above got the default palette
    // because its Conf held no entry yet; here one exists and stays.
    EXPECT_EQ(conf_get_int_int(c.c, CONF_Colour, 12), 77);

    std::string text = save_text(c.c);
    // The second profile has no paste lines, so loading it set the three actions back to their
    // defaults, 2, 2 and 0, saved as explicit, explicit and none.
    EXPECT_NE(text.find("\r\nMousePaste=explicit\r\nCtrlShiftIns=explicit\r\nCtrlShiftCV=none\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("\r\nColour4=77,0,0\r\n"), std::string::npos);
}

// Random values for every key, saved to a profile and loaded back, give the same store.
TEST_F(SettingsConf, RandomSaveThenLoadIsTheIdentity)
{
    // The fixed seed gives the same numbers on each run, so a failing round can be repeated.
    std::mt19937 rng(20240611);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto text = [&](bool allow_empty) {
        // Holds the characters with a meaning in the file format: separators, backslash, comment
        // and section marks, line ends and a tab, besides a byte outside ASCII.
        static const char chars[] = "abcXYZ019 ,=\\;#[]%\r\n\t\xE9!";
        std::string s;
        // Gives 0 to 11 characters, or 1 to 12 where an empty text is not allowed.
        int n = pick(12) + (allow_empty ? 0 : 1);
        for (int i = 0; i < n; i++)
            s += chars[pick(sizeof(chars) - 1)];
        return s;
    };
    for (int round = 0; round < 12; round++) {
        ConfPtr a;
        load_open_settings(nullptr, a.c);
        for (int k = 0; k < CONF_N_KEYS; k++) {
            const ConfKeyInfo &info = conf_key_info[k];
            // Keys that are not stored cannot come back from a file, so they keep their defaults
            // in both stores. Keys with subkeys are filled further down.
            if (info.flags & CONF_NOT_STORED || k == CONF_unused_112 || k == CONF_unused_113 ||
                info.subkey_type != CONF_TYPE_NONE)
                continue;
            switch (info.value_type) {
            case CONF_TYPE_BOOL:
                conf_set_bool(a.c, k, pick(2));
                break;
            case CONF_TYPE_INT:
                // A key with an enum map gets just the settings listed there, since others have no
                // stored form to come back from.
                if (info.enum_map) {
                    const ConfEnumRow &row = info.enum_map->rows[pick(info.enum_map->count)];
                    conf_set_int(a.c, k, row.setting);
                } else if (k == CONF_Protocol) {
                    // 7 is the number of rows before the null that ends the table.
                    conf_set_int(a.c, k, backend_info_list[pick(7)]->protocol);
                } else if (k == CONF_MousePaste || k == CONF_CtrlShiftIns || k == CONF_CtrlShiftCV) {
                    conf_set_int(a.c, k, pick(4));
                } else {
                    // PingInterval stays between 0 and 99999 because it is split into minutes and
                    // seconds. The other integers run from -50000 to 49999, so negative numbers
                    // are covered as well.
                    conf_set_int(a.c, k, static_cast<int>(rng() % 100000) - (k == CONF_PingInterval ? 0 : 50000));
                }
                break;
            case CONF_TYPE_STR:
            case CONF_TYPE_STR_AMBI:
                conf_set_str(a.c, k, text(true).c_str());
                break;
            case CONF_TYPE_FILENAME: {
                // The fixed directory and a text of at least one character keep the name from
                // being empty.
                Filename *fn = filename_from_str(("C:\\dir\\" + text(false)).c_str());
                conf_set_filename(a.c, k, fn);
                filename_free(fn);
                break;
            }
            case CONF_TYPE_FONT: {
                FontSetting *f = font_new(text(false).c_str(), pick(2), pick(40) - 20, pick(256));
                conf_set_font(a.c, k, f);
                font_free(f);
                break;
            }
            }
        }
        // Custom-text entries only matter for value 3 but round-trip as text either way.
        for (int k : {CONF_MousePaste, CONF_CtrlShiftIns, CONF_CtrlShiftCV})
            conf_set_int(a.c, k, 3);
        conf_set_bool(a.c, CONF_EmbedPrivateKey, true);
        // An empty file name leaves no key file to read, so the save keeps the key text set below.
        // The random name from the loop above would point at no file, and the save would return a
        // message.
        Filename *nofile = filename_from_str("");
        conf_set_filename(a.c, CONF_PublicKeyFile, nofile);
        filename_free(nofile);
        conf_set_str(a.c, CONF_PrivateKey, "line1\nline2");
        // Each list gets a shuffled but complete set of ids. A list with gaps would come back
        // filled up by the loader and no longer match.
        for (int key : {CONF_Cipher, CONF_KEX, CONF_HostKey, CONF_GSSLibs}) {
            const PrefMap *map = key == CONF_Cipher ? &cipher_pref_map
                                 : key == CONF_KEX  ? &kex_pref_map
                                 : key == CONF_HostKey ? &hostkey_pref_map
                                                       : &gsslib_pref_map;
            std::vector<int> ids;
            for (int i = 0; i < map->count; i++)
                ids.push_back(map->rows[i].id);
            std::shuffle(ids.begin(), ids.end(), rng);
            for (int i = 0; i < map->count; i++)
                conf_set_int_int(a.c, key, i, ids[static_cast<size_t>(i)]);
        }
        for (int i = 0; i < 66; i++)
            conf_set_int_int(a.c, CONF_Colour, i, pick(256));
        for (int i = 0; i < 256; i++)
            conf_set_int_int(a.c, CONF_Wordness, i, pick(5));
        for (int key : {CONF_TerminalModes, CONF_Environment, CONF_PortForwardings,
                        CONF_PortForwardingComments, CONF_SSHManualHostKeys}) {
            for (int i = 0; i < 4; i++) {
                std::string sub = text(false);
                // Mode names have to come from the known list and forwarding keys need their L and
                // port form, so the random text is replaced for these two maps.
                if (key == CONF_TerminalModes)
                    sub = terminal_mode_names[pick(54)];
                if (key == CONF_PortForwardings)
                    sub = std::string(pick(2) ? "4" : "") + "L" + std::to_string(pick(65536));
                std::string value = key == CONF_SSHManualHostKeys ? "" : text(true);
                // About one forwarding in three becomes a dynamic one, which takes the path
                // through the D key on saving and loading.
                if (key == CONF_PortForwardings && pick(3) == 0)
                    value = "D";
                conf_set_str_str(a.c, key, sub.c_str(), value.c_str());
            }
        }
        // Modes that a stored map lacks load as "N" (IUTF8 as "A"): store them so.
        for (const char *mode : terminal_mode_names) {
            // Fills in just the modes without an entry, so the random values set above stay.
            if (!conf_get_str_str_opt(a.c, CONF_TerminalModes, mode))
                conf_set_str_str(a.c, CONF_TerminalModes, mode, std::string(mode) == "IUTF8" ? "A" : "N");
        }

        std::string p = path("r" + std::to_string(round) + ".vantu");
        char *err = save_settings(p.c_str(), a.c);
        ASSERT_EQ(err, nullptr) << err;
        ConfPtr b;
        ASSERT_TRUE(load_settings(p.c_str(), b.c));

        // Comparing the serialised forms covers the whole store at once. The strings are built
        // with their lengths because the data may contain zero bytes.
        StrbufPtr sa(strbuf_new()), sb(strbuf_new());
        conf_serialise(sa.get(), a.c);
        conf_serialise(sb.get(), b.c);
        ASSERT_EQ(std::string(sa->s, sa->len), std::string(sb->s, sb->len)) << "round " << round;
    }
}

// When the key file to embed cannot be read, the save says so and keeps the earlier key.
TEST_F(SettingsConf, EmbeddedKeyThatCannotBeReplacedIsReported)
{
    ConfPtr c;
    load_open_settings(nullptr, c.c);
    conf_set_bool(c.c, CONF_EmbedPrivateKey, true);
    conf_set_str(c.c, CONF_PrivateKey, "old key");
    std::string keyfile = path("key.txt");

    // The length in the first case keeps the text after the zero byte, which would otherwise end
    // the string. The second is one byte more than 256 * 1024 = 262144.
    struct Case {
        std::string content;
        const char *why;
    } cases[] = {
        {std::string("a\0b", 3), "it is not a text file"},
        {std::string(262145, 'k'), "it is too large"},
        {"", "it is empty"},
    };
    for (const Case &cs : cases) {
        write_file(keyfile, cs.content);
        Filename *fn = filename_from_str(keyfile.c_str());
        conf_set_filename(c.c, CONF_PublicKeyFile, fn);
        filename_free(fn);
        std::string p = path("k.vantu");
        // A message here does not mean that nothing was written: the profile is saved all the
        // same, and the check below finds the earlier key in it.
        char *msg = save_settings(p.c_str(), c.c);
        ASSERT_NE(msg, nullptr);
        EXPECT_NE(std::string(msg).find(cs.why), std::string::npos) << msg;
        EXPECT_NE(std::string(msg).find("the key embedded before"), std::string::npos) << msg;
        mem_free(msg);
        EXPECT_STREQ(conf_get_str(c.c, CONF_PrivateKey), "old key");
        EXPECT_NE(read_file(p).find("\r\n[Private Key]\r\nold key\r\n"), std::string::npos);
    }

    // Line ends become plain LF and the trailing ones are dropped, so the key is held as two
    // lines. The save also puts the new key into the Conf it was given.
    write_file(keyfile, "new\r\nkey\n\n\n");
    char *msg = save_settings(path("k.vantu").c_str(), c.c);
    EXPECT_EQ(msg, nullptr) << msg;
    mem_free(msg);
    EXPECT_STREQ(conf_get_str(c.c, CONF_PrivateKey), "new\nkey");
    ConfPtr back;
    ASSERT_TRUE(load_settings(path("k.vantu").c_str(), back.c));
    EXPECT_STREQ(conf_get_str(back.c, CONF_PrivateKey), "new\nkey");
}

TEST_F(SettingsConf, ProxyPasswordPlainValuesStillRead)
{
    ConfPtr c;
    // A value without the "protected:" mark is taken as plain text.
    load_lines(c.c, "ProxyPassword=plain secret\r\n");
    EXPECT_STREQ(conf_get_str(c.c, CONF_ProxyPassword), "plain secret");
    ConfPtr d;
    // The mark is there but the rest is not base64, so the whole value is kept as it stands, mark
    // included.
    load_lines(d.c, "ProxyPassword=protected:not base64!\r\n");
    EXPECT_STREQ(conf_get_str(d.c, CONF_ProxyPassword), "protected:not base64!");
    char *empty = settings_protect_secret("");
    EXPECT_STREQ(empty, "");
    mem_free(empty);
}

TEST_F(SettingsConf, LoadAndSaveByName)
{
    ConfPtr c;
    // The result tells whether the profile could be read; the Conf is filled with defaults even
    // when it is false.
    EXPECT_FALSE(load_settings(path("missing.vantu").c_str(), c.c));
    EXPECT_EQ(conf_get_int(c.c, CONF_PortNumber), 22);  // the defaults all the same

    conf_set_str(c.c, CONF_HostName, "srv");
    std::string p = path("named.vantu");
    EXPECT_EQ(save_settings(p.c_str(), c.c), nullptr);
    // Saving to a profile file also makes it the current profile.
    EXPECT_STREQ(get_current_profile_path(), p.c_str());
    // A name without the .vantu ending is refused with a message, which the caller has to free.
    char *err = save_settings("plain name", c.c);
    EXPECT_STREQ(err, "Sessions can only be saved as session profile files (*.vantu).");
    mem_free(err);

    // A null name stands for the default settings, which go into a section of the settings file
    // and not into a profile of their own.
    EXPECT_EQ(save_settings(nullptr, c.c), nullptr);
    std::string ini = read_file(ini_file());
    EXPECT_NE(ini.find("[Default Settings]\r\nHostName=srv\r\n"), std::string::npos);
    EXPECT_NE(ini.find("[Recent Profiles]\r\nProfile1="), std::string::npos);
    ConfPtr d;
    EXPECT_TRUE(load_settings("Default Settings", d.c));
    EXPECT_STREQ(conf_get_str(d.c, CONF_HostName), "srv");
    // Loading the default settings clears the current profile path set by the earlier save.
    EXPECT_STREQ(get_current_profile_path(), "");

    // Saving the default settings over an unreadable settings file fails and says so.
    std::filesystem::remove(ini_file());
    // The file has to be removed first, as a directory cannot be created over it. The directory
    // then makes the write fail.
    std::filesystem::create_directory(ini_file());
    err = save_settings(nullptr, c.c);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(str_has_prefix(err, "Unable to write the settings file\n")) << err;
    mem_free(err);
}

TEST_F(SettingsConf, RemoteUserName)
{
    ConfPtr c;
    load_open_settings(nullptr, c.c);
    // With no user name set and the environment option off, there is no name to give and the
    // result is null.
    EXPECT_EQ(get_remote_username(c.c), nullptr);
    conf_set_bool(c.c, CONF_UserNameFromEnvironment, true);
    char *local = get_remote_username(c.c);
    EXPECT_NE(local, nullptr);
    mem_free(local);
    // The environment option is still on, so this shows that a name set in the Conf wins over the
    // local one.
    conf_set_str(c.c, CONF_UserName, "bob");
    char *bob = get_remote_username(c.c);
    EXPECT_STREQ(bob, "bob");
    mem_free(bob);
}

TEST_F(SettingsConf, SessionListOrder)
{
    // The default entry sorts first whatever its letters; by plain text "A.vantu" would come
    // before it.
    EXPECT_LT(session_name_compare("Default Settings", "A.vantu"), 0);
    // Added out of order on purpose. The expected order is A, b, B10: case is ignored, whereas by
    // bytes B10 would come before b.
    std::vector<std::string> names = {path("b.vantu"), path("B10.vantu"), path("A.vantu")};
    for (const std::string &n : names) {
        write_file(n, profile_file_header);
        add_recent_profile(n.c_str());
    }
    SessionList list{};
    session_list_get(&list, true);
    // Three profiles plus the default entry. This has to hold before the four entries are indexed.
    ASSERT_EQ(list.nsessions, 4);
    EXPECT_STREQ(list.sessions[0], "Default Settings");
    EXPECT_EQ(list.sessions[1], names[2]);
    EXPECT_EQ(list.sessions[2], names[0]);
    EXPECT_EQ(list.sessions[3], names[1]);
    // Passing false releases the list that true filled in and sets its count back to 0.
    session_list_get(&list, false);
    EXPECT_EQ(list.nsessions, 0);

    storage_hooks.demo_mode = true;
    // In demo mode the same three profiles give one entry fewer, 3 where it was 4.
    session_list_get(&list, true);
    EXPECT_EQ(list.nsessions, 3);
    session_list_get(&list, false);
    // The hook is global, so it is put back or later tests would run in demo mode too.
    storage_hooks.demo_mode = false;
}

TEST(BackendTable, RowsAndLookups)
{
    // The order is part of the check, and the null after the seventh row marks the end for code
    // that walks the table.
    const char *order[] = {"ssh", "serial", "telnet", "rlogin", "supdup", "raw", "ssh-connection"};
    for (int i = 0; i < 7; i++)
        EXPECT_STREQ(backend_info_list[i]->id, order[i]);
    EXPECT_EQ(backend_info_list[7], nullptr);
    EXPECT_EQ(backend_vt_from_name("telnet")->default_port, 23);
    // Ids are matched with case, so "Telnet" finds nothing.
    EXPECT_EQ(backend_vt_from_name("Telnet"), nullptr);
    // The null backend exists as an object with protocol -1, but neither its name nor that number
    // leads to it through the lookups.
    EXPECT_EQ(backend_vt_from_name("null"), nullptr);
    EXPECT_EQ(backend_vt_from_proto(PROT_RLOGIN)->default_port, 513);
    EXPECT_EQ(backend_vt_from_proto(PROT_SUPDUP)->flags, BACKEND_FIXED_TERMINAL_SIZE);
    // 0x1F has its five lowest bits set.
    EXPECT_EQ(backend_vt_from_proto(PROT_SERIAL)->serial_parity_mask, 0x1F);
    EXPECT_EQ(backend_vt_from_proto(-1), nullptr);
    EXPECT_EQ(backend_info_null.protocol, -1);
}

}  // namespace
