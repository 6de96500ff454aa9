// vantulr: for now, start-up opens the configuration box with the default settings. The
// terminal window is not built yet, so Open reports the chosen destination and ends.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dialog.h"
#include "config.h"
#include "dialog_engine.h"
#include "settings_conf.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/windlg.h"
#include "windows/winsys.h"

namespace {

control *open_button, *cancel_button;

void button_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    if (event != EVENT_ACTION)
        return;
    Conf *conf = static_cast<Conf *>(data);
    if (ctrl == cancel_button) {
        dlg_end(dp, 0);
    } else if (conf_has_destination(conf)) {
        dlg_end(dp, 1);
    } else {
        dlg_beep(dp);
    }
}

void build_panels(controlbox *b, bool midsession, int protocol, int protcfginfo)
{
    controlset *s = ctrl_getset(b, "", "", "");
    ctrl_columns(s, 5, 20, 20, 20, 20, 20);
    open_button = ctrl_pushbutton(s, midsession ? "Apply" : "Open", midsession ? 'a' : 'o',
                                  nullptr, button_handler, ctrl_ctx_int(0));
    open_button->button.isdefault = true;
    open_button->column = 3;
    cancel_button = ctrl_pushbutton(s, "Cancel", 'c', nullptr, button_handler, ctrl_ctx_int(0));
    cancel_button->button.iscancel = true;
    cancel_button->column = 4;

    config_box_build(b, midsession, protocol, protcfginfo);
}

const ConfigBoxPanels panels = {build_panels, nullptr};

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
