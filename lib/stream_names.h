// Names of the data streams of a backup record, for messages and dumps.
#pragma once

// Stream as text ("DATA", "contDATA", or the number). `buf` (at least 30
// bytes) is used only for the decimal forms.
const char* stream_to_ascii(char* buf, int stream, int fi);
