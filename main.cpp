// linkpipe: entry point. Until the command line lands, only --version is known.
#include <cstdio>
#include <cstring>
#include <string>

namespace ormund {
const char* Version();
}

int main(int argc, char** argv) {
  std::string name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s version %s\n", name.c_str(), ormund::Version());
    return 0;
  }
  std::fprintf(stderr, "%s: no commands yet\n", name.c_str());
  return 1;
}
