/*
 * Defines the program's name once; the included header's extern declaration gives this const
 * pointer external linkage.
 */
#include "utils/appname.h"

const char *const appname = "Vantu Larimon";
