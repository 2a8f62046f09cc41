/*
 * Derives the name a file is stored under from the name it was given, with helpers for snake case
 * and content types. StoredFileName takes the extension from RawExtension, filters it, and falls
 * back to DetectContentType and then ExtensionForContentType when nothing is left. It turns the
 * rest of the name into the base with SnakeCase and adds a random suffix from RandomString. The
 * other functions keep no state.
 */
#include "ormund/filesystem/file_name.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "ormund/util/random.h"

namespace ormund::filesystem {

namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

bool extensionChar(char c) {
  return isAlnum(c) || std::strchr("_.*-+=#", c) != nullptr;
}

}  // namespace

// Takes at most the last two dot-separated parts, so "my.file.txt" gives ".file.txt". With a
// leading dot as the only dot, ".bashrc" gives the whole name, which leaves StoredFileName an
// empty base.
std::string RawExtension(std::string_view name) {
  size_t last = name.rfind('.');
  if (last == std::string_view::npos) return "";
  size_t from = last;
  if (last > 0) {
    size_t prev = name.rfind('.', last - 1);
    if (prev != std::string_view::npos) from = prev;
  }
  return std::string(name.substr(from));
}

std::string SnakeCase(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !isAlnum(s[i])) i++;
    if (i >= s.size()) break;
    size_t start = i;
    while (i < s.size() && isAlnum(s[i])) i++;
    // Words are joined by "_"; no separator ever comes first or last, because runs of other
    // characters are skipped, not copied.
    if (!out.empty()) out += '_';
    for (size_t k = start; k < i; k++) {
      char c = s[k];
      // Only a lower-to-upper step splits a word, so "HelloWorld" gives "hello_world" but
      // "HTMLPage" gives "htmlpage".
      if (k > start && isUpper(c) && !isUpper(s[k - 1])) out += '_';
      out += static_cast<char>(isUpper(c) ? c - 'A' + 'a' : c);
    }
  }
  return out;
}

std::string StoredFileName(std::string_view givenName, std::string_view bytes) {
  std::string raw = RawExtension(givenName);
  // The base drops the unfiltered extension, so characters that the filter removes do not end up
  // in the base.
  std::string_view baseName = givenName.substr(0, givenName.size() - raw.size());
  std::string ext;
  for (char c : raw) {
    if (extensionChar(c)) ext += c;
  }
  // The fallback can itself be "", for example for plain-looking binary data, and then the name
  // has no extension.
  if (ext.empty()) ext = ExtensionForContentType(DetectContentType(bytes));
  // A 25-character extension becomes "." plus its last 20 characters, 21 in all.
  if (ext.size() > 20) ext = "." + ext.substr(ext.size() - 20);

  std::string base = SnakeCase(baseName);
  // A name such as ".bashrc" has an empty snake-case base, so it gets 10 random characters here,
  // on top of the suffix below.
  if (base.size() < 3) base += RandomString(10);
  if (base.size() > 100) base.resize(100);
  return base + "_" + RandomString(10) + ext;
}

namespace {

bool startsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

bool startsWithNoCase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); i++) {
    char a = s[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (a != p[i]) return false;
  }
  return true;
}

bool isWhite(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

std::string DetectContentType(std::string_view data) {
  // Only the first 512 bytes are looked at; a larger upload is judged by its start.
  if (data.size() > 512) data = data.substr(0, 512);
  size_t i = 0;
  while (i < data.size() && isWhite(data[i])) i++;
  // Skipping leading whitespace applies only to the HTML and XML checks; the binary signatures
  // below are matched against the unskipped data.
  std::string_view t = data.substr(i);
  static const std::array<const char*, 17> kHtml = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* tag : kHtml) {
    size_t n = std::strlen(tag);
    // A tag counts only when a space or ">" follows it, so "<BR>" does not match "<B" but does
    // match "<BR". Only the input is upper-cased, so the table entries must be upper case.
    if (startsWithNoCase(t, tag) && t.size() > n && (t[n] == ' ' || t[n] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (startsWith(t, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(data, "%PDF-")) return "application/pdf";
  if (startsWith(data, "%!PS-Adobe-")) return "application/postscript";
  if (startsWith(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) return "image/gif";
  if (startsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";
  // The length check makes the substr at offset 8 read four real bytes.
  if (data.size() >= 12 && startsWith(data, "RIFF") && data.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  if (startsWith(data, std::string_view("PK\x03\x04", 4))) return "application/zip";
  if (startsWith(data, std::string_view("\x1F\x8B\x08", 3))) return "application/x-gzip";
  // Any byte in these control ranges marks the data as binary; tab, newline, form feed and
  // carriage return are allowed as text.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string ExtensionForContentType(std::string_view ct) {
  // With no ";", find gives npos and the whole string is kept; parameters such as a charset are
  // dropped before the exact match.
  std::string_view base = ct.substr(0, ct.find(';'));
  static const std::array<std::pair<const char*, const char*>, 11> kMap = {{
      {"text/html", ".html"},
      {"text/xml", ".xml"},
      {"text/plain", ".txt"},
      {"application/pdf", ".pdf"},
      {"application/postscript", ".ps"},
      {"image/png", ".png"},
      {"image/gif", ".gif"},
      {"image/jpeg", ".jpg"},
      {"image/webp", ".webp"},
      {"application/zip", ".zip"},
      {"application/x-gzip", ".gz"},
  }};
  for (const auto& [type, ext] : kMap) {
    if (base == type) return ext;
  }
  return "";
}

}  // namespace ormund::filesystem
