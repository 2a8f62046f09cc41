// Field picking of JSON replies (the `fields` query parameter): a comma-separated list of key paths
// ("a", "a.b", "*"), each optionally followed by ":" and the one modifier, `excerpt(max,
// withEllipsis?)`, which turns an HTML string into plain text of at most max bytes.
// Callers: RequestEvent::JSON; the records API for its list envelope.
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "ormund/http/excerpt.h"
#include "ormund/util/result.h"

namespace ormund::http {

// How field picking sees a JSON body.
enum class PickMode {
  kValue,         // the whole value (an object, or each object of a list)
  kListEnvelope,  // a list envelope: only the objects of "items", the other members kept
};

// Picks from a JSON text and returns the picked JSON text (keys in byte order). Errors are the
// modifier errors, e.g. "max argument must be > 0", and a JSON parse error for invalid input.
Result<std::string> PickFields(std::string_view jsonText, std::string_view fields,
                               PickMode mode = PickMode::kValue);

}  // namespace ormund::http
