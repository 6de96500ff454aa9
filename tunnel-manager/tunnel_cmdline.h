// The tool's command line for a hop: finding the tool, quoting one argument, the arguments in
// their fixed order, and the preview shown to the user.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tunnel-manager/tunnel_model.h"

inline constexpr size_t HOP_ARGS_SIZE = 4096;

// The folders searched for "tarko.exe" when none is configured and none is beside the program:
// the system folder, the Windows folder, then the absolute entries of path_variable, in order.
// Never the current folder.
std::vector<std::u16string> tool_search_dirs(const std::u16string &system_dir,
                                             const std::u16string &windows_dir,
                                             const std::u16string &path_variable);
bool tool_find(const Tunnel *t, char16_t *out, size_t size);

// Appends one argument (after a blank unless the line is empty), quoted so that the system's
// command-line parser gives it back unchanged.
void cmdline_append_arg(char16_t *line, size_t size, const char16_t *arg);

// The arguments after the program name; on failure the output holds the error text.
bool hop_build_args(const Tunnel *t, int index, bool preview, const char16_t *temp_profile,
                    char16_t *out, size_t size);
bool hop_command_preview(const Tunnel *t, int index, char16_t *out, size_t size);
