/*
 * Keeps a login autostart entry for the program as a desktop entry file in the user's config
 * folder. entry_file works out the place on each call. enable_autostart writes the entry
 * atomically, with the program quoted by exec_argument. autostart_program reads the first Exec
 * line back through first_argument, which undoes those same escapes, and disable_autostart removes
 * the file. Callers see failures as std::runtime_error.
 */
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "platform/autostart.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace korvane::platform {
namespace {

std::filesystem::path entry_file() {
  if (const auto config = environment("XDG_CONFIG_HOME"); config && !config->empty()) {
    return utf8_path(*config) / "autostart" / "korvane.desktop";
  }
  const auto home = environment("HOME");
  if (!home || home->empty()) throw std::runtime_error("HOME não está definido");
  return utf8_path(*home) / ".config" / "autostart" / "korvane.desktop";
}

// The program as one quoted argument of an Exec line: inside the quotes '"', '`', '$' and '\'
// take a backslash, '%' doubles (field codes), and the entry's own string escape then doubles
// every backslash.
std::string exec_argument(const std::string& program) {
  std::string quoted = "\"";
  for (const char c : program) {
    // Two backslashes go into the file, and the entry's string escape reads them as one, which
    // leaves one escape inside the quotes: for /opt/a$b the file holds "/opt/a\\$b", read back as
    // "/opt/a\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    // A doubled percent sign is not read as a field code, so /srv/50% is written as /srv/50%%.
    if (c == '%') quoted += '%';
    quoted += c;
    if (c == '\\') quoted += '\\';  // the character itself, string-escaped too
  }
  return quoted + "\"";
}

// The first argument of an Exec value, the escapes above undone.
std::string first_argument(std::string_view exec) {
  std::string unescaped;  // the entry's string escapes
  for (std::size_t i = 0; i < exec.size(); ++i) {
    if (exec[i] == '\\' && i + 1 < exec.size()) {
      const char next = exec[++i];
      unescaped += next == 's' ? ' ' : next == 't' ? '\t' : next;
    } else {
      unescaped += exec[i];
    }
  }
  std::string argument;
  // An unquoted value ends at its first space, or at the end of the value when it has none.
  if (!unescaped.starts_with('"')) return unescaped.substr(0, unescaped.find(' '));
  for (std::size_t i = 1; i < unescaped.size() && unescaped[i] != '"'; ++i) {
    // A backslash makes the next character literal, so an escaped quote does not end the argument;
    // a doubled percent sign collapses to one.
    if (unescaped[i] == '\\' && i + 1 < unescaped.size()) ++i;
    if (unescaped[i] == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') ++i;
    argument += unescaped[i];
  }
  return argument;
}

}  // namespace

std::string autostart_location() {
  return path_utf8(entry_file());
}

std::optional<std::filesystem::path> autostart_program() {
  const auto file = entry_file();
  std::error_code error;
  // A missing file, or one whose existence cannot be checked, means no entry; a file that exists
  // without an Exec line throws instead.
  if (!std::filesystem::exists(file, error)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("não foi possível ler " + path_utf8(file));
  for (std::string line; std::getline(in, line);) {
    // Only the first Exec line counts, and only its first argument is kept.
    if (line.starts_with("Exec=")) return utf8_path(first_argument(line.substr(5)));
  }
  throw std::runtime_error(path_utf8(file) + " não tem linha Exec");
}

void enable_autostart(const std::filesystem::path& program) {
  const auto file = entry_file();
  try {
    std::filesystem::create_directories(file.parent_path());
    write_file_atomic(file,
                      "[Desktop Entry]\n"
                      "Type=Application\n"
                      "Name=Korvane\n"
                      "Comment=TradingView para MetaTrader 5 e NinjaTrader 8\n"
                      "Exec=" +
                          exec_argument(path_utf8(program)) +
                          "\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n");
  } catch (const std::system_error& e) {
    // Rethrown as runtime_error, so callers catch one exception type for every autostart failure.
    throw std::runtime_error(e.what());
  }
}

void disable_autostart() {
  std::error_code error;
  // Removing a file that is not there leaves no error, so disabling twice succeeds; entry_file can
  // still throw when HOME is unset.
  std::filesystem::remove(entry_file(), error);
  if (error) throw std::runtime_error(error.message());
}

}  // namespace korvane::platform
