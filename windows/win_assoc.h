// File associations in the per-user registry classes, and the configuration box's additions
// that only the Windows program has.
#pragma once

struct controlbox;
struct dlgparam;

// Null, or a new error text. The flags say whether the tunnel
// configurations and the private-key files were associated.
char *register_file_associations(bool *tunnel, bool *key);
// The same for the program at this path (its siblings are looked up beside it).
char *register_file_associations_for(const char *program, bool *tunnel, bool *key);
bool register_file_type(const char *extension, const char *progid, const char *type_name,
                        const char *icon, const char *open_label, const char *open_command,
                        const char *edit_command);
bool registry_set_default_value(const char *subkey, const char *text);

void win_config_box_additions(controlbox *b, dlgparam *dp, bool has_help, bool midsession,
                              int protocol);
// The information box text after a successful registration.
char *file_association_info_text(bool tunnel, bool key);
