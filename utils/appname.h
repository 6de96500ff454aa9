// The application name shown in titles and messages.
#pragma once

extern const char *const appname;
