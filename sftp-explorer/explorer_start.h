// The explorer's start-up up to the window, the texts and exit codes it ends with, the choice
// of the first local folder, and the saves on close.
#pragma once

#include <string>

#include "sftp-explorer/explorer_cmdline.h"

struct Conf;

inline constexpr const char EXPLORER_CAPTION[] = "Vantu Larimon SFTP Explorer";
inline constexpr const char EXPLORER_WINDOW_CLASS[] = "VantuSftpExplorer";
inline constexpr const char EXPLORER_LOG_CONNECTING[] = "Connecting to %ls...";
inline constexpr const char EXPLORER_LOG_LOCAL_GONE[] =
    "Last local folder %ls does not exist; opening the home folder.";

enum class ExplorerBox {
    None,
    NoHost,
    NotSsh,
    LoadFailed,      // formatted with the profile name
    NoNetworkThread,
    FoldersNotSaved,  // formatted with the profile path
};

enum class ExplorerBoxIcon {
    Information,
    Error,
};

inline constexpr int EXPLORER_NO_EXIT = -1;

struct ExplorerBoxText {
    const char *text;  // a printf format for the boxes that take an argument
    ExplorerBoxIcon icon;
    int exit_code;     // EXPLORER_NO_EXIT: the program goes on
};

const ExplorerBoxText &explorer_box_text(ExplorerBox box);
// The box's text with its argument put in (the texts are ASCII, so the argument keeps its
// character set).
std::string explorer_box_message(ExplorerBox box, const std::string &argument);

inline constexpr int EXPLORER_PROTOCOL_SSH = 3;
inline constexpr int EXPLORER_DEFAULT_PORT = 22;

struct ExplorerStart {
    ExplorerBox box = ExplorerBox::None;  // shown, then the process ends with its exit code
    std::string box_argument;
    std::string profile_path;             // empty: the session came from no profile
    std::u16string target_text;
};

// Default settings, the command line and the protocol check, into conf.
ExplorerStart explorer_start(const char16_t *command_line, Conf *conf,
                             const ExplorerCmdlineHooks &hooks);

// "%ls - %ls" with the target text and the caption.
std::u16string explorer_window_title(const std::u16string &target_text);
// A format with one "%ls" and its wide argument.
std::u16string explorer_format(const char *format, const std::u16string &argument);

// "user@host", or the host alone when the user is empty or the host holds an at-sign.
std::u16string explorer_target_text(const Conf *conf);

struct ExplorerFolders {
    std::u16string local;   // the folder the local pane opens
    std::u16string local_gone;  // the saved local folder that is no folder now, or empty
    std::string remote;     // the saved remote folder, or empty
};

// The first folders: the saved ones of the profile when there is one, else the home folder.
ExplorerFolders explorer_initial_folders(const std::string &profile_path,
                                         const std::u16string &home,
                                         bool (*is_folder)(const std::u16string &path));

// Writes the last folders into the profile; an empty folder is not passed and keeps its
// old value. True when there was nothing to write.
bool explorer_save_folders(const std::string &profile_path, const std::u16string &local,
                           const std::string &remote);
