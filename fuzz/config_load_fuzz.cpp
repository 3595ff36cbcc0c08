// Config/config.json: any file is either refused as unusable (and left as it is) or brought
// up to date; the document written back loads again as the same document (the migration is
// done once), and every terminal and account record gives settings. Never a crash.
#include "fuzz_support.hpp"
#include "persistence/config_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  static const auto home = fuzz::work_dir() / "config-home";
  static ConfigStore store(home);
  static const bool prepared = (store.prepare(), true);
  (void)prepared;
  const std::string_view bytes = fuzz::text_of(data, size);
  testing_support::write_file(store.config_file(), bytes);

  Json loaded = store.load_config();
  if (!store.usable()) {
    if (testing_support::read_file(store.config_file()) != bytes)
      fuzz::finding("an unusable file was changed");
    return 0;
  }
  // A second store reads the written file afresh.
  ConfigStore again(home);
  if (again.load_config() != loaded) fuzz::finding("the migrated file loads differently");
  for (const char* section : {"terminals", "accounts"}) {
    const Json records = loaded[section];
    for (const auto& [key, record] : records.items()) {
      const auto where =
          section[0] == 't' ? SettingsRecord::terminal(key) : SettingsRecord::account(key);
      TerminalSettings settings = ConfigStore::settings_of(loaded, where);
      ConfigStore::store_settings(loaded, where, settings);
    }
  }
  try {
    store.update([](Json&) {});
  } catch (const std::exception&) {
    // A write failure is the caller's to report.
  }
  return 0;
}
