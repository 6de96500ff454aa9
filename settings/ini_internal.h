// Shared between the INI document model and its file layer.
#pragma once

#include "settings/ini.h"

// Frees the document's memory (values wiped); the file layer releases the lock first.
void ini_document_free(IniDocument *doc);
