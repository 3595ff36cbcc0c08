// Verification and unpacking of a 20 MB update package: what start-up pays once an update is
// downloaded, before Korvane hands over to the installing script.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "shell/auto_updater.hpp"
#include "shell/update_package.hpp"
#include "support/ed25519_signer.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

using korvane::testing_support::Ed25519Signer;
using korvane::testing_support::TempDir;
using korvane::testing_support::ZipBuilder;

// About 20 MB: a program of 16 MB that deflate cannot shrink, and resources that it can.
struct Package {
  Ed25519Signer signer;
  std::string bytes;
  std::string manifest;
  korvane::shell::VersionRecord record{.version = "2.0", .download_url = "", .manifest_url = ""};

  Package() {
    std::mt19937_64 random(7);
    std::string program(std::size_t{16} * 1024 * 1024, '\0');
    for (auto& c : program) c = static_cast<char>(random());
    ZipBuilder zip;
    zip.add("Korvane.exe", program);
    for (int i = 0; i < 40; ++i) {
      zip.add("static/page" + std::to_string(i) + ".js",
              std::string(std::size_t{100} * 1024, static_cast<char>('a' + i % 26)), true);
    }
    zip.add("symbol_maps/default.csv", std::string(std::size_t{4} * 1024 * 1024, 'x'), true);
    bytes = zip.bytes();
    manifest = signer.manifest_file("2.0", bytes);
  }
};

Package& package() {
  static Package made;
  return made;
}

void BM_VerifyUpdatePackage20MB(benchmark::State& state) {
  auto& p = package();
  for (auto _ : state) {
    // A moment after the fixture's manifests are signed, well inside their validity.
    korvane::shell::verify_update(p.record, p.manifest, p.bytes, p.signer.public_key(),
                                  1'700'000'001);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(p.bytes.size()));
}
BENCHMARK(BM_VerifyUpdatePackage20MB)->Unit(benchmark::kMillisecond);

void BM_UnpackUpdatePackage20MB(benchmark::State& state) {
  auto& p = package();
  const TempDir install;
  for (auto _ : state) {
    korvane::shell::extract_update_package(p.bytes, install / "tmp_update");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(p.bytes.size()));
}
BENCHMARK(BM_UnpackUpdatePackage20MB)->Unit(benchmark::kMillisecond);

}  // namespace
