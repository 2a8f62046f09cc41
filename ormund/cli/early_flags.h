// ScanEarlyFlags: the long flags of a command line, read before the parser runs, for settings that
// must be known before the commands are built (the data directory, the file storage). Each
// "--name=value" or "--name" before a lone "--" is handed to fn; a name in valueFlags given
// without "=" takes the next argument as its value (and none when it is the last). Everything
// else is left to the parser, which also reports malformed lines.
// Thread-safe: a pure function.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ormund::cli {

void ScanEarlyFlags(const std::vector<std::string>& args, const std::set<std::string, std::less<>>& valueFlags,
                    const std::function<void(const std::string& name, const std::optional<std::string>& value)>& fn);

}  // namespace ormund::cli
