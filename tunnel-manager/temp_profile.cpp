/*
 * Writes a temporary copy of a session profile with another host and port, and later removes it
 * and its trace in the recent profiles. recent_profiles_save has to run before the copy is used,
 * because it takes the list that is to be put back. temp_profile_write reads the profile, lets
 * temp_profile_text replace the lines and returns the new path. temp_profile_cleanup acts only
 * while ProfileCopy holds a path in temp_profile, and it ends by clearing that path and the saved
 * list.
 */
#include "tunnel-manager/temp_profile.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "settings/ini.h"
#include "tunnel-manager/tunnel_platform.h"
#include "tunnel-manager/tunnel_text.h"

namespace {

constexpr size_t HOST_BYTES_MAX = 511;
constexpr std::string_view SESSION_HEADER = "[Vantu Session]";

bool starts_nocase(std::string_view text, std::string_view prefix)
{
    // Without this test the loop would read past the end of a shorter text.
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); i++) {
        char a = text[i], b = prefix[i];
        // Folds ASCII letters only, so the result does not depend on the locale.
        if (a >= 'a' && a <= 'z')
            a = static_cast<char>(a - 32);
        if (b >= 'a' && b <= 'z')
            b = static_cast<char>(b - 32);
        if (a != b)
            return false;
    }
    return true;
}

void wipe(std::string *s)
{
    std::memset(s->data(), 0, s->size());
    s->clear();
}

std::u16string quoted(std::u16string_view before, const char16_t *path, std::u16string_view after)
{
    return std::u16string(before) + u"\"" + path + u"\"" + std::u16string(after);
}

}  // namespace

void recent_profiles_save(ProfileCopy *rt)
{
    // Frees an earlier list first, so repeated calls do not leak.
    std::free(rt->saved_recent);
    rt->saved_recent = nullptr;
    rt->saved_recent_len = 0;
    IniDocument *doc = ini_open(false);
    const char *key, *value;
    // The first pass measures, the second copies. Key "a" with value "b" takes 1 + 1 + 2 = 4
    // bytes, stored as both texts with their terminating zeros.
    size_t len = 0;
    for (int i = 0; ini_enum_key(doc, RECENT_PROFILES_SECTION, i, &key, &value); i++)
        len += std::strlen(key) + std::strlen(value) + 2;
    // The extra byte keeps the request above zero for an empty list. A null saved_recent then
    // means only that nothing was saved, and an empty list can still be restored.
    char *block = static_cast<char *>(std::malloc(len + 1));
    if (block) {
        size_t at = 0;
        for (int i = 0; ini_enum_key(doc, RECENT_PROFILES_SECTION, i, &key, &value); i++) {
            for (const char *s : {key, value}) {
                size_t n = std::strlen(s) + 1;
                std::memcpy(block + at, s, n);
                at += n;
            }
        }
        rt->saved_recent = block;
        rt->saved_recent_len = len;
    }
    ini_close(doc);
}

std::string temp_profile_text(const std::string &profile, const std::string &host_line,
                              const std::string &port_line)
{
    std::string out;
    // Lines before the first header count as session lines.
    bool session = true;
    bool host_written = false;
    // An empty port line means the profile's own port stays, so it is treated as already written.
    bool port_written = port_line.empty();
    // Adds whatever the section did not contain, and sets both flags so that a second call adds
    // nothing.
    auto write_missing = [&] {
        if (!host_written)
            out += host_line;
        if (!port_written)
            out += port_line;
        host_written = port_written = true;
    };
    size_t pos = 0;
    while (pos < profile.size()) {
        size_t lf = profile.find('\n', pos);
        size_t end = lf == std::string::npos ? profile.size() : lf + 1;
        std::string_view line(profile.data() + pos, end - pos);
        pos = end;
        // A last line of blanks alone finds no other character, and the min turns that npos into
        // an empty body instead of an exception.
        std::string_view body = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
        if (!body.empty() && body.front() == '[') {
            // Missing lines must go in before the next header, or they would belong to the wrong
            // section.
            if (session)
                write_missing();
            session = starts_nocase(body, SESSION_HEADER);
            out += line;
            continue;
        }
        if (session && starts_nocase(body, "HostName=")) {
            // The first HostName line is replaced in place and further ones are dropped, so the
            // copy holds one.
            if (!host_written)
                out += host_line;
            host_written = true;
            continue;
        }
        if (session && !port_line.empty() && starts_nocase(body, "PortNumber=")) {
            if (!port_written)
                out += port_line;
            port_written = true;
            continue;
        }
        out += line;
    }
    if (session) {
        // A profile may end without a line end; the added key would otherwise join its last line.
        if (!out.empty() && out.back() != '\n')
            out += "\r\n";
        write_missing();
    }
    return out;
}

bool temp_profile_write(const char16_t *profile, const char16_t *host, int port, char16_t *out,
                        size_t out_size, int hop_index, char16_t *msg, size_t msg_size)
{
    // Emptied first, so every failure leaves an empty path, which temp_profile_cleanup takes as
    // nothing to do.
    text_copy(out, u"", out_size);
    std::string bytes;
    unsigned long error = 0;
    switch (tfile_read(profile, TEXT_FILE_MAX, &bytes, &error)) {
    case TfileStatus::Ok:
        break;
    case TfileStatus::OpenFailed:
        text_copy(msg, quoted(u"Cannot open session profile ", profile,
                              u" (error " + text_number(error) + u")."), msg_size);
        return false;
    case TfileStatus::TooLarge:
        text_copy(msg, quoted(u"Bad profile ", profile, u"."), msg_size);
        return false;
    default:
        text_copy(msg, quoted(u"Cannot read ", profile, u"."), msg_size);
        return false;
    }
    std::string host_line = "HostName=" + wide_to_ansi(host ? host : u"", HOST_BYTES_MAX) + "\r\n";
    std::string port_line;
    // A port of 0 or less keeps the one in the profile.
    if (port > 0)
        port_line = "PortNumber=" + std::to_string(port) + "\r\n";
    std::string text = temp_profile_text(bytes, host_line, port_line);
    wipe(&bytes);
    std::u16string dir = tunnel_temp_dir();
    if (dir.empty())
        dir = u".\\";
    // Process id, hop number and tick count keep the copies of several programs, hops and attempts
    // apart.
    std::u16string path = dir + u"vantulr-tunnel-" + text_number(tunnel_process_id()) + u"-" +
                          text_number(hop_index + 1) + u"-" +
                          text_number(static_cast<long long>(tunnel_tick_ms())) + u".vantu";
    TfileStatus status = tfile_create_temp(path.c_str(), text, &error);
    wipe(&text);
    if (status == TfileStatus::CreateFailed) {
        text_copy(msg, quoted(u"Cannot create ", path.c_str(),
                              u" (error " + text_number(error) + u")."), msg_size);
        return false;
    }
    if (status != TfileStatus::Ok) {
        text_copy(msg, u"Cannot write temp profile.", msg_size);
        return false;
    }
    // The path is handed out only once the file is written.
    text_copy(out, path, out_size);
    return true;
}

void temp_profile_cleanup(ProfileCopy *rt)
{
    // Makes a repeated call harmless.
    if (!rt->temp_profile[0])
        return;
    tfile_wipe_delete(rt->temp_profile, TEXT_FILE_MAX);
    if (rt->saved_recent) {
        IniDocument *doc = ini_open(true);
        const char *key, *value;
        // The list is put back only if the copy stands first in it; if another profile has been
        // opened since, the newer list stays.
        if (ini_enum_key(doc, RECENT_PROFILES_SECTION, 0, &key, &value) &&
            text_equal_nocase(utf8_to_wide(value, std::strlen(value)), rt->temp_profile)) {
            ini_clear_section(doc, RECENT_PROFILES_SECTION, true);
            // Walks the pairs as they were saved: in "a\0b\0" the key is at 0, the value at 2, and
            // the next pair would start at 4, which ends the loop.
            for (size_t at = 0; at < rt->saved_recent_len;) {
                const char *k = rt->saved_recent + at;
                const char *v = k + std::strlen(k) + 1;
                at = static_cast<size_t>(v - rt->saved_recent) + std::strlen(v) + 1;
                ini_set(doc, RECENT_PROFILES_SECTION, k, v);
            }
            ini_save(doc);
        }
        ini_close(doc);
        std::free(rt->saved_recent);
        rt->saved_recent = nullptr;
        rt->saved_recent_len = 0;
    }
    // Cleared last, because the comparison above still needs the path.
    rt->temp_profile[0] = 0;
}
