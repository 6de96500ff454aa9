// The worker thread on Windows: started by the window, reporting to it with posted and sent
// messages.
#pragma once

struct Conf;

// Takes the configuration (the worker owns it from now on) and the window that receives the
// messages; false when the thread cannot be started.
bool worker_start(Conf *conf, void *window);
