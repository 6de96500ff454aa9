// One value of vantulr.ini, read or saved on its own.
#pragma once

// A copy of the value (std::free), or null; the file is read without the lock.
char *ini_get_value(const char *section, const char *key);
// Sets the value under the lock and saves; the result is the save's.
bool ini_set_value(const char *section, const char *key, const char *value);
