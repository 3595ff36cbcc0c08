/*
 * Parses a ZIP archive held in memory. The end record is found by scanning backward from the end,
 * its fields lead to the central directory, and each directory entry becomes a ZipMember. Reading
 * a member follows its local header offset back into the same bytes, copies or inflates the data,
 * and checks the length and CRC-32. Every field read goes through Reader, whose bounds check turns
 * any offset past the buffer into a ZipError instead of an out-of-range access.
 */
#include "shell/zip_archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace korvane::shell {
namespace {

constexpr std::uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;

// Little-endian fields at checked offsets.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  [[nodiscard]] std::uint16_t u16(std::size_t at) const {
    need(at, 2);
    return static_cast<std::uint16_t>(byte(at) | byte(at + 1) << 8);
  }
  [[nodiscard]] std::uint32_t u32(std::size_t at) const {
    need(at, 4);
    return static_cast<std::uint32_t>(byte(at)) | static_cast<std::uint32_t>(byte(at + 1)) << 8 |
           static_cast<std::uint32_t>(byte(at + 2)) << 16 |
           static_cast<std::uint32_t>(byte(at + 3)) << 24;
  }
  [[nodiscard]] std::string_view slice(std::size_t at, std::size_t length) const {
    need(at, length);
    return bytes_.substr(at, length);
  }

 private:
  void need(std::size_t at, std::size_t length) const {
    // Written as length > size - at rather than at + length > size so that a huge length cannot
    // wrap around; at > size is tested first so the subtraction cannot underflow.
    if (at > bytes_.size() || length > bytes_.size() - at) throw ZipError("ZIP truncado");
  }
  [[nodiscard]] unsigned byte(std::size_t at) const {
    return static_cast<unsigned char>(bytes_[at]);
  }

  std::string_view bytes_;
};

std::size_t find_end_record(std::string_view bytes) {
  if (bytes.size() < kEndRecordSize) throw ZipError("não é um arquivo ZIP");
  const Reader reader(bytes);
  // The record sits at the end, followed by a comment of at most 65535 bytes.
  const std::size_t last = bytes.size() - kEndRecordSize;
  // With the 22-byte record, a 100-byte file gives last = 78 and first = 0, while a 100000-byte
  // file gives last = 99978 and first = 34443, the furthest back a record followed by a
  // full-length comment can start.
  const std::size_t first = last > 0xFFFF ? last - 0xFFFF : 0;
  // Counting down from last makes the match nearest the end win, and the comment-length check at
  // offset 20 rejects signature bytes that merely occur inside a comment or member data.
  for (std::size_t at = last + 1; at-- > first;) {
    if (reader.u32(at) == kEndOfCentralDirectory &&
        at + kEndRecordSize + reader.u16(at + 20) == bytes.size()) {
      return at;
    }
  }
  throw ZipError("não é um arquivo ZIP");
}

std::string inflate_raw(std::string_view input, std::uint64_t expected_size) {
  std::string output(expected_size, '\0');
  z_stream stream{};
  // Negative window bits select raw deflate with no zlib header or trailer, which is how ZIP
  // members store it.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw ZipError("zlib indisponível");
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): zlib's input is not const-qualified
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = static_cast<uInt>(output.size());
  const int rc = inflate(&stream, Z_FINISH);
  const auto produced = stream.total_out;
  inflateEnd(&stream);
  // Z_BUF_ERROR with a full output means the member holds more than its declared size.
  if (rc != Z_STREAM_END || produced != expected_size) {
    throw ZipError("conteúdo comprimido inválido");
  }
  return output;
}

}  // namespace

ZipArchive::ZipArchive(std::string_view bytes) : bytes_(bytes) {
  const Reader reader(bytes);
  const std::size_t end = find_end_record(bytes);
  const std::uint16_t disk = reader.u16(end + 4);
  const std::uint16_t directory_disk = reader.u16(end + 6);
  const std::uint16_t count_here = reader.u16(end + 8);
  const std::uint16_t count = reader.u16(end + 10);
  const std::uint32_t directory_size = reader.u32(end + 12);
  const std::uint32_t directory_offset = reader.u32(end + 16);
  if (disk != 0 || directory_disk != 0 || count_here != count) {
    throw ZipError("ZIP em vários volumes");
  }
  if (count == 0xFFFF || directory_offset == 0xFFFFFFFF) throw ZipError("ZIP64 não suportado");
  // Summed in 64 bits so that an offset near the 32-bit limit plus the size cannot wrap; the
  // directory must end at or before the end record.
  if (std::uint64_t{directory_offset} + directory_size > end) {
    throw ZipError("diretório central fora do arquivo");
  }

  std::size_t at = directory_offset;
  members_.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    if (reader.u32(at) != kCentralHeader) throw ZipError("diretório central corrompido");
    const std::uint16_t flags = reader.u16(at + 8);
    ZipMember member;
    member.method = reader.u16(at + 10);
    member.crc32 = reader.u32(at + 16);
    member.compressed_size = reader.u32(at + 20);
    member.size = reader.u32(at + 24);
    const std::uint16_t name_length = reader.u16(at + 28);
    const std::uint16_t extra_length = reader.u16(at + 30);
    const std::uint16_t comment_length = reader.u16(at + 32);
    member.local_header_offset = reader.u32(at + 42);
    member.name = std::string(reader.slice(at + kCentralHeaderSize, name_length));
    if ((flags & 0x0001) != 0) throw ZipError("membro cifrado: " + member.name);
    if (member.method != kStored && member.method != kDeflated) {
      throw ZipError("método de compressão não suportado: " + member.name);
    }
    if (member.compressed_size == 0xFFFFFFFF || member.size == 0xFFFFFFFF ||
        member.local_header_offset == 0xFFFFFFFF) {
      throw ZipError("ZIP64 não suportado");
    }
    members_.push_back(std::move(member));
    // Steps past this entry's variable-length name, extra field and comment to the next fixed
    // 46-byte header; the signature check at the top of the loop catches a count that overruns the
    // directory.
    at += kCentralHeaderSize + name_length + extra_length + comment_length;
  }
}

std::string ZipArchive::read(const ZipMember& member) const {
  const Reader reader(bytes_);
  const std::size_t at = member.local_header_offset;
  if (reader.u32(at) != kLocalHeader) throw ZipError("cabeçalho local corrompido: " + member.name);
  const std::size_t data_at =
      at + kLocalHeaderSize + reader.u16(at + 26) + std::size_t{reader.u16(at + 28)};
  const auto data = reader.slice(data_at, member.compressed_size);
  std::string content;
  if (member.method == kStored) {
    if (member.compressed_size != member.size) throw ZipError("tamanho incoerente: " + member.name);
    content = std::string(data);
  } else {
    content = inflate_raw(data, member.size);
  }
  const auto crc = crc32_z(0L, reinterpret_cast<const Bytef*>(content.data()), content.size());
  if (crc != member.crc32) throw ZipError("CRC-32 incorreto: " + member.name);
  return content;
}

}  // namespace korvane::shell
