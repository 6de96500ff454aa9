// The temporary copy of a session profile with its host and port replaced, and the "Recent
// Profiles" list of vantulr.ini saved before the tool records the copy and put back after.
#pragma once

#include <cstddef>
#include <string>

#include "tunnel-manager/tunnel_model.h"

inline constexpr char RECENT_PROFILES_SECTION[] = "Recent Profiles";

// What one running hop keeps of its profile copy (a part of the engine's hop record).
struct ProfileCopy {
    char16_t temp_profile[TEXT_LONG];
    // For every pair of "Recent Profiles": key, NUL, value, NUL. Null when nothing was saved.
    char *saved_recent;
    size_t saved_recent_len;
};

void recent_profiles_save(ProfileCopy *rt);
// The profile's bytes with the host and port lines in place of its own; lines before the first
// header count as session lines. port_line is empty for no port.
std::string temp_profile_text(const std::string &profile, const std::string &host_line,
                              const std::string &port_line);
bool temp_profile_write(const char16_t *profile, const char16_t *host, int port, char16_t *out,
                        size_t out_size, int hop_index, char16_t *msg, size_t msg_size);
// Zeroes and deletes the copy; puts "Recent Profiles" back while its first entry is the copy.
void temp_profile_cleanup(ProfileCopy *rt);
