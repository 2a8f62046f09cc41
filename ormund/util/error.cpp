/*
 * Implements Error as a shared, immutable Node holding a text, an inner error and an optional
 * type-tagged payload, plus the formatter behind Errorf and Sprintf. Every constructor goes
 * through Make, so each call yields a new node and thus a new identity for Is; Unwrap and
 * PayloadIf only read the node, and a null node stands for success.
 */
#include "ormund/util/error.h"

#include <charconv>
#include <cstdio>

#include "ormund/util/quote.h"

namespace ormund {

struct Error::Node {
  std::string text;
  Error inner;
  std::shared_ptr<const void> payload;
  const std::type_info* type = nullptr;
};

Error Error::Make(std::string text, const Error& inner, std::shared_ptr<const void> payload,
                  const std::type_info* type) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->inner = inner;
  n->payload = std::move(payload);
  n->type = type;
  Error e;
  e.node_ = std::move(n);
  return e;
}

Error Error::New(std::string text) { return Make(std::move(text), Error(), nullptr, nullptr); }

Error Error::WithInner(std::string text, const Error& inner) {
  return Make(std::move(text), inner, nullptr, nullptr);
}

// Wrap("open", x), where x has text "no such file", gives "open: no such file" with x as inner.
Error Error::Wrap(std::string_view prefix, const Error& inner) {
  std::string text(prefix);
  text += ": ";
  text += inner.Text();
  return Make(std::move(text), inner, nullptr, nullptr);
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::Unwrap() const { return node_ ? node_->inner : Error(); }

// The type must match exactly, so a payload stored as a derived type is not found under its base
// type.
const void* Error::PayloadIf(const std::type_info& t) const {
  if (!node_ || !node_->type || *node_->type != t) return nullptr;
  return node_->payload.get();
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err; otherwise the loop stops at the chain's end.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

// to_chars without a format gives the shortest text that reads back to the same double.
FmtArg::FmtArg(double d) : kind_(kText) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  text_.assign(buf, r.ptr);
}

namespace {

// Formats and reports the first %w argument, if any.
std::string format(std::string_view f, const std::vector<FmtArg>& args, Error* wrapped) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    // A lone trailing percent sign is copied as it is.
    if (c != '%' || i + 1 == f.size()) {
      out += c;
      continue;
    }
    char verb = f[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // An argument short is marked in the text, so "%d" with no arguments gives "%!d(MISSING)";
    // surplus arguments are ignored.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    switch (verb) {
      case 'q': out += Quote(a.text(), QuoteStyle::kBytes); break;
      case 'w':
        // Only the first error argument under %w becomes the inner error; later ones, and
        // non-error arguments, add text only.
        if (wrapped && !*wrapped && a.kind() == FmtArg::kError) *wrapped = a.err();
        out += a.text();
        break;
      default: out += a.text(); break;
    }
  }
  return out;
}

}  // namespace

Error ErrorfV(std::string_view f, const std::vector<FmtArg>& args) {
  Error wrapped;
  std::string text = format(f, args, &wrapped);
  // Without a %w error, wrapped is empty and the result has no inner error.
  return Error::WithInner(std::move(text), wrapped);
}

std::string SprintfV(std::string_view f, const std::vector<FmtArg>& args) {
  return format(f, args, nullptr);
}

}  // namespace ormund
