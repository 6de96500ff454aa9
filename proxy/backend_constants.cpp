#include "proxy/backend.h"

// Apart from the list of back ends, so that users of these need not link every back end.
const char *const appname = "Vantu Larimon";
const int n_ui_backends = 2;
const int default_protocol = 3;
