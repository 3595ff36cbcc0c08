/*
 * Checks an update ZIP's member names against Windows and installation rules, then unpacks it into
 * a staging folder. extract_update_package runs every check over all members before anything is
 * written. The checks are member_refusal on each name, duplicates after case folding and separator
 * normalising, count and total-size limits, and file/folder clashes. Only when all of them pass
 * does it empty the target and call write_members. parts_of splits names for the name rules, for
 * normalised and for write_members, so all three read a name the same way. A failure while writing
 * removes the target again before the exception goes on.
 */
#include "shell/update_package.hpp"

#include <array>
#include <fstream>
#include <set>
#include <vector>

#include "platform/paths.hpp"
#include "shell/update_manifest.hpp"
#include "shell/zip_archive.hpp"
#include "util/text.hpp"

namespace korvane::shell {
namespace {

// Places of the installation that hold the user's data or the update's own files.
constexpr std::array kProtectedTopLevel = {std::string_view("config"),
                                           std::string_view("log"),
                                           std::string_view("logs"),
                                           std::string_view("open_positions.json"),
                                           std::string_view("tmp_update"),
                                           std::string_view("update_download.zip"),
                                           std::string_view("apply_update.bat"),
                                           std::string_view("update.lock"),
                                           std::string_view("update.log"),
                                           std::string_view("update_backup"),
                                           std::string_view("update.pending"),
                                           std::string_view("update.ready"),
                                           std::string_view("update.failed"),
                                           std::string_view("update.added")};

// Compared in lower case against each part's text before its first dot, so "CON", "con.txt" and
// "Com1.log" are all refused.
constexpr std::array kDeviceNames = {
    std::string_view("con"),  std::string_view("prn"),    std::string_view("aux"),
    std::string_view("nul"),  std::string_view("com1"),   std::string_view("com2"),
    std::string_view("com3"), std::string_view("com4"),   std::string_view("com5"),
    std::string_view("com6"), std::string_view("com7"),   std::string_view("com8"),
    std::string_view("com9"), std::string_view("lpt1"),   std::string_view("lpt2"),
    std::string_view("lpt3"), std::string_view("lpt4"),   std::string_view("lpt5"),
    std::string_view("lpt6"), std::string_view("lpt7"),   std::string_view("lpt8"),
    std::string_view("lpt9"), std::string_view("conin$"), std::string_view("conout$")};

// The name's parts: '/' and '\' both separate (Windows reads both); a folder's final '/' is
// dropped.
std::vector<std::string_view> parts_of(std::string_view name) {
  // Only one trailing '/' is dropped: "a/b/" splits like "a/b" into {"a","b"}, while "a//b" gives
  // {"a","","b"}, whose empty part member_refusal refuses. An empty name gives one empty part.
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs up to i == size inclusive, so the text after the last separator is pushed too.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// "Bin\App.EXE" and "bin/app.exe" both give "bin/app.exe" and count as one member for the
// duplicate test. A folder entry loses its trailing '/', so it clashes with a file of the same
// name.
std::string normalised(std::string_view name) {
  std::string joined;
  for (const auto part : parts_of(name)) {
    if (!joined.empty()) joined += '/';
    joined += text::ascii_lower(part);
  }
  return joined;
}

// Each name is rebuilt part by part under target through platform::utf8_path, so both separators
// become real path components. Every file gets its parent folders created, so a file listed before
// its folder's own entry is still written.
void write_members(const ZipArchive& archive, const std::filesystem::path& target) {
  for (const auto& member : archive.members()) {
    auto path = target;
    for (const auto part : parts_of(member.name)) path /= platform::utf8_path(part);
    if (member.is_folder()) {
      std::filesystem::create_directories(path);
      continue;
    }
    const auto content = archive.read(member);
    std::filesystem::create_directories(path.parent_path());
    // trunc overwrites anything already at the path. The stream state is tested after close, so a
    // failure in the final flush is caught too.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) throw std::runtime_error("não foi possível gravar " + platform::path_utf8(path));
  }
}

}  // namespace

// Returns the first reason found. It tests for an empty or absolute name, then each character,
// then each part, and last the protected top-level names. The plain-character test alone already
// refuses control, reserved and ':' characters; the tests before it only choose a more precise
// message.
std::optional<std::string> member_refusal(std::string_view name) {
  if (name.empty() || name == "/") return "nome vazio";
  if (name.front() == '/' || name.front() == '\\') return "caminho absoluto";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "caractere de controle no nome";
    if (c == ':') return "unidade ou fluxo no nome";
    if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') {
      return "caractere reservado no nome";
    }
    // The install script names each file literally: nothing cmd would read as syntax.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == ' ' || c == '.' || c == '_' || c == '-' || c == '/' || c == '\\';
    if (!plain) return "caractere fora de A-Z, 0-9, espaço, '.', '_' e '-' no nome";
  }
  const auto parts = parts_of(name);
  for (const auto part : parts) {
    if (part.empty()) return "parte vazia no nome";
    if (part == "." || part == "..") return R"(parte "." ou ".." no nome)";
    // Windows drops trailing dots and spaces: "Config." would land on Config.
    if (part.back() == '.' || part.back() == ' ') return "nome terminado em ponto ou espaço";
    // The stem is the part up to its first dot, lower-cased: "NUL.tar.gz" gives "nul" and is
    // refused, while "nullable.txt" gives "nullable" and passes.
    const auto stem = text::ascii_lower(part.substr(0, part.find('.')));
    for (const auto device : kDeviceNames) {
      if (stem == device) return "nome de dispositivo";
    }
  }
  // Only the first part is tested, in any case: "Config/a.ini" and "LOGS" are refused, but
  // "bin/config" is allowed.
  const auto top = text::ascii_lower(parts.front());
  for (const auto protected_name : kProtectedTopLevel) {
    if (top == protected_name) return "dados do usuário ou do atualizador";
  }
  return std::nullopt;
}

void extract_update_package(std::string_view package, const std::filesystem::path& target,
                            const PackageLimits& limits) {
  const ZipArchive archive(package);
  const auto& members = archive.members();
  // The count limit is tested before any name, so an archive with too many members is refused
  // without walking them.
  if (members.size() > limits.max_members) {
    throw UpdateRefused("pacote com membros demais (" + std::to_string(members.size()) + ")");
  }
  std::uint64_t total = 0;
  std::set<std::string> seen;
  std::set<std::string> files;
  for (const auto& member : members) {
    if (const auto reason = member_refusal(member.name)) {
      throw UpdateRefused("membro recusado \"" + member.name + "\": " + *reason);
    }
    // seen holds every normalised name and files holds only those of files; the clash loop below
    // needs both sets.
    if (!seen.insert(normalised(member.name)).second) {
      throw UpdateRefused("membro repetido \"" + member.name + "\"");
    }
    if (!member.is_folder()) files.insert(normalised(member.name));
    // Declared sizes are summed, and the limit is tested after each addition, so the first member
    // that crosses it stops the scan.
    total += member.size;
    if (total > limits.max_total_size) throw UpdateRefused("pacote grande demais descompactado");
  }
  // A name that is a file and also a folder ("a" and "a/b") cannot both be written.
  for (const auto& name : seen) {
    // Each '/' in a normalised name ends a parent folder: "a/b/c" yields "a" and "a/b", and if
    // either is in files the package is refused.
    for (auto slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      const auto parent = name.substr(0, slash);
      if (files.contains(parent)) {
        throw UpdateRefused("membro \"" + parent + "\" é arquivo e pasta");
      }
    }
  }

  // Leftovers of an earlier, failed update would otherwise be installed with this one.
  std::filesystem::remove_all(target);
  // Nothing has been written to target before this point, so a package refused by a check leaves
  // an earlier staging folder untouched.
  std::filesystem::create_directories(target);
  try {
    write_members(archive, target);
  } catch (...) {
    // A member that fails its CRC leaves no half-filled folder to be installed later.
    std::error_code ignored;
    // This remove_all reports its own failure through ignored instead of throwing, so the rethrow
    // carries the exception from write_members.
    std::filesystem::remove_all(target, ignored);
    throw;
  }
}

}  // namespace korvane::shell
