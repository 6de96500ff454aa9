// The explorer's command line: a configuration handed over by a terminal window ("&%p:%u",
// optionally after "&R"), or one argument: "-load" and a profile, a profile path, or a host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Conf;

enum class ExplorerArgKind {
    Empty,     // nothing after the program name
    Handover,  // "&" and the mapping
    BadHandover,  // "&" without both numbers of the mapping
    Argument,  // one ordinary argument
};

struct ExplorerCommandLine {
    ExplorerArgKind kind = ExplorerArgKind::Empty;
    bool restrict_acl = false;  // "&R" came first
    uint64_t mapping = 0;       // hand-over: the mapping handle
    uint64_t length = 0;        // hand-over: its length in bytes
    std::string profile_path;   // hand-over: the quoted session profile path, or empty
    bool load_mode = false;     // argument: after "-load"
    std::string argument;       // argument: blanks and one pair of quotes removed
};

// The text after the program name and the blanks that follow it, in the ANSI code page.
std::string explorer_cmdline_rest(const char16_t *command_line);
ExplorerCommandLine explorer_cmdline_parse(const std::string &rest);

// What applying the command line needs from the process: the access list restriction and the
// reading of a handed-over mapping into the configuration.
struct ExplorerCmdlineHooks {
    void (*restrict_acl)();
    bool (*read_handover)(uint64_t mapping, uint64_t length, Conf *conf);
};

enum class ExplorerCmdlineResult {
    HasHost,
    NoHost,
    LoadFailed,  // "-load" of a profile that could not be read
};

inline constexpr size_t EXPLORER_PROFILE_PATH_MAX = 259;

// Loads what the command line names into conf. *profile_path gets the session profile path the
// session came from, or stays empty; *load_name the name "-load" tried (for its error box).
ExplorerCmdlineResult explorer_cmdline_apply(const ExplorerCommandLine &cmd, Conf *conf,
                                             const ExplorerCmdlineHooks &hooks,
                                             std::string *profile_path, std::string *load_name);
