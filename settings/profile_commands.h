// Local commands a session profile can start: the command run before connecting, the local
// proxy command and the authentication plug-in. A profile from outside the user's profile tree (a downloaded file opened by
// double-click or -load) may name them; the program asks before such a command runs.
#pragma once

struct Conf;

// Loads the profile at path into conf (load_settings) and remembers the local commands it
// brings when the path was not in the profile tree before this load put it on the recent list,
// leaving out those equal to the Default Settings' own. A later load replaces what an earlier
// one left.
bool profile_commands_load(const char *path, Conf *conf);
// The question to ask before conf's session starts, when it would run a remembered command
// (new text), else null.
char *profile_commands_question(const Conf *conf);
// The user agreed: forgets the remembered commands.
void profile_commands_forget();
// The user refused: the profile leaves the recent list again (which stands in for the tree
// until the tree is first saved), and its commands are forgotten.
void profile_commands_refused();
