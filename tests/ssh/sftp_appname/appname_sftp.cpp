// The file transfer program's application name, in place of the library's.
#include "utils/appname.h"

const char *const appname = "VantuSftp";
