// Connection sharing's platform part: the user, the protected hash and the mutex.
#include "ssh/sharing.h"
#include "windows/winsys.h"

char *share_local_user()
{
    return user_name_get();
}

char *share_protected_hash(const char *text)
{
    return protected_name_hash(text);
}

void *share_mutex_lock(const char *name, unsigned timeout_ms, char **error)
{
    return named_mutex_lock(name, error, timeout_ms);
}

void share_mutex_unlock(void *mutex)
{
    named_mutex_unlock(static_cast<HANDLE>(mutex));
}
