/*
 * Reads a pasted command line into the fields of a Hop. import_command empties the hop, splits the
 * text and finds where the tool's own arguments begin; import_args then walks them once, filling
 * user, host, port, key file, profile and forwards. Options without a field of their own go to the
 * extra options through extra_append, except the ones that are dropped. The first argument that is
 * not an option is the target.
 */
#include "tunnel-manager/tunnel_import.h"

#include <array>
#include <string_view>

#include "tunnel-manager/tunnel_cmdline.h"
#include "tunnel-manager/tunnel_platform.h"
#include "tunnel-manager/tunnel_text.h"

namespace {

constexpr size_t COLONS_MAX = 64;

// Options whose value is the next argument. If one were missing here, its value could be read as
// the host.
constexpr std::array<std::u16string_view, 20> VALUE_OPTIONS = {
    u"-P",      u"-l",         u"-i",          u"-L",  u"-R",     u"-D",       u"-load",
    u"-pw",     u"-pwfile",    u"-hostkey",    u"-m",  u"-proxycmd", u"-sercfg", u"-sshlog",
    u"-sshrawlog", u"-nc",     u"-cert",       u"-J",  u"-jumphost", u"-sessionlog",
};

constexpr std::array<std::u16string_view, 8> DROPPED_SWITCHES = {
    u"-v", u"-ssh", u"-batch", u"-N", u"-T", u"-t", u"-no-antispoof", u"-noninteractive",
};

template <size_t N> bool listed(const std::array<std::u16string_view, N> &list, std::u16string_view s)
{
    for (std::u16string_view e : list)
        if (e == s)
            return true;
    return false;
}

bool is_program(std::u16string_view arg)
{
    size_t sep = arg.find_last_of(u"\\/");
    std::u16string_view base = sep == std::u16string_view::npos ? arg : arg.substr(sep + 1);
    return text_equal_nocase(base, u"tarko") || text_equal_nocase(base, u"tarko.exe");
}

// -L or -R: listen and destination split at the second-to-last colon outside brackets.
void add_split_forward(Hop *h, ForwardType type, std::u16string_view v)
{
    size_t colons[COLONS_MAX];
    size_t count = 0;
    int depth = 0;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == u'[')
            depth++;
        else if (v[i] == u']')
            depth--;
        else if (v[i] == u':' && depth <= 0 && count < COLONS_MAX)
            colons[count++] = i;
    }
    if (count < 2)
        return;
    size_t split = colons[count - 2];
    Forward f{};
    f.type = type;
    text_copy(f.listen, v.substr(0, split), TEXT_SHORT);
    text_copy(f.destination, v.substr(split + 1), TEXT_SHORT);
    if (f.listen[0] && f.destination[0])
        hop_add_forward(h, &f);
}

}  // namespace

void extra_append(Hop *h, const char16_t *arg)
{
    cmdline_append_arg(h->extra, TEXT_LONG, arg);
}

bool import_args(Hop *h, const std::vector<std::u16string> &args, size_t first)
{
    bool host_found = false;
    for (size_t i = first; i < args.size(); i++) {
        std::u16string_view arg = args[i];
        if (arg.size() >= 2 && arg[0] == u'-') {
            std::u16string option(arg);
            std::u16string value;
            bool has_value = false;
            // The named options first, so that "-load" is not "-l" with "oad".
            bool named = listed(VALUE_OPTIONS, arg) || listed(DROPPED_SWITCHES, arg);
            // "-P2222" becomes option -P with value 2222, as if written as two arguments.
            if (!named && arg.size() > 2 &&
                std::u16string_view(u"DLPRil").find(arg[1]) != std::u16string_view::npos) {
                option = arg.substr(0, 2);
                value = arg.substr(2);
                has_value = true;
            } else if (listed(VALUE_OPTIONS, arg)) {
                // A final option without its value is left out; what was found so far decides the
                // result.
                if (i + 1 >= args.size())
                    return host_found || h->profile[0];
                value = args[++i];
                has_value = true;
            }
            // The value of -pw was consumed above, so the password is neither stored in the hop
            // nor taken for the host.
            if (listed(DROPPED_SWITCHES, option) || option == u"-pw") {
                continue;
            } else if (option == u"-P") {
                h->port = text_to_int(value);
            } else if (option == u"-l") {
                text_copy(h->user, value, TEXT_SHORT);
            } else if (option == u"-i") {
                text_copy(h->key_file, value, TEXT_LONG);
            } else if (option == u"-load") {
                text_copy(h->profile, value, TEXT_LONG);
            } else if (option == u"-L") {
                add_split_forward(h, ForwardType::Local, value);
            } else if (option == u"-R") {
                add_split_forward(h, ForwardType::Remote, value);
            } else if (option == u"-D") {
                Forward f{};
                f.type = ForwardType::Dynamic;
                text_copy(f.listen, value, TEXT_SHORT);
                hop_add_forward(h, &f);
            } else {
                extra_append(h, option.c_str());
                if (has_value)
                    extra_append(h, value.c_str());
            }
            continue;
        }
        // Only the first such argument counts; later ones, such as a remote command, are skipped,
        // while options after the host are still read.
        if (host_found)
            continue;
        host_found = true;
        // The last @ separates, so a@b@srv gives user a@b and host srv. A user from -l wins in
        // either order: it blocks the one here when it came first and overwrites it when it comes
        // later.
        size_t at = arg.rfind(u'@');
        constexpr std::u16string_view suffix = u".vantu";
        if (at != std::u16string_view::npos) {
            if (!h->user[0])
                text_copy(h->user, arg.substr(0, at), TEXT_SHORT);
            text_copy(h->host, arg.substr(at + 1), TEXT_SHORT);
        } else if (arg.size() > suffix.size() &&
                   text_equal_nocase(arg.substr(arg.size() - suffix.size()), suffix)) {
            text_copy(h->profile, arg, TEXT_LONG);
        } else {
            text_copy(h->host, arg, TEXT_SHORT);
        }
    }
    return host_found || h->profile[0];
}

bool import_command(Hop *h, const char16_t *text)
{
    hop_free(h);
    // The x takes argument 0, so the pasted text starts at argument 1 and is read from there when
    // it names no program. Otherwise everything up to and including the first program name is
    // skipped.
    std::u16string line = u"x " + std::u16string(text ? text : u"");
    std::vector<std::u16string> args = tunnel_split_command_line(line.c_str());
    size_t first = 1;
    for (size_t i = 1; i < args.size(); i++) {
        if (is_program(args[i])) {
            first = i + 1;
            break;
        }
    }
    return import_args(h, args, first);
}
