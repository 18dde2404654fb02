// tools.h - the fatal-error report on standard error.
#ifndef MUSICBOX_TOOLS_H
#define MUSICBOX_TOOLS_H

// Formats like printf, writes "Fatal error: ", the message verbatim and a
// newline to standard error, and returns: it does not end the process.
// Messages longer than 1023 characters are cut to their first 1020 and "...".
void fatal_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
