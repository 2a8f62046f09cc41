// Error is the one error value of the system: a text, an optional inner error kept reachable, and an
// optional typed payload. An empty Error means success. Errors are compared by identity: Is() walks
// the chain of inner errors looking for a given sentinel, As<T>() for a payload of type T.
// Thread-safe: an Error is immutable once made and cheap to copy (one shared pointer).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace ormund {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with its own identity.
  static Error New(std::string text);
  // "prefix: <inner text>", with inner reachable through Unwrap/Is/As.
  static Error Wrap(std::string_view prefix, const Error& inner);
  // An error with a typed payload, findable with As<T>(). `inner` may be empty.
  template <class T>
  static Error WithPayload(std::string text, T payload, const Error& inner = Error()) {
    auto p = std::make_shared<const T>(std::move(payload));
    return Make(std::move(text), inner, std::shared_ptr<const void>(p, p.get()), &typeid(T));
  }
  // An error with the given full text and inner error (what Errorf builds for %w).
  static Error WithInner(std::string text, const Error& inner);

  explicit operator bool() const { return node_ != nullptr; }  // true when this is an error
  bool ok() const { return node_ == nullptr; }
  const std::string& Text() const;  // "" for success
  Error Unwrap() const;             // the inner error, or empty

  // Same identity (not same text).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // Used by As<T>: the payload of this node when its type is exactly T.
  const void* PayloadIf(const std::type_info& t) const;

 private:
  struct Node;
  static Error Make(std::string text, const Error& inner, std::shared_ptr<const void> payload,
                    const std::type_info* type);
  std::shared_ptr<const Node> node_;
};

// True when err or any error it wraps is target (by identity). Is(x, Error()) is x.ok().
bool Is(const Error& err, const Error& target);

// The first payload of type T found along err's chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* p = e.PayloadIf(typeid(T))) return static_cast<const T*>(p);
  }
  return nullptr;
}

// One argument of Errorf: text, number or error.
class FmtArg {
 public:
  FmtArg(const char* s) : kind_(kText), text_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(kText), text_(s) {}
  FmtArg(const std::string& s) : kind_(kText), text_(s) {}
  FmtArg(const Error& e) : kind_(kError), text_(e.Text()), err_(e) {}
  FmtArg(double d);
  FmtArg(bool b) : kind_(kText), text_(b ? "true" : "false") {}
  template <class I, class = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                              !std::is_same_v<I, char>>>
  FmtArg(I i) : kind_(kText), text_(std::to_string(i)) {}

  enum Kind { kText, kError };
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  const Error& err() const { return err_; }

 private:
  Kind kind_;
  std::string text_;
  Error err_;
};

// Formats with the verbs %s %v %d (the argument's text), %q (quoted, escaped), %w (an error's text;
// the error stays reachable as the inner error) and %% (a percent sign).
Error ErrorfV(std::string_view format, const std::vector<FmtArg>& args);
std::string SprintfV(std::string_view format, const std::vector<FmtArg>& args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return ErrorfV(format, std::vector<FmtArg>{FmtArg(args)...});
}
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return SprintfV(format, std::vector<FmtArg>{FmtArg(args)...});
}

}  // namespace ormund
