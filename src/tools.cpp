// tools.cpp - the fatal-error report.  Keeps no state between calls.
#include "tools.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void fatal_error(const char *format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // Compared unsigned, so a failed format (negative) is marked as cut too.
    if (static_cast<unsigned>(length) > 1023u) {
        std::memcpy(message + 1020, "...", 3);
        message[1023] = '\0';
    }
    // The message is written as it stands; a '%' in it is a plain character.
    std::fputs("Fatal error: ", stderr);
    std::fwrite(message, 1, std::strlen(message), stderr);
    std::fputc('\n', stderr);
}
