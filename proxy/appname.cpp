/*
 * Holds the constant string that names the program.
 */
#include "proxy/backend.h"

const char *const appname = "Vantu Larimon";
