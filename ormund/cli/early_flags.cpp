#include "ormund/cli/early_flags.h"

namespace ormund::cli {

void ScanEarlyFlags(const std::vector<std::string>& args, const std::set<std::string, std::less<>>& valueFlags,
                    const std::function<void(const std::string& name, const std::optional<std::string>& value)>& fn) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.rfind("--", 0) != 0) continue;
    if (auto eq = a.find('='); eq != std::string::npos) {
      fn(a.substr(0, eq), a.substr(eq + 1));
      continue;
    }
    if (!valueFlags.count(a)) {
      fn(a, std::nullopt);
      continue;
    }
    if (i + 1 >= args.size()) break;
    fn(a, args[++i]);
  }
}

}  // namespace ormund::cli
