/*
 * Writes console text under one mutex, colouring only terminals, and runs Confirm's prompt loop,
 * which reads standard input one character at a time.
 */
#include "ormund/core/console.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

namespace ormund::core::console {

namespace {

std::mutex mu;

void write(FILE* f, bool colour, const char* code, std::string_view text) {
  std::lock_guard<std::mutex> l(mu);
  if (colour) std::fputs(code, f);
  std::fwrite(text.data(), 1, text.size(), f);
  // Resets the colour so later output is plain.
  if (colour) std::fputs("\x1b[0m", f);
  // Flushing makes a prompt appear before getchar blocks.
  std::fflush(f);
}

bool isTerminal(FILE* f) { return ::isatty(::fileno(f)) == 1; }

std::string trim(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

}  // namespace

void Green(std::string_view text) { write(stdout, isTerminal(stdout), "\x1b[32m", text); }
void Out(std::string_view text) { write(stdout, false, "", text); }
void Red(std::string_view text) { write(stderr, isTerminal(stderr), "\x1b[31m", text); }

bool Confirm(std::string_view question, bool def) {
  for (;;) {
    std::string prompt = "? ";
    prompt += question;
    prompt += def ? " (Y/n) " : " (y/N) ";
    Out(prompt);

    std::string line;
    int c;
    bool any = false;
    // A bare newline still sets any, so an empty line gives def instead of counting as end of
    // input.
    while ((c = std::getchar()) != EOF) {
      any = true;
      if (c == '\n') break;
      line += static_cast<char>(c);
    }
    if (!any) {  // end of input: the default, on a line of its own
      Out("\n");
      return def;
    }
    std::string answer = trim(line);
    std::transform(answer.begin(), answer.end(), answer.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    if (answer.empty()) return def;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    // The raw line is echoed, not the trimmed one.
    Out("Sorry, your reply was invalid: \"" + line + "\" is not a valid answer, please try again.\n");
    // A last line cut off by end of input gives def at once, without prompting again.
    if (std::feof(stdin)) return def;
  }
}

}  // namespace ormund::core::console
