// The SSH panels' handlers through the in-memory dialog: preference lists, manual host keys,
// terminal modes, port forwardings, the private-key selector and the server-bug lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "utils/backend_info.h"

namespace {

// Builds the box for a new session up front, so the tests can begin with show(). The ConfigBox
// base has loaded the default settings by then.
struct SshPanels : ::testing::Test, ConfigBox {
    SshPanels() { build(); }
};

// Returns the lines of a data file without blank ones and those starting with '#'. A file that
// cannot be opened gives an empty vector, so callers should check the size before indexing.
std::vector<std::string> data_lines(const char *name)
{
    std::ifstream in(std::string(VT_TEST_DATA_DIR) + "/dialog/" + name);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            out.push_back(line);
    return out;
}

TEST_F(SshPanels, PreferenceListsShowNamesAndStoreTheNewOrder)
{
    show("Connection/SSH/Cipher");
    control *list = find("Connection/SSH/Cipher", "Encryption cipher selection policy:");
    std::vector<std::string> shown = rows(list);
    ASSERT_EQ(shown.size(), 8u);
    // The default order of the settings layer.
    EXPECT_EQ(shown, (std::vector<std::string>{"AES (SSH-2 only)", "ChaCha20 (SSH-2 only)",
                                               "AES-GCM (SSH-2 only)", "3DES",
                                               "-- warn below here --", "DES", "Blowfish",
                                               "Arcfour (SSH-2 only)"}));
    // A drag of the warning row to the top, then the value change.
    auto &items = field(list).items;
    // Moves the item at index 4 to the front and shifts the first four down by one: the warning
    // row, AES, ChaCha20, AES-GCM, 3DES, with the rest unmoved.
    std::rotate(items.begin(), items.begin() + 4, items.begin() + 5);
    fd->send(list, EVENT_VALCHANGE);
    // Each position stores the number of the cipher now there, and the warning row counts as an
    // entry with number 0. AES at position 1 reads 3, and 3DES at position 4 reads 1.
    EXPECT_EQ(conf_get_int_int(c(), CONF_Cipher, 0), 0);
    EXPECT_EQ(conf_get_int_int(c(), CONF_Cipher, 1), 3);
    EXPECT_EQ(conf_get_int_int(c(), CONF_Cipher, 2), 6);
    EXPECT_EQ(conf_get_int_int(c(), CONF_Cipher, 4), 1);

    show("Connection/SSH/Kex");
    control *kex = find("Connection/SSH/Kex", "Algorithm selection policy:");
    EXPECT_EQ(rows(kex).size(), 13u);
    EXPECT_EQ(rows(kex)[0], "NTRU Prime / Curve25519 hybrid kex");
    // Thirteen rows but a height of 10, so a long list does not grow to fit its content, while the
    // GSSAPI list below has three rows and height 3.
    EXPECT_EQ(kex->listbox.height, 10);
    EXPECT_TRUE(field(kex).draglist);

    show("Connection/SSH/Host keys");
    EXPECT_EQ(rows(find("Connection/SSH/Host keys", "Algorithm selection policy:")),
              (std::vector<std::string>{"Ed448", "Ed25519", "ECDSA", "RSA", "DSA",
                                        "-- warn below here --"}));

    show("Connection/SSH/Auth/GSSAPI");
    control *gss = find("Connection/SSH/Auth/GSSAPI", "Preference order for GSSAPI libraries:");
    EXPECT_EQ(rows(gss), (std::vector<std::string>{"MIT Kerberos GSSAPI64.DLL",
                                                   "Microsoft SSPI SECUR32.DLL",
                                                   "User-specified GSSAPI DLL"}));
    EXPECT_EQ(gss->listbox.height, 3);
}

TEST_F(SshPanels, ManualHostKeys)
{
    // The file holds three forms of one key, in this order: the public-key line, the SHA256
    // fingerprint and the MD5 fingerprint.
    std::vector<std::string> vec = data_lines("hostkey_ed25519.txt");
    ASSERT_EQ(vec.size(), 3u);
    const std::string &pub = vec[0], &sha = vec[1], &md5 = vec[2];
    // Cuts out the second word of the line, the encoded key. If no comment follows it, the second
    // find() yields npos and the rest of the line is kept.
    std::string blob = pub.substr(pub.find(' ') + 1);
    blob = blob.substr(0, blob.find(' '));

    show("Connection/SSH/Host keys");
    const char *p = "Connection/SSH/Host keys";
    control *key = find(p, "Key");
    control *add = find(p, "Add key");
    control *rem = find(p, "Remove");
    control *list = find(p, nullptr, CTRL_LISTBOX);
    auto add_key = [&](const std::string &t) {
        field(key).text = t;
        fd->user_click(add);
    };

    // An empty box is the first expected error. The attempts that follow mix accepted and refused
    // forms, and the errors are compared in order at the end.
    add_key("");
    // Blanks around the text are trimmed, so the entry is stored under the bare fingerprint. That
    // is why adding sha again below counts as a duplicate.
    add_key("  " + sha + " \t");
    // Drops the four-character prefix and switches to capitals. The lookup further down uses the
    // spelling from the file, so the handler must accept both and store that one.
    std::string upper_md5 = md5.substr(4);
    // The cast to unsigned char is needed because toupper() is undefined for negative char values.
    for (char &ch : upper_md5)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    add_key(upper_md5);
    add_key(pub);  // the whole public-key line: its blob
    add_key(sha);
    add_key("SHA256:tooshort");
    EXPECT_EQ(fd->errors, (std::vector<std::string>{"You need to specify a host key or fingerprint",
                                                    "Specified host key is already listed",
                                                    "Host key is not in a valid format"}));
    // Seven characters of "SHA256:" and 43 of base64, which is what 32 bytes take without padding.
    EXPECT_EQ(sha.size(), 50u);
    EXPECT_NE(conf_get_str_str_opt(c(), CONF_SSHManualHostKeys, sha.c_str()), nullptr);
    EXPECT_NE(conf_get_str_str_opt(c(), CONF_SSHManualHostKeys, md5.substr(4).c_str()), nullptr);
    EXPECT_NE(conf_get_str_str_opt(c(), CONF_SSHManualHostKeys, blob.c_str()), nullptr);
    EXPECT_EQ(rows(list).size(), 3u);

    // No row is selected yet, so Remove beeps and the list stays as it is.
    fd->user_click(rem);
    EXPECT_EQ(fd->beeps, 1);
    field(list).cursel = 0;
    // Copied before the click, as the row is gone afterwards. Remove puts its text back into the
    // edit box, ready for a correction.
    std::string first = rows(list)[0];
    fd->user_click(rem);
    EXPECT_EQ(text(key), first);
    EXPECT_EQ(rows(list).size(), 2u);
    EXPECT_EQ(conf_get_str_str_opt(c(), CONF_SSHManualHostKeys, first.c_str()), nullptr);

    // Remove comes after the list in the tab order.
    EXPECT_TRUE(rem->delay_taborder);
}

TEST_F(SshPanels, DynamicForwardingRoundTrip)
{
    const char *p = "Connection/SSH/Tunnels";
    show(p);
    control *src = find(p, "Source port");
    control *dest = find(p, "Destination");
    control *comment = find(p, "Comment");
    control *add = find(p, "Add");
    control *rem = find(p, "Remove");
    control *list = find(p, nullptr, CTRL_LISTBOX);
    // Both radio groups lack a label, so they are told apart by their order in the panel: the
    // direction first, then the address family.
    control *dir = find(p, nullptr, CTRL_RADIO, 0);
    control *fam = find(p, nullptr, CTRL_RADIO, 1);
    EXPECT_EQ(checked_button(dir), 0);
    EXPECT_EQ(checked_button(fam), 0);

    field(src).text = "1080";
    fd->user_radio(dir, 2);
    fd->user_radio(fam, 1);
    fd->user_click(add);
    // A dynamic forwarding is stored under an 'L' key with the value "D", although its row shows
    // "4D1080". The key is the family, the type letter and the source port joined together.
    EXPECT_STREQ(conf_get_str_str(c(), CONF_PortForwardings, "4L1080"), "D");
    EXPECT_EQ(rows(list), (std::vector<std::string>{"4D1080\t\t"}));
    EXPECT_EQ(text(src), "1080");  // not cleared

    // Puts both groups back on their first button, so the checks after Remove prove that it
    // restored them from the entry.
    fd->user_radio(dir, 0);
    fd->user_radio(fam, 0);
    field(list).cursel = 0;
    fd->user_click(rem);
    EXPECT_EQ(checked_button(fam), 1);
    EXPECT_EQ(checked_button(dir), 2);
    EXPECT_EQ(text(src), "1080");
    EXPECT_EQ(text(dest), "");
    EXPECT_EQ(text(comment), "");
    // Subkey 0 being null means that the map is empty.
    EXPECT_EQ(conf_get_str_nth_subkey(c(), CONF_PortForwardings, 0), nullptr);
    EXPECT_TRUE(rows(list).empty());
}

TEST_F(SshPanels, ForwardingInputErrors)
{
    const char *p = "Connection/SSH/Tunnels";
    show(p);
    control *src = find(p, "Source port");
    control *dest = find(p, "Destination");
    control *comment = find(p, "Comment");
    control *add = find(p, "Add");
    control *list = find(p, nullptr, CTRL_LISTBOX);
    control *dir = find(p, nullptr, CTRL_RADIO, 0);
    const std::string no_dest = "You need to specify a destination address\nin the form \"host.name:port\"";

    fd->user_click(add);
    field(src).text = "8080";
    // The colons of an IPv6 address inside brackets do not count as the separator before a port,
    // so this is refused just like an empty destination.
    field(dest).text = "[2001:db8::1]";
    fd->user_click(add);
    field(dest).text = "";
    fd->user_click(add);
    EXPECT_EQ(fd->errors, (std::vector<std::string>{"You need to specify a source port number",
                                                    no_dest, no_dest}));
    EXPECT_EQ(conf_get_str_nth_subkey(c(), CONF_PortForwardings, 0), nullptr);

    field(dest).text = "[2001:db8::1]:80";
    field(comment).text = "web";
    fd->user_click(add);
    EXPECT_STREQ(conf_get_str_str(c(), CONF_PortForwardings, "L8080"), "[2001:db8::1]:80");
    // The comment is held in a second map under the same key as the forwarding.
    EXPECT_STREQ(conf_get_str_str(c(), CONF_PortForwardingComments, "L8080"), "web");
    // The boxes keep their text after Add, so a second click offers the same entry again and is
    // refused as a duplicate.
    fd->user_click(add);
    EXPECT_EQ(fd->errors.back(), "Specified forwarding already exists");

    fd->user_radio(dir, 1);
    // The source may name an address to listen on, and it becomes part of the key after the type
    // letter.
    field(src).text = "127.0.0.1:2222";
    field(dest).text = "localhost:22";
    field(comment).text = "";
    fd->user_click(add);
    EXPECT_EQ(rows(list), (std::vector<std::string>{"L8080\t[2001:db8::1]:80\tweb",
                                                    "R127.0.0.1:2222\tlocalhost:22\t"}));
    // An empty comment leaves no entry in the comment map, rather than one with empty text.
    EXPECT_EQ(conf_get_str_str_opt(c(), CONF_PortForwardingComments, "R127.0.0.1:2222"), nullptr);
}

TEST_F(SshPanels, PrivateKeyFileClearsAStaleEmbeddedKey)
{
    const char *p = "Connection/SSH/Auth/Credentials";
    Filename *fn = filename_from_str("C:\\keys\\a.ppk");
    conf_set_filename(c(), CONF_PublicKeyFile, fn);
    // The name is released straight after being set, and the panel shows it later, so the conf has
    // to hold its own copy.
    filename_free(fn);
    conf_set_str(c(), CONF_PrivateKey, "embedded");
    show(p);
    control *sel = find(p, "Private key file for authentication:");
    EXPECT_EQ(text(sel), "C:\\keys\\a.ppk");
    // Typing the path already stored is no change, so the embedded key stays. Only the different
    // path below makes it stale and clears it.
    fd->user_type(sel, "C:\\keys\\a.ppk");
    EXPECT_STREQ(conf_get_str(c(), CONF_PrivateKey), "embedded");
    fd->user_type(sel, "C:\\keys\\b.ppk");
    EXPECT_STREQ(conf_get_str(c(), CONF_PrivateKey), "");
    EXPECT_STREQ(conf_get_filename(c(), CONF_PublicKeyFile)->utf8path, "C:\\keys\\b.ppk");
}

TEST_F(SshPanels, TerminalModes)
{
    const char *p = "Connection/SSH/TTY";
    show(p);
    control *list = find(p, nullptr, CTRL_LISTBOX);
    control *radio = find(p, nullptr, CTRL_RADIO);
    control *val = find(p, nullptr, CTRL_EDITBOX);
    control *set = find(p, "Set");
    std::vector<std::string> r = rows(list);
    ASSERT_EQ(r.size(), 54u);  // every mode the settings layer knows
    int erase = -1;
    // The tab is part of the prefix, so a longer mode name that merely begins with ERASE would not
    // match.
    for (size_t i = 0; i < r.size(); i++)
        if (r[i].rfind("ERASE\t", 0) == 0)
            erase = static_cast<int>(i);
    // Must stop the test here, because a -1 cast to size_t would index far outside the rows.
    ASSERT_GE(erase, 0);
    EXPECT_EQ(r[static_cast<size_t>(erase)], "ERASE\t(auto)");

    fd->user_click(set);  // no row selected
    EXPECT_EQ(fd->beeps, 1);
    fd->user_select(list, erase);
    EXPECT_EQ(checked_button(radio), 0);
    // Typing a value also moves the radio group to its third button, the one for sending a given
    // value.
    fd->user_type(val, "^H");
    EXPECT_EQ(checked_button(radio), 2);
    fd->user_click(set);
    // The first letter of the stored text is the kind: "V" is followed by the value, and "N" alone
    // means don't send. The row shows only what the letter stands for.
    EXPECT_STREQ(conf_get_str_str(c(), CONF_TerminalModes, "ERASE"), "V^H");
    EXPECT_EQ(rows(list)[static_cast<size_t>(erase)], "ERASE\t^H");
    // The row stays selected after Set has changed its text, so a second change needs no new
    // selection.
    EXPECT_EQ(cursel(list), erase);

    fd->user_radio(radio, 1);
    fd->user_click(set);
    EXPECT_STREQ(conf_get_str_str(c(), CONF_TerminalModes, "ERASE"), "N");
    EXPECT_EQ(rows(list)[static_cast<size_t>(erase)], "ERASE\t(don't send)");
    // Selecting the row loads the radio group from the stored text, here "N".
    fd->user_select(list, erase);
    EXPECT_EQ(checked_button(radio), 1);
}

// Stored numbers do not follow the rows: "On" stores 0 in both lists, though it is row 2 in one
// and row 1 in the other. With no selection the three-row list stores 2 and the two-row list
// stores 1.
TEST_F(SshPanels, BugLists)
{
    show("Connection/SSH/Bugs");
    control *ign = find("Connection/SSH/Bugs", "Chokes on SSH-2 ignore messages");
    control *drop = find("Connection/SSH/Bugs", "Discards data sent before its greeting");
    EXPECT_EQ(rows(ign), (std::vector<std::string>{"Auto", "Off", "On"}));
    EXPECT_EQ(cursel(ign), 0);
    fd->user_select(ign, 2);
    EXPECT_EQ(conf_get_int(c(), CONF_BugIgnore2), 0);
    fd->user_select(ign, -1);
    EXPECT_EQ(conf_get_int(c(), CONF_BugIgnore2), 2);
    EXPECT_EQ(rows(drop), (std::vector<std::string>{"Off", "On"}));
    fd->user_select(drop, 1);
    EXPECT_EQ(conf_get_int(c(), CONF_BugDropStart), 0);
    fd->user_select(drop, -1);
    EXPECT_EQ(conf_get_int(c(), CONF_BugDropStart), 1);
}

TEST_F(SshPanels, HostCaButtonRunsThePlatformBox)
{
    // Static because a lambda without captures can still reach it, and it needs none to convert to
    // a function pointer. The reset matters when the test runs again in one process.
    static int runs;
    runs = 0;
    ConfigPlatform pl = {nullptr, nullptr, nullptr, [](dlgparam *) { runs++; }};
    // The fixture built the box before this call, so the button has to find the platform's
    // callback after the build.
    config_set_platform(&pl);
    show("Connection/SSH/Host keys");
    fd->user_click(find("Connection/SSH/Host keys", "Configure host CAs"));
    config_set_platform(nullptr);
    EXPECT_EQ(runs, 1);
}

// Which panels exist for each kind of box.
TEST(ConfigPanelSets, PanelsPerMode)
{
    // The panels shared by all the modes below, in category order. The vectors are compared
    // element by element, so the order counts as much as the names.
    const std::vector<std::string> common = {
        "Session", "Session/Logging", "Terminal", "Terminal/Keyboard", "Terminal/Bell",
        "Terminal/Features", "Window", "Window/Appearance", "Window/Behaviour",
        "Window/Translation", "Window/Selection", "Window/Selection/Copy", "Window/Colours",
        "Connection"};
    // Takes its own copy of the shared list and appends a mode's extra panels, which works because
    // those come after "Connection" in the walk.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> v = common;
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    struct Mode {
        const char *name;
        bool mid;
        int protocol, cfg;
        std::vector<std::string> panels;
    } modes[] = {
        {"new session", false, 0, 0,
         with({"Connection/Data", "Connection/Proxy", "Connection/SSH", "Connection/SSH/Kex",
               "Connection/SSH/Host keys", "Connection/SSH/Cipher", "Connection/SSH/Auth",
               "Connection/SSH/Auth/Credentials", "Connection/SSH/Auth/GSSAPI",
               "Connection/SSH/TTY", "Connection/SSH/X11", "Connection/SSH/Tunnels",
               "Connection/SSH/Bugs", "Connection/SSH/More bugs", "Connection/Serial",
               "Connection/Telnet", "Connection/Rlogin", "Connection/SUPDUP"})},
        {"SSH-2", true, PROT_SSH, 2,
         with({"Connection/SSH", "Connection/SSH/Kex", "Connection/SSH/Host keys",
               "Connection/SSH/Cipher", "Connection/SSH/Tunnels"})},
        {"SSH-1", true, PROT_SSH, 1,
         with({"Connection/SSH", "Connection/SSH/Host keys", "Connection/SSH/Tunnels"})},
        {"bare connection", true, PROT_SSHCONN, -1,
         with({"Connection/SSH", "Connection/SSH/Host keys", "Connection/SSH/Tunnels"})},
        {"Telnet", true, PROT_TELNET, 0, with({"Connection/Telnet"})},
        {"SUPDUP", true, PROT_SUPDUP, 0, with({})},
        {"serial", true, PROT_SERIAL, 0, with({"Connection/Serial"})},
        {"raw", true, PROT_RAW, 0, with({})},
    };
    for (Mode &m : modes) {
        // A new box and conf for each mode, so no setting carries over. The paths come from the
        // box itself, so no panel needs to be shown.
        ConfigBox cb;
        cb.build(m.mid, m.protocol, m.cfg);
        EXPECT_EQ(panel_paths(cb.box), m.panels) << m.name;
    }
}

std::vector<std::string> set_names(controlbox *box, const char *path)
{
    std::vector<std::string> out;
    for (int i = ctrl_find_set(box, path, -1); i >= 0; i = ctrl_find_set(box, path, i)) {
        controlset *s = box->ctrlsets[i];
        // Sets without a name, such as those that hold a title, are left out, so the lists below
        // contain named sets only.
        if (s->boxname)
            out.push_back(s->boxname);
    }
    return out;
}

TEST(ConfigPanelSets, SetsPerMode)
{
    // One ConfigBox serves the whole test: build() frees the previous box before making the next,
    // so pointers from an earlier build must not be used.
    ConfigBox cb;
    cb.build();
    EXPECT_EQ(set_names(cb.box, "Connection/SSH"),
              (std::vector<std::string>{"data", "protocol", "sharing"}));
    // Gathers labelled controls only, so index 3 below is the fourth label in the panel and not
    // the fourth control.
    std::vector<std::string> proto;
    for (control *c : cb.controls("Connection/SSH"))
        if (c->label)
            proto.push_back(c->label);
    EXPECT_EQ(proto[3], "SSH protocol version:");  // under the compression checkbox
    EXPECT_EQ(set_names(cb.box, "Connection/SSH/Host keys"),
              (std::vector<std::string>{"main", "hostkeys", "ca"}));
    EXPECT_EQ(set_names(cb.box, "Connection"),
              (std::vector<std::string>{"keepalive", "tcp", "ipversion", "identity", "hooks"}));
    EXPECT_EQ(set_names(cb.box, "Window"), (std::vector<std::string>{"size", "scrollback"}));

    // In a running SSH-1 session the SSH panel is left with its disclaimer alone, and the session
    // and connection panels each shrink to one named set.
    cb.build(true, PROT_SSH, 1);
    EXPECT_EQ(set_names(cb.box, "Connection/SSH"), (std::vector<std::string>{"disclaimer"}));
    EXPECT_EQ(set_names(cb.box, "Connection/SSH/Host keys"), (std::vector<std::string>{"ca"}));
    EXPECT_EQ(set_names(cb.box, "Session"), (std::vector<std::string>{"otheropts"}));
    EXPECT_EQ(set_names(cb.box, "Connection"), (std::vector<std::string>{"keepalive"}));

    cb.build(true, PROT_SSH, 2);
    EXPECT_EQ(set_names(cb.box, "Connection/SSH"), (std::vector<std::string>{"protocol"}));
    // With SSH-2 the protocol set survives in a running session, but with a single control in it.
    EXPECT_EQ(cb.controls("Connection/SSH").size(), 1u);
    EXPECT_EQ(set_names(cb.box, "Connection/SSH/Host keys"),
              (std::vector<std::string>{"main", "ca"}));

    // The window panel loses its "size" set here and keeps the scrollback.
    cb.build(true, PROT_SUPDUP, 0);
    EXPECT_EQ(set_names(cb.box, "Window"), (std::vector<std::string>{"scrollback"}));
    cb.build(true, PROT_SERIAL, 0);
    EXPECT_EQ(set_names(cb.box, "Connection/Serial"), (std::vector<std::string>{"sercfg"}));
}

}  // namespace
