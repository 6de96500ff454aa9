// vantulr: for now, start-up opens the configuration box with the default settings. The
// terminal window is not built yet, so Open reports the chosen destination and ends.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dialog.h"
#include "config.h"
#include "config_profiles.h"
#include "dialog_engine.h"
#include "settings_conf.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/win_assoc.h"
#include "windows/windlg.h"
#include "windows/winsys.h"

namespace {

void build_panels(controlbox *b, bool midsession, int protocol, int protcfginfo)
{
    config_box_build(b, midsession, protocol, protcfginfo);
    profile_panel_build(b, midsession);
}

void run_host_ca_box(dlgparam *dp)
{
    run_ca_config_box(dp, ca_config_box_build);
}

const ConfigPlatform platform = {nullptr, nullptr, nullptr, run_host_ca_box};

const ConfigBoxPanels panels = {build_panels, win_config_box_additions};

void fatal_box(FatalKind kind, const char *message)
{
    if (kind == FatalKind::OutOfMemory)
        fatal_message_box("Out of memory");
    fatal_message_box(message);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    fatal_set_handler(fatal_box);
    dll_search_path_harden();
    if (!common_controls_load())
        fatal_message_box("Unable to load the common controls (comctl32.dll)");
    config_box_set_panels(&panels);
    config_set_platform(&platform);

    CmdlineArgList *args = cmdarg_list_from_process();
    Conf *conf = conf_new();
    load_open_settings(nullptr, conf);
    for (size_t i = 0; i < args->nargs; i++) {
        const char *a = cmdarg_text(args->args[i]);
        if (!std::strcmp(a, "-demo-config-box") && i + 1 < args->nargs) {
            config_box_set_demo_file(cmdarg_text(args->args[++i]));
            conf_set_str(conf, CONF_HostName, "demo.example.com");
        } else {
            std::fprintf(stderr, "vantulr: option \"%s\" is not handled yet\n", a);
            return 1;
        }
    }
    bool open = run_config_box(conf);
    if (open) {
        std::printf("vantulr: would connect to %s port %d\n", conf_destination(conf),
                    conf_get_int(conf, CONF_PortNumber));
        std::fflush(stdout);
    }
    conf_destroy(conf);
    cmdarg_list_free(args);
    return 0;
}
