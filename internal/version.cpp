// Anchor of the program library, which is the sum of the internal/ areas.
namespace linkpipe {
const char* CoreName() { return "linkpipe_core"; }
}  // namespace linkpipe
