// vantulr: for now, start-up opens the configuration box with the built-in defaults. The
// terminal window is not built yet, so Open reports the chosen destination and ends.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dialog.h"
#include "dialog_engine.h"
#include "utils/conf.h"
#include "utils/fatal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/windlg.h"
#include "windows/winsys.h"

namespace {

const char appname[] = "Vantu Larimon";

void load_builtin_defaults(Conf *conf)
{
    for (int k = 0; k < CONF_N_KEYS; k++) {
        const ConfKeyInfo &info = conf_key_info[k];
        if (info.subkey_type != CONF_TYPE_NONE)
            continue;
        switch (info.value_type) {
        case CONF_TYPE_BOOL:
            conf_set_bool(conf, k, info.default_int != 0);
            break;
        case CONF_TYPE_INT:
            conf_set_int(conf, k, info.default_int);
            break;
        case CONF_TYPE_STR:
        case CONF_TYPE_STR_AMBI:
            conf_set_str(conf, k, info.default_str ? info.default_str : "");
            break;
        case CONF_TYPE_UTF8:
            conf_set_utf8(conf, k, info.default_str ? info.default_str : "");
            break;
        case CONF_TYPE_FILENAME: {
            Filename *fn = filename_from_str(info.default_str ? info.default_str : "");
            conf_set_filename(conf, k, fn);
            filename_free(fn);
            break;
        }
        case CONF_TYPE_FONT: {
            FontSetting *fs = font_new(info.default_str ? info.default_str : "", false, 10, 0);
            conf_set_font(conf, k, fs);
            font_free(fs);
            break;
        }
        default:
            break;
        }
    }
}

// Until the settings panels exist: the destination and the button row.
void host_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = static_cast<Conf *>(data);
    if (event == EVENT_REFRESH) {
        dlg_editbox_set(ctrl, dp, conf_get_str(conf, CONF_HostName));
    } else if (event == EVENT_VALCHANGE) {
        char *s = dlg_editbox_get(ctrl, dp);
        conf_set_str(conf, CONF_HostName, s);
        mem_free(s);
    }
}

void port_handler(control *ctrl, dlgparam *dp, void *data, int event)
{
    Conf *conf = static_cast<Conf *>(data);
    if (event == EVENT_REFRESH) {
        int port = conf_get_int(conf, CONF_PortNumber);
        char *s = port ? str_printf("%d", port) : str_dup("");
        dlg_editbox_set(ctrl, dp, s);
        mem_free(s);
    } else if (event == EVENT_VALCHANGE) {
        char *s = dlg_editbox_get(ctrl, dp);
        conf_set_int(conf, CONF_PortNumber, std::atoi(s));
        mem_free(s);
    }
}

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

void build_panels(controlbox *b, bool midsession, int, int)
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

    char *title = str_printf("Basic options for your %s session", appname);
    ctrl_add_title(b, "Session", title);
    mem_free(title);
    s = ctrl_getset(b, "Session", "hostport", "Specify the destination you want to connect to");
    ctrl_columns(s, 2, 75, 25);
    control *c = ctrl_editbox(s, "Host Name (or IP address)", 'n', 100, "config-hostname",
                              host_handler, ctrl_ctx_int(0), ctrl_ctx_int(0));
    c->column = 0;
    c = ctrl_editbox(s, "Port", 'p', 100, "config-hostname", port_handler, ctrl_ctx_int(0),
                     ctrl_ctx_int(0));
    c->column = 1;
    ctrl_columns(s, 1, 100);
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
    load_builtin_defaults(conf);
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
