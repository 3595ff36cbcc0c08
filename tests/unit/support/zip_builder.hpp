/*
 * Assembles a ZIP archive in a string so tests can feed readers exact bytes. Each add call appends
 * a local header and the member's data to body_, and a matching central directory entry to
 * directory_ that records where that local header began. bytes then joins body and directory and
 * closes them with the end record, whose directory offset is body_'s length. Members keep the
 * order in which they were added.
 */
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::testing_support {

// Builds a ZIP archive in memory: stored or deflated members, names exactly as given.
class ZipBuilder {
 public:
  ZipBuilder& add(const std::string& name, std::string_view content, bool deflate = false) {
    // The CRC is taken over the uncompressed content, as ZIP headers require, even when the stored
    // data is deflated.
    const auto crc = crc32_z(0L, reinterpret_cast<const Bytef*>(content.data()), content.size());
    const std::string data = deflate ? deflate_raw(content) : std::string(content);
    // This is captured before the header is appended, because the central entry must point at the
    // local header's first byte.
    const auto offset = static_cast<std::uint32_t>(body_.size());
    // In ZIP, method 8 is deflate and 0 is stored.
    const std::uint16_t method = deflate ? 8 : 0;
    header(body_, 0x04034b50, method, static_cast<std::uint32_t>(crc), data.size(), content.size(),
           name, false, 0);
    body_ += data;
    header(directory_, 0x02014b50, method, static_cast<std::uint32_t>(crc), data.size(),
           content.size(), name, true, offset);
    ++count_;
    return *this;
  }

  [[nodiscard]] std::string bytes() const {
    std::string out = body_ + directory_;
    u32(out, 0x06054b50);
    u16(out, 0);
    u16(out, 0);
    u16(out, count_);
    u16(out, count_);
    u32(out, static_cast<std::uint32_t>(directory_.size()));
    // The directory starts right after the last member's data, so its offset equals body_'s
    // length.
    u32(out, static_cast<std::uint32_t>(body_.size()));
    u16(out, 0);
    return out;
  }

 private:
  // Fields are little-endian, low byte first, and u32 is written as two u16 values.
  static void u16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  }
  static void u32(std::string& out, std::uint32_t v) {
    u16(out, v & 0xFFFF);
    u16(out, v >> 16);
  }
  static void header(std::string& out, std::uint32_t signature, std::uint16_t method,
                     std::uint32_t crc, std::size_t compressed, std::size_t size,
                     const std::string& name, bool central, std::uint32_t offset) {
    u32(out, signature);
    // Only central entries carry the creator version and, after the extra length, the comment,
    // disk, attribute and offset fields; the name comes last in both layouts.
    if (central) u16(out, 20);  // made by
    u16(out, 20);               // needed
    u16(out, 0);                // flags
    u16(out, method);
    u16(out, 0);  // time
    u16(out, 0);  // date
    u32(out, crc);
    u32(out, static_cast<std::uint32_t>(compressed));
    u32(out, static_cast<std::uint32_t>(size));
    u16(out, static_cast<unsigned>(name.size()));
    u16(out, 0);  // extra
    if (central) {
      u16(out, 0);  // comment
      u16(out, 0);  // disk
      u16(out, 0);  // internal attributes
      u32(out, 0);  // external attributes
      u32(out, offset);
    }
    out += name;
  }
  static std::string deflate_raw(std::string_view content) {
    z_stream stream{};
    // Negative window bits give raw deflate without a zlib wrapper, which is the form ZIP members
    // hold.
    deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is the worst-case size, so the single Z_FINISH call has room to finish; the
    // buffer is then cut to total_out.
    std::string out(deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
  }

  std::string body_;
  std::string directory_;
  unsigned count_ = 0;
};

}  // namespace korvane::testing_support
