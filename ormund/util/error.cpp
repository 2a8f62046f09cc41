#include "ormund/util/error.h"

#include <charconv>
#include <cstdio>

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

const void* Error::PayloadIf(const std::type_info& t) const {
  if (!node_ || !node_->type || *node_->type != t) return nullptr;
  return node_->payload.get();
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  return false;
}

FmtArg::FmtArg(double d) : kind_(kText) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  text_.assign(buf, r.ptr);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Formats and reports the first %w argument, if any.
std::string format(std::string_view f, const std::vector<FmtArg>& args, Error* wrapped) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%' || i + 1 == f.size()) {
      out += c;
      continue;
    }
    char verb = f[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    switch (verb) {
      case 'q': out += Quote(a.text()); break;
      case 'w':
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
  return Error::WithInner(std::move(text), wrapped);
}

std::string SprintfV(std::string_view f, const std::vector<FmtArg>& args) {
  return format(f, args, nullptr);
}

}  // namespace ormund
