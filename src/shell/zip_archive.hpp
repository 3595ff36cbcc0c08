#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::shell {

// A ZIP archive that cannot be read (or uses what this reader leaves out: ZIP64, several
// disks, encryption, methods other than stored and deflate).
class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One member as the central directory lists it.
struct ZipMember {
  std::string name;  // as stored: '/' separates folders, a folder's name ends in '/'
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_header_offset = 0;

  [[nodiscard]] bool is_folder() const { return !name.empty() && name.back() == '/'; }
};

// Reads a ZIP archive held in memory (the bytes must outlive the reader).
class ZipArchive {
 public:
  // Reads the central directory; throws ZipError.
  explicit ZipArchive(std::string_view bytes);

  [[nodiscard]] const std::vector<ZipMember>& members() const { return members_; }

  // The member's content, inflated and checked against its size and CRC-32; throws ZipError.
  [[nodiscard]] std::string read(const ZipMember& member) const;

 private:
  std::string_view bytes_;
  std::vector<ZipMember> members_;
};

}  // namespace korvane::shell
