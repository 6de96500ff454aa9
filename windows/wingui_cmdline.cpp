// The terminal program's command line: a saved session after an at-sign, a handed-over
// configuration, or options and a host.
#include "windows/wingui.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "dialog/config.h"
#include "proxy/backend.h"
#include "settings/cmdline.h"
#include "settings/profile_commands.h"
#include "settings/settings_conf.h"
#include "settings/storage.h"
#include "utils/backend_info.h"
#include "utils/conf.h"
#include "utils/marshal.h"
#include "utils/memory.h"
#include "utils/str.h"
#include "windows/windlg.h"
#include "windows/wingui_dialogs.h"
#include "windows/winsys.h"

// Turns the command line into a filled Conf before a session starts. process_cmdline loads the
// default settings, tries a session after an at-sign, then a configuration handed over in shared
// memory, and falls back to process_arguments when neither loaded. If the at-sign session or the
// arguments give no host, the configuration box asks for one, and cancelling it ends the program.
// Saved options take effect in cmdline_run_saved, which must run before the argument list is
// freed. The demo globals carry the demonstrations' input and output names past parsing.
strbuf *demo_terminal_data;
char *demo_terminal_output;
char *demo_config_box_output;
const char demo_host_name[] = "demo.vantu.invalid";

namespace {

void cmdline_error_handler(const char *message)
{
    // Passing the message through %s keeps percent signs in it from being read as format
    // directives.
    cmdline_error_box("%s", message);
}

void run_config_or_exit(Conf *conf)
{
    if (!run_config_box(conf))
        cleanup_and_exit(0);
}

// The "&%p:%u" hand-over; false when the text is not one or the mapping cannot be read.
bool read_handed_over(Conf *conf, const char *text)
{
    void *handle_value = nullptr;
    unsigned length = 0;
    // Both fields must convert: "&0000000000000123:4096" gives handle 0x123 and a view of 4096
    // bytes, while "&work" is refused and process_cmdline goes on to the arguments.
    if (std::sscanf(text, "&%p:%u", &handle_value, &length) != 2)
        return false;
    HANDLE mapping = static_cast<HANDLE>(handle_value);
    void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, length);
    if (!view)
        return false;
    // src reads straight from the view, so deserialising must finish before the unmap. View and
    // handle are released before the result is tested, because fatal_error_box does not return.
    ByteSource src = byte_source_of(ptrlen_make(view, length));
    bool ok = conf_deserialise(conf, &src);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    if (!ok)
        fatal_error_box("Serialised configuration data was invalid");
    return true;
}

void cleanup_option()
{
    char *text = str_printf("This procedure will delete the settings file\n"
                            "vantulr.ini of %s (Default Settings,\n"
                            "known host keys, list of recent sessions ...)\n"
                            "and the random seed file vantulr.rnd in the\n"
                            "program folder. Session profile files (*.vantu)\n"
                            "are not touched.\n\n"
                            "Are you really sure you want to continue?",
                            appname);
    char *caption = str_printf("%s Warning", appname);
    // MB_DEFBUTTON2 makes No the default button. The program exits after either answer, so no
    // session follows this option.
    int answer = message_box(nullptr, text, caption,
                             MB_YESNO | MB_DEFBUTTON2 | MB_ICONWARNING, false, 4);
    mem_free(caption);
    mem_free(text);
    if (answer == IDYES)
        cleanup_all();
    std::exit(0);
}

// A profile from outside the profile tree that would run a local command: ask once, showing
// the command; anything but Yes ends the program before it runs.
void confirm_profile_commands(const Conf *conf)
{
    char *question = profile_commands_question(conf);
    if (!question)
        return;
    char *caption = str_printf("%s Security Alert", appname);
    int answer = message_box(nullptr, question, caption, MB_YESNO | MB_DEFBUTTON2 | MB_ICONWARNING,
                             false, 0);
    mem_free(caption);
    mem_free(question);
    if (answer != IDYES) {
        profile_commands_refused();
        cleanup_and_exit(0);
    }
    profile_commands_forget();
}

void read_demo_input(const char *input)
{
    // Binary mode keeps line ends and control bytes as they stand in the file.
    FILE *fp = std::fopen(input, "rb");
    if (!fp)
        cmdline_error_box("can't open input file '%s'", input);
    // An empty file still leaves a non-null buffer, and process_cmdline tests only the pointer, so
    // the demonstration settings still apply.
    demo_terminal_data = strbuf_new();
    char block[4096];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, fp)) > 0)
        put_data(demo_terminal_data, block, n);
    std::fclose(fp);
}

// The options, in order; afterwards the saved options apply.
void process_arguments(Conf *conf)
{
    CmdlineArgList *args = cmdarg_list_from_process();
    for (size_t i = 0; i < args->nargs; i++) {
        CmdlineArg *arg = args->args[i];
        CmdlineArg *next = i + 1 < args->nargs ? args->args[i + 1] : nullptr;
        int used = cmdline_process_param(arg, next, 1, conf);
        const char *p = cmdarg_text(arg);
        if (used == -2)
            cmdline_error_box("option \"%s\" requires an argument", p);
        if (used > 0) {
            // used counts the option itself and the loop adds one, so only the rest is skipped:
            // used 2 at i = 3 moves i to 4, and the next turn starts at 5.
            i += static_cast<size_t>(used - 1);
            continue;
        }
        if (!std::strcmp(p, "-cleanup")) {
            cleanup_option();
        } else if (!std::strcmp(p, "-pgpfp")) {
            show_release_key_fingerprints(nullptr);
            std::exit(0);
        } else if (!std::strcmp(p, "-host-ca") || !std::strcmp(p, "--host-ca") ||
                   !std::strcmp(p, "-host_ca") || !std::strcmp(p, "--host_ca")) {
            run_ca_config_box(nullptr, ca_config_box_build);
            std::exit(0);
        } else if (!std::strcmp(p, "-demo-config-box")) {
            if (!next)
                cmdline_error_box("%s expects an output filename", p);
            // A copy, because the argument list is freed before the box uses the name.
            demo_config_box_output = str_dup(cmdarg_text(next));
            i++;
        } else if (!std::strcmp(p, "-demo-terminal")) {
            // Both names must exist: with i = 0, three arguments make indexes 1 and 2 valid, while
            // two arguments give 0 + 2 >= 2 and an error.
            if (i + 2 >= args->nargs)
                cmdline_error_box("%s expects input and output filenames", p);
            const char *input = cmdarg_text(args->args[i + 1]);
            demo_terminal_output = str_dup(cmdarg_text(args->args[i + 2]));
            i += 2;
            read_demo_input(input);
        } else if (*p == '-') {
            cmdline_error_box("unknown option \"%s\"", p);
        } else {
            cmdline_error_box("unexpected argument \"%s\"", p);
        }
    }
    cmdline_run_saved(conf);
    // The saved options refer to the arguments: free them only now.
    cmdarg_list_free(args);

    if (demo_config_box_output) {
        config_box_set_demo_file(demo_config_box_output);
        load_open_settings(nullptr, conf);
        conf_set_str(conf, CONF_HostName, demo_host_name);
        run_config_box(conf);
        cleanup_and_exit(0);
    }
}

}  // namespace

void process_cmdline(Conf *conf, const char *cmdline)
{
    cmdline_set_error_handler(cmdline_error_handler);
    settings_set_default_protocol(PROT_SSH);
    settings_set_default_port(22);
    conf_set_int(conf, CONF_LogType, 0);
    load_settings(nullptr, conf);

    const char *p = cmdline ? cmdline : "";
    while (*p == ' ' || *p == '\t')
        p++;
    // The prefix counts only at the end of the text or before another & or @: "&R@work" leaves
    // "@work", while "&Rwork" is not stripped.
    if (p[0] == '&' && p[1] == 'R' && (!p[2] || p[2] == '&' || p[2] == '@')) {
        process_acl_restrict();
        p += 2;
    }

    bool loaded = false;
    if (*p == '@') {
        char *name = str_dup(p + 1);
        size_t len = std::strlen(name);
        while (len > 0 && (name[len - 1] == ' ' || name[len - 1] == '\t'))
            name[--len] = '\0';
        // Trailing blanks are cut first, so "@work " looks for "work". If the load fails, loaded
        // stays false and process_arguments parses the process's own argument list instead of p.
        loaded = profile_commands_load(name, conf);
        mem_free(name);
        if (loaded) {
            if (!conf_has_destination(conf))
                run_config_or_exit(conf);
            cmdline_run_saved(conf);
        }
    }
    if (!loaded && *p == '&') {
        loaded = read_handed_over(conf, p);
        if (loaded)
            cmdline_run_saved(conf);
    }
    if (!loaded)
        process_arguments(conf);

    if (demo_terminal_data) {
        load_open_settings(nullptr, conf);
        conf_set_str(conf, CONF_HostName, demo_host_name);
        conf_set_int(conf, CONF_CloseOnExit, 1);
    } else if (!loaded && !cmdline_host_ok(conf)) {
        run_config_or_exit(conf);
    }
    conf_canonicalise_host(conf);
    // Comes last so that it judges the final settings, after the options and any changes made in
    // the configuration box.
    confirm_profile_commands(conf);
}
