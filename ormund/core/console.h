// Console output and prompts of the command line: coloured lines (colours only when the stream
// is a terminal) and the yes/no prompt, which reads its answer from standard input.
// Callers: the commands (migrate, superuser, serve) and the installer prompt.
// Threads: each call writes whole lines under one lock, so lines of different threads do not mix.
#pragma once

#include <cstdio>
#include <string_view>

namespace ormund::core::console {

// Writes text to standard output in green (no line feed added).
void Green(std::string_view text);
// Writes text to standard output as it is.
void Out(std::string_view text);
// Writes text to standard error in red (no line feed added).
void Red(std::string_view text);

// Asks "? <question> (y/N) " (or "(Y/n)") and reads one line: "y"/"yes" and "n"/"no" in any
// letter case answer it, an empty line or the end of input gives def, anything else asks again
// (the end of input still gives def).
bool Confirm(std::string_view question, bool def);

}  // namespace ormund::core::console
