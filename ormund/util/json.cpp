#include "ormund/util/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "ormund/util/utf8.h"

namespace ormund::json {

namespace {

// Deeper nesting is refused so that writing a parsed value (which recurses) cannot exhaust the stack.
constexpr int kMaxDepth = 10000;

constexpr char kHex[] = "0123456789abcdef";

void appendEscapedRune(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}

void appendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

template <class I>
void appendInt(std::string& out, I i) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// The parser reads "-0" as the integer 0, losing the sign that the double -0 keeps. Returns a copy
// of text with every such number written "-0.0", or nullopt when there is none.
std::optional<std::string> spellNegativeZeros(std::string_view text) {
  std::optional<std::string> out;
  bool inString = false;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' || i + 1 >= text.size() || text[i + 1] != '0') continue;
    if (i > 0 && (text[i - 1] == 'e' || text[i - 1] == 'E')) continue;  // an exponent's sign
    char after = i + 2 < text.size() ? text[i + 2] : ' ';
    if ((after >= '0' && after <= '9') || after == '.' || after == 'e' || after == 'E') continue;
    if (!out) out.emplace();
    out->append(text.substr(copied, i + 2 - copied));
    out->append(".0");
    copied = i + 2;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  std::optional<std::string> respelled = spellNegativeZeros(text);
  if (respelled) text = *respelled;
  bool tooDeep = false;
  // Numbers become doubles as they are parsed; an integer that fits 64 bits converts with one
  // rounding, exactly as reading its decimal text as a double would.
  Value::parser_callback_t cb = [&tooDeep](int depth, Value::parse_event_t event, Value& parsed) {
    if (event == Value::parse_event_t::value) {
      if (parsed.is_number_integer()) parsed = parsed.get<double>();
    } else if ((event == Value::parse_event_t::object_start ||
                event == Value::parse_event_t::array_start) &&
               depth >= kMaxDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  };
  try {
    Value v = Value::parse(text.begin(), text.end(), cb);
    if (tooDeep) return Error::New("json: exceeded max nesting depth");
    return v;
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its message.
    std::string_view msg = e.what();
    if (!msg.empty() && msg.front() == '[') {
      if (auto close = msg.find("] "); close != std::string_view::npos) msg.remove_prefix(close + 2);
    }
    return Error::New("json: " + std::string(msg));
  }
}

std::string Write(const Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

void AppendValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      appendInt(out, v.get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      appendInt(out, v.get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      AppendNumber(out, v.get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::binary:
      appendBase64(out, v.get_binary());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // The object's std::map already iterates its keys in byte order.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, k);
        out += ':';
        AppendValue(out, e);
      }
      out += '}';
      return;
    }
  }
  out += "null";
}

namespace {

// Whether eight bytes (a word read from the text) go into a JSON string as they are: all ASCII
// from space up, none of '"', '\\', '<', '>' and '&'. Tests a whole word at once: with no byte
// from 0x80, subtracting n from every byte sets a high bit exactly when some byte is below n.
bool plainWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto hasZeroByte = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  if (w & kHigh) return false;
  if ((w - kOnes * 0x20) & kHigh) return false;
  return !hasZeroByte(w ^ (kOnes * '"')) && !hasZeroByte(w ^ (kOnes * '\\')) &&
         !hasZeroByte(w ^ (kOnes * '<')) && !hasZeroByte(w ^ (kOnes * '>')) && !hasZeroByte(w ^ (kOnes * '&'));
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  size_t plain = 0;  // start of the run of bytes copied unchanged
  size_t byteByByte = 0;  // up to here, bytes are looked at one at a time
  auto flush = [&] { out.append(s.data() + plain, i - plain); };
  while (i < s.size()) {
    if (i >= byteByByte && s.size() - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (plainWord(w)) {
        i += 8;
        continue;
      }
      byteByByte = i + 8;  // something in these eight: look at them one by one
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const char* esc = nullptr;
      switch (b) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        default: break;
      }
      if (esc || b < 0x20 || b == '<' || b == '>' || b == '&') {
        flush();
        if (esc) {
          out += esc;
        } else {
          appendEscapedRune(out, b);
        }
        plain = ++i;
      } else {
        ++i;
      }
      continue;
    }
    char32_t cp = 0;
    size_t n = utf8::Decode(s, i, cp);
    if (n == 0) {
      // One replacement per byte that does not start a valid sequence.
      flush();
      out += "\\ufffd";
      plain = ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      flush();
      appendEscapedRune(out, cp);
      i += n;
      plain = i;
    } else {
      i += n;
    }
  }
  flush();
  out += '"';
}

void AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  if (const double abs = std::fabs(d); abs >= 1e-6 && abs < 1e15) {
    // Plain decimal, and below 1e15 the shortest fixed form has the same digits as the shortest
    // scientific one (above it the fixed form writes a whole number's every digit).
    char buf[48];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  // Shortest round-trip digits in scientific form, "d[.ddd]e±XX", laid out again below.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  double abs = std::fabs(d);
  if (abs < 1e-6 || abs >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    appendInt(out, exp < 0 ? -exp : exp);
    return;
  }
  // Plain decimal: the point goes after `point` digits.
  int point = exp + 1;
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

// Writer

void Writer::beforeValue() {
  if (needComma_) out_ += ',';
  needComma_ = false;
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key);
  out_ += ':';
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
  needComma_ = true;
  return *this;
}

Writer& Writer::Number(double d) {
  beforeValue();
  AppendNumber(out_, d);
  needComma_ = true;
  return *this;
}

Writer& Writer::Int(int64_t i) {
  beforeValue();
  appendInt(out_, i);
  needComma_ = true;
  return *this;
}

Writer& Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  needComma_ = true;
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  needComma_ = true;
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  needComma_ = true;
  return *this;
}

Writer& Writer::Val(const Value& v) {
  beforeValue();
  AppendValue(out_, v);
  needComma_ = true;
  return *this;
}

}  // namespace ormund::json
