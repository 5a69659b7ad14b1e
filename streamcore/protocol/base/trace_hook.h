// Every debug line of the live library goes through here. It reaches the
// platform trace sink, which writes nothing unless a test or the program
// installed one. Never pass secrets.
#pragma once

namespace streamcore {

// printf-style; the format is always a literal of ours. Returns 1.
int TraceHook(void* context, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace streamcore
