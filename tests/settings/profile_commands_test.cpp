// The question about the local commands of a profile from outside the profile tree.
#include "settings/profile_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "settings/session_tree.h"
#include "settings/settings.h"
#include "settings/settings_conf.h"
#include "settings/storage.h"
#include "tests/settings/scratch.h"
#include "utils/conf.h"
#include "utils/memory.h"
#include "utils/strbuf.h"

namespace {

// Checks when a profile's local commands (before connecting, as the proxy, as the authentication
// plugin) lead to a question, and what it says. save() writes a profile or the Default Settings,
// profile_commands_load reads the profile into conf, and profile_commands_question then gives the
// text or null. The answer depends on conf, the saved tree or recent list, the Default Settings
// and state that the load leaves outside conf. So a load must come before the question, and
// profile_commands_forget or profile_commands_refused ends what the load began.
struct Commands {
    const char *preconnect = "";
    int proxy_method = 0;
    const char *proxy_command = "";
    const char *auth_plugin = "";
};

// One conf serves all loads of a test, so a load must replace what an earlier case or load put
// there.
struct ProfileCommands : scratch::ScratchTest {
    ConfPtr conf{conf_new()};

    void TearDown() override
    {
        // What a load remembers lives outside the fixture and would reach the next test. It is
        // dropped while the scratch folder is still the program folder.
        profile_commands_forget();
        ScratchTest::TearDown();
    }
    // Saves the commands as a profile (name "Default Settings" for those).
    std::string save(const std::string &name, const Commands &c)
    {
        ConfPtr p(conf_new());
        // With no reader the settings take their built-in defaults, so a saved profile differs
        // from another just in the values set below.
        load_open_settings(nullptr, p.get());
        conf_set_str(p.get(), CONF_HostName, "host.example");
        conf_set_str(p.get(), CONF_PreConnectCommand, c.preconnect);
        conf_set_int(p.get(), CONF_ProxyMethod, c.proxy_method);
        conf_set_str(p.get(), CONF_ProxyTelnetCommand, c.proxy_command);
        conf_set_str(p.get(), CONF_AuthPlugin, c.auth_plugin);
        // The Default Settings are saved by name; any other name becomes a file in the scratch
        // folder. The returned text is what the load and the tree must be given.
        std::string where = name == DEFAULT_SETTINGS_NAME ? name : path(name);
        char *err = save_settings(where.c_str(), p.get());
        EXPECT_EQ(err, nullptr) << err;
        mem_free(err);
        return where;
    }
    // Once a tree is saved, the recent list no longer stands in for it.
    void put_in_tree(const std::string &profile)
    {
        SessionTree *t = sesstree_load();
        sesstree_add_profile(t, 0, profile.c_str());
        char *err = sesstree_save(t);
        EXPECT_EQ(err, nullptr) << err;
        mem_free(err);
        sesstree_free(t);
    }
    std::string question()
    {
        char *q = profile_commands_question(conf.get());
        // A null result becomes visible text, so a failed comparison can print it. The allocated
        // question is copied before it is freed.
        std::string s = q ? q : "(none)";
        mem_free(q);
        return s;
    }
    std::vector<std::string> recent()
    {
        std::vector<std::string> out;
        RecentProfilesEnum *e = recent_profiles_enum_start();
        StrbufPtr sb(strbuf_new());
        while (recent_profiles_enum_next(e, sb.get())) {
            out.push_back(sb->s);
            // The buffer is shared by all entries, so it is emptied before the next one is
            // fetched.
            strbuf_truncate(sb.get(), 0);
        }
        recent_profiles_enum_finish(e);
        return out;
    }
};

const char PROXY[] = "nc -q0 %host %port";
const char HOOK[] = "cmd /c echo hello";
const char PLUGIN[] = "C:\\Tools\\authhelper.exe --realm EXAMPLE";

// One row of the table: what is saved, what is changed after the load and which texts the question
// must contain.
struct Case {
    const char *what;
    Commands profile;
    Commands defaults;
    bool in_tree;
    std::function<void(Conf *)> after_load;  // what the command line changes afterwards
    std::vector<std::string> asked;          // texts the question shows; empty: no question
};

// Commands lists the command before connecting, the proxy method, the proxy command and the
// plug-in; members left out stay empty or 0. Method 5 uses the proxy command here, 3 and 0 do not.
// If the defaults hold the same command with method 0, the profile's 5 is what makes it run, so
// the question is still asked. A command that replaces the profile's own after the load is not
// asked about.
const Case cases[] = {
    {"downloaded profile with a local proxy command", {"", 5, PROXY}, {}, false, nullptr,
     {"As the proxy: nc -q0 %host %port\n", "this command", "Run it"}},
    {"downloaded profile with a command before connecting", {HOOK, 0, ""}, {}, false, nullptr,
     {"Before connecting: cmd /c echo hello\n"}},
    {"both", {HOOK, 5, PROXY}, {}, false, nullptr,
     {"Before connecting: cmd /c echo hello\nAs the proxy: nc", "these commands", "Run them"}},
    {"profile from the tree", {HOOK, 5, PROXY}, {}, true, nullptr, {}},
    {"a proxy command that is not used", {"", 3, PROXY}, {}, false, nullptr, {}},
    {"the Default Settings' own commands", {HOOK, 5, PROXY}, {HOOK, 5, PROXY}, false, nullptr, {}},
    {"the Default Settings' command, the profile's method", {"", 5, PROXY}, {"", 0, PROXY}, false,
     nullptr, {"As the proxy: nc"}},
    {"the command line's own proxy command", {"", 5, PROXY}, {}, false,
     [](Conf *c) { conf_set_str(c, CONF_ProxyTelnetCommand, "tarko jump -nc %host:%port"); }, {}},
    {"downloaded profile with an authentication plug-in", {"", 0, "", PLUGIN}, {}, false, nullptr,
     {"As the authentication plugin: C:\\Tools\\authhelper.exe --realm EXAMPLE\n", "this command",
      "Run it"}},
    {"all three", {HOOK, 5, PROXY, PLUGIN}, {}, false, nullptr,
     {"Before connecting: cmd /c echo hello\nAs the proxy: nc -q0 %host %port\nAs the "
      "authentication plugin: C:", "these commands", "Run them"}},
    {"the Default Settings' own plug-in", {"", 0, "", PLUGIN}, {"", 0, "", PLUGIN}, false, nullptr,
     {}},
    {"the command line switches the plug-in off", {"", 0, "", PLUGIN}, {}, false,
     [](Conf *c) { conf_set_str(c, CONF_AuthPlugin, ""); }, {}},
    {"the command line switches the proxy off", {HOOK, 5, PROXY}, {}, false,
     [](Conf *c) { conf_set_int(c, CONF_ProxyMethod, 0); }, {"Before connecting", "this command"}},
};

TEST_F(ProfileCommands, Question)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string profile = save("site.vantu", c.profile);
        std::filesystem::remove(ini_file());  // saving put it on the recent list
        // Saved after the removal, because the Default Settings are a section of that same file.
        save(DEFAULT_SETTINGS_NAME, c.defaults);
        if (c.in_tree)
            put_in_tree(profile);
        // The load comes before after_load, as a command line's changes would be overwritten by a
        // later load.
        ASSERT_TRUE(profile_commands_load(profile.c_str(), conf.get()));
        if (c.after_load)
            c.after_load(conf.get());
        std::string q = question();
        if (c.asked.empty()) {
            EXPECT_EQ(q, "(none)");
        } else {
            // The question must name the profile by its full path besides showing the commands.
            EXPECT_NE(q.find(profile), std::string::npos) << q;
            for (const std::string &text : c.asked)
                EXPECT_NE(q.find(text), std::string::npos) << q;
        }
        // Takes away the defaults, the tree and the recent list, so the next case does not inherit
        // them.
        std::filesystem::remove(ini_file());
    }
}

// The load itself puts the profile on the recent list, which stands in for the tree when none
// was saved: that must not make the profile trusted, and a refusal takes it off again.
TEST_F(ProfileCommands, RecentListOfTheLoadDoesNotCount)
{
    std::string profile = save("site.vantu", {"", 5, PROXY});
    // Saving has already listed the profile; without the removal it would count as known before
    // the load.
    std::filesystem::remove(ini_file());
    ASSERT_TRUE(profile_commands_load(profile.c_str(), conf.get()));
    EXPECT_NE(question(), "(none)");
    EXPECT_EQ(recent().size(), 1u);
    // Refusing ends the pending question and also removes the entry that the load made, so the
    // next load would ask again.
    profile_commands_refused();
    EXPECT_EQ(question(), "(none)");
    EXPECT_TRUE(recent().empty());

    // Agreed once, the profile stays on the recent list and so in the tree.
    ASSERT_TRUE(profile_commands_load(profile.c_str(), conf.get()));
    // Ends the pending question too but leaves the recent entry, so the load that follows finds
    // the profile already listed.
    profile_commands_forget();
    EXPECT_EQ(question(), "(none)");
    ASSERT_TRUE(profile_commands_load(profile.c_str(), conf.get()));
    EXPECT_EQ(question(), "(none)");
}

// A later load replaces what an earlier one left.
TEST_F(ProfileCommands, LaterLoadReplaces)
{
    // Both profiles hold the same command, so being in the tree is the one thing that can make
    // their answers differ.
    std::string outside = save("outside.vantu", {"", 5, PROXY});
    std::string own = save("own.vantu", {"", 5, PROXY});
    // Both saves were put on the recent list. Left there, it could stand in for the tree when
    // put_in_tree loads it, and bring in the outside profile as well.
    std::filesystem::remove(ini_file());
    put_in_tree(own);
    ASSERT_TRUE(profile_commands_load(outside.c_str(), conf.get()));
    EXPECT_NE(question(), "(none)");
    ASSERT_TRUE(profile_commands_load(own.c_str(), conf.get()));
    EXPECT_EQ(question(), "(none)");
    // A file that cannot be opened makes the load return false.
    EXPECT_FALSE(profile_commands_load(path("missing.vantu").c_str(), conf.get()));
}

}  // namespace
