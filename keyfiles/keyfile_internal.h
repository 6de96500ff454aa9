// The own key format's line readers, shared by the public and the private reader.
#pragma once

#include "keyfiles/keyfile.h"

inline constexpr char VKF_PREFIX[] = "Vantu-User-Key-File-";
inline constexpr size_t VKF_MAX_HEADER_NAME = 39;
inline constexpr size_t VKF_MAX_BASE64_LINE = 64;

// One line, up to CR or LF; one more CR or LF directly after that ending goes with it.
ptrlen vkf_line(ByteSource *src);
// A header line: a name of at most 39 characters, ": ", and the value.
bool vkf_header(ByteSource *src, ptrlen *name, ptrlen *value);
// A header line with the given name.
bool vkf_expect(ByteSource *src, const char *name, ptrlen *value);
// A complete decimal count below KEYFILE_MAX_LINES.
bool vkf_line_count(ptrlen text, int *count);
// count lines of base64, each a multiple of 4 and at most 64 characters; empty lines allowed.
bool vkf_base64_lines(ByteSource *src, int count, ByteSink *out);
// 0 to 2 for the three version names, else -1.
int vkf_version_of(ptrlen name);
