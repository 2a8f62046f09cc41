// The host library's version text.
namespace ormund {
const char* Version() { return "(untracked)"; }
}  // namespace ormund
