// The worker thread on Windows: started by the window, reporting to it with posted and sent
// messages.
#pragma once

struct Conf;

// Takes the configuration (the worker owns it from now on) and the window that receives the
// messages; false when the thread cannot be started.
bool worker_start(Conf *conf, void *window);

// The explorer's boxes for the shared code's fatal errors and non-fatal storage errors,
// captioned with the application name; installs both as the shared code's hooks.
[[noreturn]] void explorer_fatal_box(const char *message);
void explorer_error_box(const char *message);
void explorer_install_boxes();
// The window the boxes are shown over, once there is one.
void explorer_boxes_set_owner(void *window);
