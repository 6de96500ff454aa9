// The help file beside the program and the jump list's link texts: the path arithmetic is
// portable; opening the help and building the list are Win32 (windows/win_help.cpp,
// windows/win_jumplist.cpp).
#pragma once

// The help file of a program path: its directory (up to and including the last backslash)
// followed by "vantu.chm"; null when the path is 260 characters or longer. Free with mem_free.
char *help_file_for_program(const char *program_path);
// What the help viewer is asked to show for a topic (none: the file itself).
char *help_topic_target(const char *help_path, const char *topic);

// A companion program's path beside this one (directory up to and including the last
// backslash, or a colon after it). Free with mem_free.
char *jumplist_companion_path(const char *program_path, const char *file_name);
// The arguments, description and title of a link: a session, or a task running file_name.
// Null when neither is given.
char *jumplist_link_arguments(const char *session);
char *jumplist_link_description(const char *file_name, const char *session);
char *jumplist_link_title(const char *file_name, const char *session);

// The help services (Windows build; help_launch, help_contents and help_quit take the owner
// window, declared in windows/win_help.h).
void help_init();
bool help_available();
void help_shutdown();
bool help_has_embedded();
// The application identity and the jump list (Windows build).
bool set_explicit_app_user_model_id();
void jumplist_add_session(const char *name);
void jumplist_remove_session(const char *name);
void jumplist_clear();
// False when the shell's list could not be rebuilt (the previous list then stays).
bool update_jumplist();
