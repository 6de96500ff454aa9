// Every panel of every kind of box, built, shown and refreshed from randomised saved sessions
// (loaded through the settings layer as a profile would be), then driven by random user actions
// and refreshed again: no internal-consistency stop, no duplicate shortcut.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "settings/settings.h"
#include "utils/backend_info.h"
#include "utils/fatal.h"
#include "utils/str.h"

namespace {

// A type of its own lets the test catch fatal stops alone; other exceptions still reach gtest.
struct Stop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Leaves by throwing, so a fatal stop unwinds to the test instead of ending the process. The
// exception keeps its own copy of the message.
void throwing_handler(FatalKind, const char *message)
{
    throw Stop(message);
}

// Draws come from one generator, so a run can be repeated from its seed with the same standard
// library.
struct Random {
    std::mt19937 rng;
    explicit Random(unsigned seed) : rng(seed) {}
    // Gives 0 to n - 1. n must be above zero, as zero would divide by zero; the unsigned remainder
    // keeps the result from going negative.
    int below(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
    bool chance(int percent) { return below(100) < percent; }

    std::string text(int maxlen)
    {
        // Includes the comma, equals sign, backslash and colon, so that random text also upsets
        // the parsing of lists and pairs.
        static const char chars[] = "abcXYZ019 ,=\\:[]-.%&@\tLRD46";
        std::string s;
        // The length is 0 to maxlen, so empty strings occur. The index bound leaves out the
        // array's closing null.
        for (int n = below(maxlen + 1); n > 0; n--)
            s += chars[below(sizeof(chars) - 1)];
        return s;
    }

    std::string value()
    {
        static const int smalls[] = {-2, -1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 22, 23, 255, 256};
        static const char *const names[] = {"aes", "chacha20", "WARN", "des", "ecdh", "ed25519",
                                            "rsa", "gssapi32", "sspi", "custom", "nonsense"};
        // Small numbers take two of the seven cases, which makes them twice as likely as each
        // other form.
        switch (below(7)) {
        case 0:
        case 1:
            return std::to_string(smalls[below(sizeof(smalls) / sizeof(smalls[0]))]);
        case 2:
            return std::to_string(static_cast<int32_t>(rng()));
        // Joins up to seven names with commas, such as "aes,WARN,des". Repeats and unknown names
        // are wanted. The bound 11 must match the size of names.
        case 3: {
            std::string s;
            for (int n = below(8); n > 0; n--)
                s += std::string(s.empty() ? "" : ",") + names[below(11)];
            return s;
        }
        // Three numbers in the form of a colour, with the first two able to leave 0..255: the
        // middle one runs from -20 to 279.
        case 4:
            return std::to_string(below(300)) + "," + std::to_string(below(300) - 20) + "," +
                   std::to_string(below(256));
        // Pairs of the form key=value, each followed by a comma. The random parts may contain
        // those signs themselves, which gives broken entries as well.
        case 5: {
            std::string s;
            for (int n = below(5); n > 0; n--)
                s += text(6) + "=" + text(8) + ",";
            return s;
        }
        default:
            return text(20);
        }
    }
};

// A saved session with random values under the stored keywords.
SettingsReader *random_session(Random &r)
{
    // The caller owns the reader and hands it to free_session().
    SettingsReader *reader = new SettingsReader{settings_tree_new()};
    auto put = [&](const std::string &k, const std::string &v) {
        // The tree is given copies, because the strings passed in may be temporaries that are gone
        // after the call.
        settings_tree_put(reader->pairs, str_dup(k.c_str()), str_dup(v.c_str()));
    };
    // Keys without a keyword are skipped. Leaving out about 40 in 100 of the others exercises the
    // defaults too.
    for (int k = 0; k < CONF_N_KEYS; k++)
        if (conf_key_info[k].save_keyword && r.chance(60))
            put(conf_key_info[k].save_keyword, r.value());
    static const char *const custom[] = {
        "PortNumber", "PingInterval", "PingIntervalSecs", "BugHMAC2", "BuggyMAC", "BugDHGEx2",
        "NoRemoteQTitle", "RemoteQTitleAction", "ProxyMethod", "ProxyType", "ProxySOCKSVersion",
        "KEX", "Cipher", "HostKey", "GSSLibs", "TerminalModes", "Environment", "PortForwardings",
        "PortForwardingComments", "SSHManualHostKeys", "MousePaste", "CtrlShiftIns",
        "CtrlShiftCV", "PrivateKey", "BellOverloadT", "BellOverloadS", "AuthGSSAPI",
        "AuthGSSAPIKEX", "GssapiFwd", "GssapiRekey", "GSSCustom"};
    for (const char *k : custom)
        if (r.chance(60))
            put(k, r.value());
    static const char *const protocols[] = {"ssh", "serial", "telnet", "rlogin", "supdup",
                                            "raw", "ssh-connection", "bogus", ""};
    // The bound 9 must match the list above, whose last two entries are not protocol names.
    if (r.chance(80))
        put("Protocol", protocols[r.below(9)]);
    for (int i = 0; i < 22; i++)
        if (r.chance(30))
            put("Colour" + std::to_string(i), r.value());
    // Keywords step by 32, from Wordness0 to Wordness224.
    for (int b = 0; b < 256; b += 32)
        if (r.chance(30))
            put("Wordness" + std::to_string(b), r.value());
    return reader;
}

void free_session(SettingsReader *reader)
{
    // The tree goes first, since the reader holds the only pointer to it here.
    settings_tree_free(reader->pairs);
    delete reader;
}

// What a user can do to each control of the shown panel.
void act(ConfigBox &cb, Random &r, control *c)
{
    FakeDialog &fd = *cb.fd;
    // Controls without a handler have nothing that could react to an event.
    if (!c->handler)
        return;
    switch (c->type) {
    case CTRL_EDITBOX:
        fd.user_type(c, r.chance(50) ? std::to_string(r.below(100000) - 50) : r.text(12));
        break;
    case CTRL_CHECKBOX:
        fd.user_check(c, r.chance(50));
        break;
    case CTRL_RADIO:
        fd.user_radio(c, r.below(c->radio.nbuttons));
        break;
    case CTRL_BUTTON:
        fd.user_click(c);
        // A click may ask for the colour picker. It is answered here at once, as accepted or
        // cancelled, and the request is cleared first so a later click starts afresh.
        if (fd.dp.coloursel_wanted) {
            fd.dp.coloursel_wanted = false;
            fd.dp.coloursel_ok = r.chance(50);
            fd.dp.coloursel_r = static_cast<uint8_t>(r.below(256));
            fd.send(c, EVENT_CALLBACK);
        }
        break;
    case CTRL_LISTBOX: {
        FakeWindow &w = cb.field(c);
        int n = static_cast<int>(w.items.size());
        if (c->listbox.draglist) {
            // The new order is made directly in the window's items, and the event then tells the
            // handler to read it.
            std::shuffle(w.items.begin(), w.items.end(), r.rng);
            fd.send(c, EVENT_VALCHANGE);
        } else if (c->listbox.multisel) {
            for (auto &it : w.items)
                it.selected = r.chance(10);
            fd.send(c, EVENT_SELCHANGE);
        } else {
            // Gives -1 to n - 1, where -1 is no selection: with 3 rows, below(4) - 1 ranges from
            // -1 to 2. An empty list can only get -1.
            fd.user_select(c, n ? r.below(n + 1) - 1 : -1);
        }
        break;
    }
    case CTRL_FILESELECT:
        fd.user_type(c, r.text(10));
        break;
    default:
        break;
    }
}

// The last three fields go to ConfigBox::build() in this order.
struct Mode {
    const char *name;
    bool mid;
    int protocol, cfg;
};
const Mode modes[] = {
    {"new session", false, 0, 0},     {"SSH-2", true, PROT_SSH, 2},
    {"SSH unsettled", true, PROT_SSH, 0}, {"SSH-1", true, PROT_SSH, 1},
    {"bare connection", true, PROT_SSHCONN, -1}, {"Telnet", true, PROT_TELNET, 0},
    {"SUPDUP", true, PROT_SUPDUP, 0}, {"serial", true, PROT_SERIAL, 0},
    {"Rlogin", true, PROT_RLOGIN, 0}, {"raw", true, PROT_RAW, 0},
};

TEST(ConfigProperty, EveryPanelOfEveryModeFromRandomSessions)
{
    fatal_set_handler(throwing_handler);
    int panels_shown = 0;
    for (const Mode &m : modes) {
        for (unsigned seed = 1; seed <= 12; seed++) {
            // The seed depends on the protocol and not on the mode, so the three SSH modes load
            // the same random sessions and differ in the panels built from them.
            Random r(seed * 7919 + static_cast<unsigned>(m.protocol));
            std::string where;
            try {
                // Lives inside the try block, so a stop frees the box and its dialog while
                // unwinding. A new one for each seed also keeps settings from leaking between
                // runs.
                ConfigBox cb;
                SettingsReader *reader = random_session(r);
                load_open_settings(reader, cb.c());
                free_session(reader);
                where = "build";
                cb.build(m.mid, m.protocol, m.cfg);
                for (const std::string &path : panel_paths(cb.box)) {
                    where = path;
                    cb.show(path.c_str());
                    panels_shown++;
                    std::vector<control *> ctrls = cb.controls(path.c_str());
                    // Two rounds in different orders let a control act after others have changed
                    // the settings it depends on. The pointers belong to the box and stay valid
                    // throughout.
                    for (int round = 0; round < 2; round++) {
                        std::shuffle(ctrls.begin(), ctrls.end(), r.rng);
                        for (control *c : ctrls)
                            act(cb, r, c);
                    }
                    // Redraws the panel from whatever the random actions left in the conf, which
                    // may be a mix no profile would hold.
                    dlg_refresh(nullptr, &cb.fd->dp);
                }
            } catch (const Stop &e) {
                // A second stop would abort: report the first and end.
                fatal_set_handler(nullptr);
                FAIL() << m.name << " seed " << seed << " at " << where << ": " << e.what();
            }
        }
    }
    fatal_set_handler(nullptr);
    // Guards against a loop that passes because it showed next to nothing. Ten modes with 12 seeds
    // make 120 boxes, so this asks for more than eight panels a box on average.
    EXPECT_GT(panels_shown, 1000);
}

}  // namespace
