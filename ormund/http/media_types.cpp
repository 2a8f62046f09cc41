// Media types by extension and by content sniffing (the WHATWG MIME sniffing signatures, in
// their usual order; text when no signature matches and no binary byte is seen).
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ormund/http/static_files.h"

namespace ormund::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Text types without a charset get utf-8.
std::string withCharset(std::string type) {
  if (type.rfind("text/", 0) == 0 && type.find("charset=") == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

// Extension-to-type table built once: keys are a dot plus the extension in lower case, values are
// the full Content-Type.
struct MediaTable {
  std::unordered_map<std::string, std::string> byExt;  // ".ext" (lower case) -> type
};

// The function-local static is built on first use, so /etc/mime.types is read once per process. If
// the file cannot be opened, getline fails at once and only the built-in entries are loaded. A
// later line naming an extension already seen overwrites it.
const MediaTable& table() {
  static const MediaTable t = [] {
    MediaTable m;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      // Everything from '#' onward is a comment, so a line that is only a comment leaves an empty
      // line and yields no type.
      size_t hash = line.find('#');
      if (hash != std::string::npos) line.resize(hash);
      size_t i = 0;
      auto skipWS = [&] { while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i; };
      // A word stops at a space, a tab or '\r'. skipWS does not step over '\r', so on a CRLF line
      // the next word() returns empty and the extension loop ends there.
      auto word = [&] {
        size_t s = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        return line.substr(s, i - s);
      };
      skipWS();
      std::string type = word();
      // The first word must contain '/' to count as a type; any other line is skipped whole.
      if (type.empty() || type.find('/') == std::string::npos) continue;
      for (;;) {
        skipWS();
        std::string ext = word();
        if (ext.empty()) break;
        // Extensions are stored lower-cased, and system text types gain the charset suffix. For
        // example "text/css css" becomes ".css" -> "text/css; charset=utf-8".
        m.byExt["." + lower(ext)] = withCharset(type);
      }
    }
    // The built-in table wins over the system's.
    static const std::pair<const char*, const char*> kBuiltin[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
        {".txt", "text/plain; charset=utf-8"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".zip", "application/zip"},
        {".gz", "application/gzip"},
        {".csv", "text/csv; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"},
    };
    // Runs after the system file, so these assignments replace any system entry for the same
    // extension. They are stored verbatim, without passing through withCharset.
    for (const auto& [ext, type] : kBuiltin) m.byExt[ext] = type;
    return m;
  }();
  return t;
}

// Leading bytes in this set are skipped before the HTML, whitespace-skipping masked, and text
// checks.
bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// The byte that must follow an HTML tag name for it to count as a tag.
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

// One sniffing rule. kind selects how matches() tests it. mask is read only by kMasked and is the
// same length as pat. skipWS is read only by kMasked; kHTML and kText always start after leading
// whitespace. type is returned on a match.
struct Sig {
  enum Kind { kExact, kMasked, kHTML, kMP4, kText } kind;
  std::string_view pat;
  std::string_view mask;
  bool skipWS;
  const char* type;
};

using namespace std::string_view_literals;

// The signatures in the order they are tried.
const Sig kSigs[] = {
    {Sig::kHTML, "<!DOCTYPE HTML"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<HTML"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<HEAD"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<SCRIPT"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<IFRAME"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<H1"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<DIV"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<FONT"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<TABLE"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<A"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<STYLE"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<TITLE"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<B"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<BODY"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<BR"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<P"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::kHTML, "<!--"sv, {}, true, "text/html; charset=utf-8"},
    {Sig::kMasked, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"},
    {Sig::kExact, "%PDF-"sv, {}, false, "application/pdf"},
    {Sig::kExact, "%!PS-Adobe-"sv, {}, false, "application/postscript"},
    {Sig::kMasked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {Sig::kMasked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {Sig::kMasked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    {Sig::kExact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Sig::kExact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Sig::kExact, "BM"sv, {}, false, "image/bmp"},
    {Sig::kExact, "GIF87a"sv, {}, false, "image/gif"},
    {Sig::kExact, "GIF89a"sv, {}, false, "image/gif"},
    {Sig::kMasked, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    {Sig::kExact, "\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, "image/png"},
    {Sig::kExact, "\xFF\xD8\xFF"sv, {}, false, "image/jpeg"},
    {Sig::kMasked, ".snd"sv, "\xFF\xFF\xFF\xFF"sv, false, "audio/basic"},
    {Sig::kMasked, "FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {Sig::kMasked, "ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
    {Sig::kMasked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {Sig::kMasked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
    {Sig::kMasked, "RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {Sig::kMasked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    {Sig::kMP4, {}, {}, false, "video/mp4"},
    {Sig::kExact, "\x1A\x45\xDF\xA3"sv, {}, false, "video/webm"},
    {Sig::kMasked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {Sig::kExact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Sig::kExact, "OTTO"sv, {}, false, "font/otf"},
    {Sig::kExact, "ttcf"sv, {}, false, "font/collection"},
    {Sig::kExact, "wOFF"sv, {}, false, "font/woff"},
    {Sig::kExact, "wOF2"sv, {}, false, "font/woff2"},
    {Sig::kExact, "\x1F\x8B\x08"sv, {}, false, "application/x-gzip"},
    {Sig::kExact, "PK\x03\x04"sv, {}, false, "application/zip"},
    {Sig::kExact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Sig::kExact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Sig::kExact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
    {Sig::kText, {}, {}, false, "text/plain; charset=utf-8"},
};

// firstNonWS is computed once by DetectContentType and shared by every signature. kExact always
// compares from byte 0.
bool matches(const Sig& sig, std::string_view data, size_t firstNonWS) {
  switch (sig.kind) {
    case Sig::kExact:
      // If data is shorter than the pattern, substr yields a shorter view, so the comparison fails
      // rather than reading past the end.
      return data.substr(0, sig.pat.size()) == sig.pat;
    case Sig::kMasked: {
      std::string_view d = sig.skipWS ? data.substr(firstNonWS) : data;
      if (d.size() < sig.pat.size()) return false;
      for (size_t i = 0; i < sig.pat.size(); ++i) {
        // Each data byte is ANDed with the mask byte before comparing. A position whose mask and
        // pattern bytes are both zero therefore accepts any byte there.
        if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(sig.mask[i])) !=
            static_cast<unsigned char>(sig.pat[i])) {
          return false;
        }
      }
      return true;
    }
    case Sig::kHTML: {
      std::string_view d = data.substr(firstNonWS);
      // One byte beyond the pattern is required for the tag terminator checked below.
      if (d.size() < sig.pat.size() + 1) return false;
      for (size_t i = 0; i < sig.pat.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(sig.pat[i]);
        unsigned char db = static_cast<unsigned char>(d[i]);
        // For letters in the pattern, clearing bit 0x20 folds an ASCII lower-case data byte to
        // upper case, so "<html" matches "<HTML". Other pattern bytes must match exactly.
        if (b >= 'A' && b <= 'Z') db &= 0xDF;
        if (b != db) return false;
      }
      // For example, "<body>" fails the "<B" rule because 'o' follows, then matches "<BODY"
      // because '>' follows.
      return isTT(static_cast<unsigned char>(d[sig.pat.size()]));
    }
    case Sig::kMP4: {
      if (data.size() < 12) return false;
      auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
      // The first four bytes are read as a big-endian box size.
      uint32_t boxSize = (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
      // The size must fit in the sniffed data, which is capped at 512 bytes, and must be a
      // multiple of 4. This keeps the 4-byte steps below inside the data.
      if (data.size() < boxSize || boxSize % 4 != 0) return false;
      if (data.substr(4, 4) != "ftyp") return false;
      // Brand entries are scanned in 4-byte steps from offset 8. For example, boxSize 24 checks
      // offsets 8, 16 and 20, with 12 skipped.
      for (size_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;  // the version of the major brand
        if (data.substr(st, 3) == "mp4") return true;
      }
      return false;
    }
    case Sig::kText:
      // Any byte in these control ranges marks the data as binary. Tab, LF, FF, CR, ESC and bytes
      // from 0x20 up pass. Empty data, or data that is only whitespace, passes.
      for (unsigned char b : data.substr(firstNonWS)) {
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
          return false;
        }
      }
      return true;
  }
  return false;
}

}  // namespace

// An empty extension returns an empty type without a table lookup.
std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  const auto& t = table().byExt;
  auto it = t.find(std::string(ext));
  // The exact-case lookup is tried first; otherwise all keys are lower case. For example ".PNG"
  // misses, and then ".png" finds "image/png".
  if (it == t.end()) it = t.find(lower(ext));
  return it == t.end() ? std::string() : it->second;
}

std::string DetectContentType(std::string_view data) {
  // Only the first 512 bytes are ever examined.
  if (data.size() > 512) data = data.substr(0, 512);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  // The first matching signature in table order wins. Because the text rule comes last, the
  // octet-stream fallback is reached only when a binary byte is seen. Empty input falls through to
  // "text/plain; charset=utf-8".
  for (const Sig& sig : kSigs) {
    if (matches(sig, data, firstNonWS)) return sig.type;
  }
  return "application/octet-stream";
}

}  // namespace ormund::http
