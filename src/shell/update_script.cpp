#include "shell/update_script.hpp"

#include <stdexcept>

namespace korvane::shell {
namespace {

// A folder for `cd /d "…"`: quoted, '%' doubled. Folder names cannot hold '"'.
std::string quoted_folder(std::string_view folder) {
  if (folder.find_first_of("\"\r\n") != std::string_view::npos) {
    throw std::invalid_argument("pasta com aspas ou quebra de linha");
  }
  std::string quoted = "\"";
  for (const char c : folder) {
    quoted += c;
    if (c == '%') quoted += '%';
  }
  return quoted + "\"";
}

std::string start_line(const UpdateScriptPlaces& places, bool skip_update_check) {
  std::string line = "start \"\" " + quote_argument_for_cmd(places.executable);
  for (const auto& argument : places.arguments) line += " " + quote_argument_for_cmd(argument);
  if (skip_update_check) line += " --no-update-check";
  return line;
}

}  // namespace

std::string quote_argument_for_cmd(std::string_view argument) {
  if (argument.find_first_of("\"\r\n") != std::string_view::npos) {
    throw std::invalid_argument("argumento com aspas ou quebra de linha");
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    backslashes = c == '\\' ? backslashes + 1 : 0;
    quoted += c;
    if (c == '%') quoted += '%';
  }
  // The program's reader takes "\"" as a quote: the backslashes before the closing one double.
  quoted.append(backslashes, '\\');
  return quoted + "\"";
}

std::string apply_update_script(const UpdateScriptPlaces& places) {
  const std::string install = quoted_folder(places.install_dir);
  const std::string working = quoted_folder(places.working_dir);
  const std::string lines[] = {
      "@echo off",
      "echo Instalando Atualização do Korvane...",
      "cd /d " + install,
      "set /a korvane_tries=0",
      ":wait_for_korvane",
      // Korvane holds update.lock open unshared until it ends, so the file cannot be deleted
      // before. (Wine's cmd ignores a failed append redirection; a failed delete leaves the
      // file, which `if exist` sees on both.) `ping` is the one-second pause that every Windows
      // has and that needs no console.
      "del \"update.lock\" > nul 2> nul",
      "if not exist \"update.lock\" goto korvane_ended",
      "set /a korvane_tries+=1",
      "if %korvane_tries% geq 60 goto korvane_still_running",
      "ping -n 2 127.0.0.1 > nul",
      "goto wait_for_korvane",
      ":korvane_ended",
      R"(xcopy /s /y "tmp_update\*" "." > nul)",
      "if errorlevel 1 goto copy_failed",
      "rmdir /s /q \"tmp_update\"",
      "cd /d " + working,
      start_line(places, false),
      "del \"%~f0\" & exit /b 0",
      ":copy_failed",
      R"(echo %date% %time% xcopy falhou (código %errorlevel%), tmp_update mantido >> "update.log")",
      "cd /d " + working,
      start_line(places, true),
      "del \"%~f0\" & exit /b 1",
      ":korvane_still_running",
      R"(echo %date% %time% Korvane não terminou em 60 s, tmp_update mantido >> "update.log")",
      "del \"%~f0\" & exit /b 1",
  };
  std::string script;
  for (const auto& line : lines) script += line + "\r\n";
  return script;
}

}  // namespace korvane::shell
