// Registrations of waitable handles for the event loop's wait. Portable: a handle is an opaque
// pointer here (a Windows HANDLE on Windows). Not thread-safe.
#pragma once

using WaitHandle = void *;
using HandleWaitFn = void (*)(void *ctx);

// Slots of one wait call. The loop waits on the handles and on its message queue together,
// which takes one slot less, so at most HANDLE_WAIT_MAX handles may be registered.
constexpr int HANDLE_WAIT_SLOTS = 64;
constexpr int HANDLE_WAIT_MAX = HANDLE_WAIT_SLOTS - 1;

struct HandleWait {
    WaitHandle handle;
    HandleWaitFn callback;
    void *ctx;
    int index;  // the lowest index free when it was registered
};

// A snapshot for one wait: registrations in index order and their handles in the same order.
// handles has room after the registered ones for a caller's own extra handles.
struct HandleWaitList {
    HandleWait *hws[HANDLE_WAIT_SLOTS];
    struct {
        WaitHandle handles[HANDLE_WAIT_SLOTS];
        int nhandles;
    } hwl;
};

// Stops the program when HANDLE_WAIT_MAX handles are registered already.
HandleWait *add_handle_wait(WaitHandle h, HandleWaitFn callback, void *ctx);
// Unregisters and frees; the caller still owns and closes the handle.
void delete_handle_wait(HandleWait *hw);
HandleWaitList *get_handle_wait_list();
// Runs the callback of the registration at position index of the snapshot.
void handle_wait_activate(HandleWaitList *list, int index);
void free_handle_wait_list(HandleWaitList *list);
