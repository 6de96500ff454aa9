/*
 * Builds the command line that starts the tool for one hop, as a single UTF-16 string in the
 * caller's buffer. tool_find picks the executable, hop_build_args appends the options one after
 * another through cmdline_append_arg, and hop_command_preview joins both for display. Nothing is
 * kept between calls. The first character of the buffer tells cmdline_append_arg whether a blank
 * is due, so a buffer must hold an empty string before the first argument. When hop_build_args
 * returns false, the same buffer carries an error text, so its result must be checked before the
 * text is used as arguments.
 */
#include "tunnel-manager/tunnel_cmdline.h"

#include <string_view>

#include "tunnel-manager/tunnel_platform.h"
#include "tunnel-manager/tunnel_text.h"

namespace {

constexpr std::u16string_view TOOL_NAME = u"tarko.exe";
constexpr std::u16string_view LOOPBACK = u"127.0.0.1";

bool is_absolute_tool_path(std::u16string_view p)
{
    return (!p.empty() && p[0] == u'\\') || (p.size() >= 2 && p[1] == u':');
}

// "X:\", "X:/" or a UNC path "\\server": a folder that does not depend on the current one.
bool is_absolute_dir(std::u16string_view d)
{
    // "C:\tools" passes, while "C:tools" and a bare "C:" lack the separator in third place and are
    // refused: Windows resolves those against the drive's current folder.
    if (d.size() >= 3 && d[1] == u':' && (d[2] == u'\\' || d[2] == u'/'))
        return true;
    return d.size() >= 2 && (d[0] == u'\\' || d[0] == u'/') && (d[1] == u'\\' || d[1] == u'/');
}

// Lets a file name be appended directly. An empty folder stays empty, since a lone backslash would
// mean the root of the current drive.
std::u16string with_separator(std::u16string_view d)
{
    std::u16string s(d);
    if (!s.empty() && s.back() != u'\\' && s.back() != u'/')
        s += u'\\';
    return s;
}

void append(char16_t *out, size_t size, std::u16string_view arg)
{
    std::u16string a(arg);
    cmdline_append_arg(out, size, a.c_str());
}

// Replaces the arguments built so far with the message.
bool fail(char16_t *out, size_t size, std::u16string_view text)
{
    text_copy(out, text, size);
    return false;
}

}  // namespace

std::vector<std::u16string> tool_search_dirs(const std::u16string &system_dir,
                                             const std::u16string &windows_dir,
                                             const std::u16string &path_variable)
{
    std::vector<std::u16string> dirs;
    for (const std::u16string &d : {system_dir, windows_dir})
        if (is_absolute_dir(d))
            dirs.push_back(with_separator(d));
    std::u16string_view rest = path_variable;
    while (!rest.empty()) {
        size_t semi = rest.find(u';');
        std::u16string_view entry = text_trimmed(rest.substr(0, semi));
        // The last entry has no semicolon after it, so the rest is emptied by hand: npos + 1 wraps
        // to 0, which would yield the same entry for ever.
        rest = semi == std::u16string_view::npos ? std::u16string_view() : rest.substr(semi + 1);
        // A PATH entry may be written in quotes; left on, the quote would be its first character
        // and is_absolute_dir would refuse it. The length test keeps a lone quote from counting as
        // both ends.
        if (entry.size() >= 2 && entry.front() == u'"' && entry.back() == u'"')
            entry = entry.substr(1, entry.size() - 2);
        if (is_absolute_dir(entry))
            dirs.push_back(with_separator(entry));
    }
    return dirs;
}

// A configured path settles the matter: whether or not the file exists, no other place is tried
// and out receives that path. Otherwise the program's own folder comes before the search folders,
// and out is empty when nothing is found.
bool tool_find(const Tunnel *t, char16_t *out, size_t size)
{
    std::u16string dir = module_dir();
    std::u16string path;
    if (t->tool_path[0]) {
        path = is_absolute_tool_path(t->tool_path) ? std::u16string(t->tool_path)
                                                   : dir + t->tool_path;
        text_copy(out, path, size);
        return tfile_exists(path.c_str());
    }
    path = dir + std::u16string(TOOL_NAME);
    // With an empty folder the path would be the bare file name, which is looked up in the current
    // folder.
    if (!dir.empty() && tfile_exists(path.c_str())) {
        text_copy(out, path, size);
        return true;
    }
    for (const std::u16string &d :
         tool_search_dirs(tunnel_system_dir(), tunnel_windows_dir(), tunnel_path_variable())) {
        path = d + std::u16string(TOOL_NAME);
        if (tfile_exists(path.c_str())) {
            text_copy(out, path, size);
            return true;
        }
    }
    text_copy(out, u"", size);
    return false;
}

void cmdline_append_arg(char16_t *line, size_t size, const char16_t *arg)
{
    std::u16string_view a(arg ? arg : u"");
    std::u16string s;
    if (line[0])
        s += u' ';
    // Backslashes alone need no quoting. An empty argument does, or it would vanish from the line
    // instead of arriving as "".
    if (!a.empty() && a.find_first_of(u" \t\"") == std::u16string_view::npos) {
        s += a;
    } else {
        s += u'"';
        // A run of backslashes is held back until the next character shows whether it must be
        // doubled. One backslash before a quote becomes 1 * 2 + 1 = 3 and then the quote; before a
        // letter it stays one.
        size_t backslashes = 0;
        for (char16_t c : a) {
            if (c == u'\\') {
                backslashes++;
                continue;
            }
            // Backslashes before a quote are doubled and the quote escaped.
            s.append(c == u'"' ? backslashes * 2 + 1 : backslashes, u'\\');
            backslashes = 0;
            s += c;
        }
        s.append(backslashes * 2, u'\\');
        s += u'"';
    }
    text_append(line, s, size);
}

bool hop_build_args(const Tunnel *t, int index, bool preview, const char16_t *temp_profile,
                    char16_t *out, size_t size)
{
    text_copy(out, u"", size);
    const Hop &h = t->hops[index];
    bool via = h.via_previous && index > 0;
    bool profile = h.profile[0] != 0;
    // hop_start writes the profile copy under this same condition, so the two tests must change
    // together.
    bool copy = profile && (via || h.host[0]);
    append(out, size, u"-ssh");
    append(out, size, u"-v");
    append(out, size, u"-N");
    if (profile) {
        append(out, size, u"-load");
        bool temp = copy && !preview && temp_profile && temp_profile[0];
        append(out, size, temp ? temp_profile : h.profile);
    }
    // Such a hop connects to the local end of the forwarding that the previous hop opens, so
    // jump_port is used here and h.port is not.
    if (via) {
        if (h.jump_port > 0) {
            append(out, size, u"-P");
            append(out, size, text_number(h.jump_port));
        }
    } else if (profile) {
        int port = h.port;
        if (port <= 0) {
            ProfileTarget p;
            profile_read(h.profile, &p);
            port = p.port > 0 ? p.port : PORT_DEFAULT;
        }
        append(out, size, u"-P");
        append(out, size, text_number(port));
    } else if (h.host[0]) {
        if (h.port > 0) {
            append(out, size, u"-P");
            append(out, size, text_number(h.port));
        }
    } else {
        return fail(out, size, u"Host name or session profile missing.");
    }
    if (h.user[0]) {
        append(out, size, u"-l");
        append(out, size, h.user);
    }
    if (h.key_file[0]) {
        append(out, size, u"-i");
        append(out, size, h.key_file);
    }
    for (int i = 0; i < h.forward_count; i++) {
        const Forward &f = h.forwards[i];
        if (f.type == ForwardType::Dynamic) {
            append(out, size, u"-D");
            append(out, size, f.listen);
        } else {
            append(out, size, f.type == ForwardType::Remote ? u"-R" : u"-L");
            append(out, size, std::u16string(f.listen) + u":" + f.destination);
        }
    }
    if (index + 1 < t->hop_count && t->hops[index + 1].via_previous) {
        const Hop &next = t->hops[index + 1];
        char16_t host[TEXT_SHORT];
        int port = 0;
        hop_effective_target(&next, host, TEXT_SHORT, &port, nullptr, 0);
        if (!host[0])
            return fail(out, size, u"Hop " + text_number(index + 2) + u" has no target host.");
        std::u16string target(host);
        // Colons separate the parts of a forwarding, so an IPv6 address such as ::1 goes in as
        // [::1].
        if (target.find(u':') != std::u16string::npos && target[0] != u'[')
            target = u"[" + target + u"]";
        append(out, size, u"-L");
        append(out, size, std::u16string(LOOPBACK) + u":" + text_number(next.jump_port) + u":" +
                              target + u":" + text_number(port));
    }
    // Appended unquoted, so that the text can hold several options.
    if (h.extra[0]) {
        text_append(out, u" ", size);
        text_append(out, h.extra, size);
    }
    if (!profile)
        append(out, size, via ? std::u16string(LOOPBACK) : std::u16string(h.host));
    if (preview && copy) {
        std::u16string host = via ? std::u16string(LOOPBACK) : std::u16string(h.host);
        int port = via ? h.jump_port : h.port;
        if (port < 1)
            port = 0;
        std::u16string note = u"   [profile copy with host " + host;
        if (port)
            note += u", port " + text_number(port);
        text_append(out, note + u"]", size);
    }
    return true;
}

bool hop_command_preview(const Tunnel *t, int index, char16_t *out, size_t size)
{
    char16_t tool[TEXT_LONG];
    // The preview also works without the tool on disk: it then shows the configured path or the
    // bare name.
    if (!tool_find(t, tool, TEXT_LONG))
        text_copy(tool, t->tool_path[0] ? t->tool_path : u"tarko.exe", TEXT_LONG);
    char16_t args[HOP_ARGS_SIZE];
    if (!hop_build_args(t, index, true, nullptr, args, HOP_ARGS_SIZE)) {
        text_copy(out, args, size);
        return false;
    }
    text_copy(out, u"", size);
    cmdline_append_arg(out, size, tool);
    text_append(out, u" ", size);
    text_append(out, args, size);
    return true;
}
