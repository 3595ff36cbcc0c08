/*
 * Finds the data directory that an MT5 installation uses under the terminal data root.
 * normalize_path turns paths into a lower-cased Windows form that can be compared.
 * get_possible_data_dirs lists the root's subdirectories whose heartbeat terminal_path, or else
 * whose origin.txt, names the installation. resolve_best_data_dir then picks one of them. The
 * decoding, trimming and lower-casing helpers let paths with non-ASCII letters compare equal
 * however they were written.
 */
#include "mt5/appdata_resolver.hpp"
#include "util/text.hpp"

#include <fstream>
#include <iterator>
#include <limits>
#include <optional>

#include "mt5/mt5_exchange.hpp"
#include "platform/paths.hpp"

namespace korvane::mt5 {
namespace fs = std::filesystem;
namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

// Encodes one code point in one to four bytes; for example, U+00E9 gives 0xC3 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes UTF-8, each malformed sequence giving U+FFFD; calls `emit` per code point.
template <class Emit>
void decode_utf8(std::string_view s, Emit emit) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The sequence length comes from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3 and
    // 11110xxx gives 4. A continuation byte, or any byte from 0xF8 up, gives 0.
    const int len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
    // An invalid lead, or a sequence cut off by the end of input, yields one replacement and moves
    // on by a single byte, so the following bytes are examined again as leads.
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
      emit(U'\uFFFD');
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? b0 : b0 & (0x7Fu >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms and values above U+10FFFF are rejected; C0 80, for instance, decodes to 0,
    // which is below 0x80 for a two-byte form.
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) ||
                          (len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
    if (!ok || overlong || (cp >= 0xD800 && cp <= 0xDFFF)) {
      emit(U'\uFFFD');
      ++i;
      continue;
    }
    emit(cp);
    i += static_cast<std::size_t>(len);
  }
}

// Lower case for the letters that installation paths carry: ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic.
char32_t to_lower(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 32;
  // Latin-1 capitals sit 32 below their lower case, so É (0xC9) becomes 0xE9. 0xD7 is the
  // multiplication sign and stays as it is.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  // In Latin Extended-A, capitals and lower case alternate in pairs. The capital is on the even
  // code in these ranges and on the odd code from 0x139 to 0x148.
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E && c % 2 == 1) return c + 1;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

bool is_space(char32_t c) {
  return c == U' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 ||
         c == 0xA0 || c == 0x3000 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029;
}

std::u32string trim(std::u32string text) {
  std::size_t start = 0, end = text.size();
  while (start < end && is_space(text[start])) ++start;
  while (end > start && is_space(text[end - 1])) --end;
  return text.substr(start, end - start);
}

std::string to_utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

// The installation that origin.txt names: UTF-16LE after its mark (trailing NULs dropped),
// otherwise UTF-8 with bad sequences replaced. nullopt when it cannot be decoded.
std::optional<std::string> origin_text(const std::string& bytes) {
  std::u32string text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    // An odd byte count cannot hold whole UTF-16 units, so the text counts as undecodable.
    if (bytes.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
      char32_t unit = static_cast<unsigned char>(bytes[i]) |
                      (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
      // A high surrogate followed by a full unit is paired with it: D83D DE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600.
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
        const char32_t low = static_cast<unsigned char>(bytes[i + 2]) |
                             (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 3])) << 8);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        } else {
          return std::nullopt;
        }
      } else if (unit >= 0xD800 && unit <= 0xDFFF) {
        // A lone low surrogate, or a high surrogate in the last unit, makes the whole text
        // undecodable.
        return std::nullopt;
      }
      text += unit;
    }
    // NUL is not in is_space, so trailing NULs are removed separately after trimming.
    text = trim(std::move(text));
    while (!text.empty() && text.back() == U'\0') text.pop_back();
  } else {
    // Without the UTF-16 mark the bytes are read as UTF-8, which never fails, so nullopt comes
    // only from the UTF-16 branch.
    decode_utf8(bytes, [&](char32_t c) { text += c; });
    text = trim(std::move(text));
  }
  return to_utf8(text);
}

fs::path heartbeat_of(const std::string& data_dir) {
  return platform::utf8_path(data_dir) / "MQL5" / "Files" / kHeartbeatFile;
}

// The heartbeat's terminal_path when the file parses and names one.
std::optional<std::string> heartbeat_terminal_path(const std::string& data_dir) {
  const auto heartbeat = read_json_safe(heartbeat_of(data_dir));
  if (!heartbeat) return std::nullopt;
  const auto found = heartbeat->find("terminal_path");
  if (found == heartbeat->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

fs::path default_data_root() {
  const auto appdata = platform::environment("APPDATA");
  fs::path relative = fs::path("MetaQuotes") / "Terminal";
  if (!appdata) return relative;
  return platform::utf8_path(*appdata) / relative;
}

std::string normalize_path(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  // Drive ("C:") or UNC share ("\\server\share") prefix, kept as it is.
  std::string prefix;
  std::size_t pos = 0;
  if (p.size() >= 2 && p[1] == ':') {
    prefix = p.substr(0, 2);
    pos = 2;
  } else if (p.size() >= 3 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\') {
    const auto server_end = p.find('\\', 2);
    if (server_end != std::string::npos) {
      auto share_end = p.find('\\', server_end + 1);
      if (share_end == std::string::npos) share_end = p.size();
      if (share_end > server_end + 1) {
        prefix = p.substr(0, share_end);
        pos = share_end;
      }
    }
  }
  // A separator after the prefix makes the path rooted and adds exactly one backslash; "C:" alone
  // stays drive-relative.
  if (pos < p.size() && is_separator(p[pos])) {
    prefix += '\\';
    while (pos < p.size() && is_separator(p[pos])) ++pos;
  }
  std::vector<std::string> parts;
  std::size_t start = pos;
  for (std::size_t i = pos; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '\\') {
      std::string part = p.substr(start, i - start);
      start = i + 1;
      if (part.empty() || part == ".") continue;
      // ".." removes the previous real component. At a rooted prefix it is dropped, and in a
      // relative path it is kept: "C:\a\..\..\b" gives "c:\b", while "a/../../b" gives "..\b".
      if (part == "..") {
        if (!parts.empty() && parts.back() != "..") {
          parts.pop_back();
          continue;
        }
        if (!prefix.empty() && prefix.back() == '\\') continue;
      }
      parts.push_back(std::move(part));
    }
  }
  std::string joined = prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '\\';
    joined += parts[i];
  }
  if (joined.empty()) joined = ".";
  std::string lower;
  // Lower-casing goes through decode_utf8, so invalid bytes become U+FFFD in the key.
  decode_utf8(joined, [&](char32_t c) { append_utf8(lower, to_lower(c)); });
  return lower;
}

std::vector<std::string> get_possible_data_dirs(const std::string& install_dir,
                                                const fs::path& root) {
  std::vector<std::string> candidates;
  const std::string target = normalize_path(install_dir);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return candidates;
  fs::directory_iterator it(root, ec), end;
  // Iteration stops at the first error, keeping the candidates found so far. Entries whose type
  // cannot be read are skipped.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const std::string dir = platform::path_utf8(it->path());
    bool matches = false;
    bool explicit_path = false;
    try {
      const auto heartbeat = it->path() / "MQL5" / "Files" / kHeartbeatFile;
      if (fs::exists(heartbeat)) {
        // A parsed heartbeat with a string terminal_path decides alone. If it names another
        // installation, the directory is excluded even when its origin.txt names this one.
        if (const auto named = heartbeat_terminal_path(dir)) {
          explicit_path = true;
          matches = normalize_path(*named) == target;
        }
      }
    } catch (const std::exception&) {
    }
    if (!matches && !explicit_path) {
      try {
        const auto origin = it->path() / "origin.txt";
        if (fs::exists(origin)) {
          const auto bytes = text::read_file_bytes(origin);
          // An origin.txt that cannot be read or decoded leaves the directory unmatched.
          // Exceptions from either check are swallowed and count as no match.
          const auto text = bytes ? origin_text(*bytes) : std::nullopt;
          if (text) matches = normalize_path(*text) == target;
        }
      } catch (const std::exception&) {
      }
    }
    if (matches) candidates.push_back(dir);
  }
  return candidates;
}

std::string resolve_best_data_dir(const std::string& install_dir,
                                  const std::set<std::string>& assigned, const fs::path& root,
                                  clock::TimePoint now) {
  const auto candidates = get_possible_data_dirs(install_dir, root);
  // With no match, install_dir itself is returned, and resolve_data_dir reads that as portable
  // mode.
  if (candidates.empty()) return install_dir;

  const std::string target = normalize_path(install_dir);
  // A candidate whose heartbeat names the installation wins even when another installation already
  // holds it; a single candidate is returned whatever assigned holds.
  for (const auto& candidate : candidates) {
    const auto named = heartbeat_terminal_path(candidate);
    if (named && normalize_path(*named) == target) return candidate;
  }
  if (candidates.size() == 1) return candidates.front();

  const std::string* freshest = nullptr;
  double best_age = std::numeric_limits<double>::infinity();
  for (const auto& candidate : candidates) {
    // Among several candidates, the unassigned ones with a heartbeat younger than
    // kHeartbeatTimeout compete on age, and an equal age keeps the earlier one. With A assigned, B
    // 30 s old and C 200 s old, B is chosen.
    if (assigned.contains(candidate)) continue;
    const auto heartbeat = heartbeat_of(candidate);
    std::error_code ec;
    if (!fs::exists(heartbeat, ec)) continue;
    const auto age = file_age_seconds(heartbeat, now);
    if (age && *age < kHeartbeatTimeout && *age < best_age) {
      best_age = *age;
      freshest = &candidate;
    }
  }
  if (freshest) return *freshest;
  // With no fresh heartbeat, the first unassigned candidate in listing order is returned, or else
  // the first of all.
  for (const auto& candidate : candidates) {
    if (!assigned.contains(candidate)) return candidate;
  }
  return candidates.front();
}

}  // namespace korvane::mt5
