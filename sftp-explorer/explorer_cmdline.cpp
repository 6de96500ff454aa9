/*
 * Turns a process command line into a loaded configuration in three steps. explorer_cmdline_rest
 * cuts off the program name, explorer_cmdline_parse sorts what remains into an
 * ExplorerCommandLine, and explorer_cmdline_apply acts on that through the caller's hooks and
 * Conf. Text that starts with "&" is a hand-over whose numbers read_mapping extracts; other text,
 * including what follows a lone "&R", goes to parse_argument. Parsing changes nothing outside its
 * result, so the access restriction and all loading wait for the last step.
 */
#include "sftp-explorer/explorer_cmdline.h"

#include <cstring>

#include "settings/settings.h"
#include "settings/settings_conf.h"
#include "utils/charset.h"
#include "utils/conf.h"
#include "utils/conf_keys.h"
#include "utils/memory.h"

namespace {

// Sixteen hexadecimal digits fill the 64 bits of the handle exactly; one more would overflow it.
constexpr size_t HANDLE_DIGITS_MAX = 16;
// Ten digits are enough for 4294967295, the largest length accepted, and cannot overflow the
// 64-bit sum before that range is checked.
constexpr size_t LENGTH_DIGITS_MAX = 10;
constexpr char LOAD_OPTION[] = "-load";

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%p:%u" at text[i]: the handle in hexadecimal, the length in decimal.
bool read_mapping(const std::string &text, size_t i, ExplorerCommandLine *cmd, size_t *end)
{
    // The prefix is optional because C libraries differ in whether "%p" prints it.
    if (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0)
        i += 2;
    size_t digits = 0;
    uint64_t handle = 0;
    for (; i < text.size() && hex_value(text[i]) >= 0; i++, digits++) {
        if (digits == HANDLE_DIGITS_MAX)
            return false;
        handle = handle * 16 + static_cast<uint64_t>(hex_value(text[i]));
    }
    if (digits == 0 || i >= text.size() || text[i] != ':')
        return false;
    i++;
    digits = 0;
    uint64_t length = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++, digits++) {
        if (digits == LENGTH_DIGITS_MAX)
            return false;
        length = length * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (digits == 0 || length > 0xFFFFFFFFu)
        return false;
    // The results are written only once both numbers are valid. "1A4:2048" gives mapping 420 and
    // length 2048, and *end is the position after the last digit.
    cmd->mapping = handle;
    cmd->length = length;
    *end = i;
    return true;
}

void parse_argument(const std::string &text, ExplorerCommandLine *cmd)
{
    size_t i = 0;
    size_t n = std::strlen(LOAD_OPTION);
    // The option counts only with a blank behind it; a bare "-load" or "-loadx" is taken as an
    // ordinary argument.
    if (text.compare(0, n, LOAD_OPTION) == 0 && text.size() > n && is_blank(text[n])) {
        cmd->load_mode = true;
        i = n;
        while (i < text.size() && is_blank(text[i]))
            i++;
    }
    std::string arg = text.substr(i);
    while (!arg.empty() && is_blank(arg.back()))
        arg.pop_back();
    // Quotes go after the trimming, so blanks inside them survive. The size test keeps a single
    // quote character from serving as both ends of a pair.
    if (arg.size() > 1 && arg.front() == '"' && arg.back() == '"')
        arg = arg.substr(1, arg.size() - 2);
    // Nothing at all leaves the kind Empty, but "-load" followed only by blanks remains an
    // Argument with an empty name, so that applying it can report a failed load.
    if (!cmd->load_mode && arg.empty())
        return;
    cmd->kind = ExplorerArgKind::Argument;
    cmd->argument = arg;
}

}  // namespace

std::string explorer_cmdline_rest(const char16_t *command_line)
{
    const char16_t *p = command_line;
    // A quoted program name ends at the next quote, whatever blanks it has; an unquoted one ends
    // at the first blank. If the closing quote is missing, the rest is empty.
    if (*p == u'"') {
        p++;
        while (*p && *p != u'"')
            p++;
        if (*p)
            p++;
    } else {
        while (*p && *p != u' ' && *p != u'\t')
            p++;
    }
    while (*p == u' ' || *p == u'\t')
        p++;
    char *ansi = wide_to_str_cp(0, p, "?");
    std::string rest = ansi;
    mem_free(ansi);
    return rest;
}

ExplorerCommandLine explorer_cmdline_parse(const std::string &rest)
{
    ExplorerCommandLine cmd;
    if (rest.empty() || rest[0] != '&') {
        parse_argument(rest, &cmd);
        return cmd;
    }
    size_t i = 0;
    // What follows "&R" must be a space, "&" or the end. "&Rx" is therefore read as a mapping, and
    // fails because R is no hexadecimal digit.
    if (rest.compare(0, 2, "&R") == 0 && (rest.size() == 2 || rest[2] == ' ' || rest[2] == '&')) {
        cmd.restrict_acl = true;
        i = 2;
        while (i < rest.size() && rest[i] == ' ')
            i++;
        if (i == rest.size() || rest[i] != '&') {
            parse_argument(rest.substr(i), &cmd);
            return cmd;
        }
    }
    size_t end = 0;
    // i is at the "&" here: 0 without "&R", and 3 in "&R &1A4:2048", where the digits start at 4.
    if (!read_mapping(rest, i + 1, &cmd, &end)) {
        cmd.kind = ExplorerArgKind::BadHandover;
        return cmd;
    }
    cmd.kind = ExplorerArgKind::Handover;
    size_t open = rest.find('"', end);
    if (open != std::string::npos) {
        size_t close = rest.find('"', open + 1);
        // A path without a closing quote runs to the end of the text. Quotes at 10 and 15 enclose
        // the 15 - 10 - 1 = 4 characters from 11 on.
        std::string path = rest.substr(open + 1, close == std::string::npos
                                                     ? std::string::npos
                                                     : close - open - 1);
        if (is_session_profile_path(path.c_str()))
            cmd.profile_path = path;
    }
    return cmd;
}

ExplorerCmdlineResult explorer_cmdline_apply(const ExplorerCommandLine &cmd, Conf *conf,
                                             const ExplorerCmdlineHooks &hooks,
                                             std::string *profile_path, std::string *load_name)
{
    // Comes before any loading and applies even when the command line turns out to name no host.
    if (cmd.restrict_acl)
        hooks.restrict_acl();
    // Looks at conf when it is called, so it sees what the hand-over or load_settings has put
    // there.
    auto has_host = [conf] {
        return *conf_get_str(conf, CONF_HostName) ? ExplorerCmdlineResult::HasHost
                                                  : ExplorerCmdlineResult::NoHost;
    };
    switch (cmd.kind) {
    case ExplorerArgKind::Empty:
    case ExplorerArgKind::BadHandover:
        return ExplorerCmdlineResult::NoHost;
    case ExplorerArgKind::Handover:
        if (!hooks.read_handover(cmd.mapping, cmd.length, conf))
            return ExplorerCmdlineResult::NoHost;
        *profile_path = cmd.profile_path;
        return has_host();
    case ExplorerArgKind::Argument:
        break;
    }
    std::string name = cmd.argument;
    // Lets a profile be named without its extension; the completed name is also what *load_name
    // reports.
    if (cmd.load_mode && !is_session_profile_path(name.c_str()))
        name += SESSION_PROFILE_EXT;
    bool loaded = load_settings(name.c_str(), conf);
    // Without "-load" a failed load is no error, since the argument may be a host name.
    if (cmd.load_mode && !loaded) {
        *load_name = name;
        return ExplorerCmdlineResult::LoadFailed;
    }
    if (is_session_profile_path(name.c_str())) {
        char *full = full_path_name(name.c_str());
        *profile_path = std::strlen(full) <= EXPLORER_PROFILE_PATH_MAX ? full : name;
        mem_free(full);
    }
    // When loading left no host name, the argument itself becomes the host; this is how a plain
    // host on the command line works.
    if (!*conf_get_str(conf, CONF_HostName))
        conf_set_str(conf, CONF_HostName, name.c_str());
    return has_host();
}
