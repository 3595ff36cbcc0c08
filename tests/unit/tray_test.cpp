/*
 * Checks the tray picture in two ways. The drawn 64 x 64 RGBA fallback is sampled pixel by pixel.
 * create_tray_image is checked for which source it picks from static/Logo.ico, static/Logo.png and
 * the drawn picture. The PNG and icon files are built byte by byte here, with zlib for the
 * compressed PNG data and the chunk CRCs, so the test needs no binary files on disk.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <fstream>
#include <string>

#include "shell/tray.hpp"
#include "support/temp_dir.hpp"

namespace korvane {
namespace {

using testing_support::TempDir;

// Reads the four channel values at (x, y); offset is taken as the index of the red byte, with
// green, blue and alpha in the three bytes after it.
std::array<int, 4> pixel(const platform::RgbaImage& image, int x, int y) {
  const auto at = image.offset(x, y);
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

TEST(TrayPicture, DrawnPictureHasTheSquareAndBothBars) {
  const auto image = shell::draw_tray_picture();
  ASSERT_EQ(image.width, 64);
  ASSERT_EQ(image.height, 64);
  ASSERT_EQ(image.pixels.size(), 64u * 64 * 4);
  // Expected RGBA values; clear is all zeros, which is what every point outside the rounded square
  // reads.
  const std::array<int, 4> clear{0, 0, 0, 0}, slate{15, 23, 42, 255}, blue{56, 189, 248, 255},
      pink{236, 72, 153, 255};
  struct Case {
    int x, y;
    std::array<int, 4> rgba;
  };
  // The edge pairs bracket each shape: x 16 and 24 are blue while 15 and 25 are slate, so the left
  // bar covers columns 16 to 24; the right bar covers 40 to 48; the square covers 4 to 60.
  const Case cases[] = {
      {0, 0, clear},  {20, 30, blue},  {44, 30, pink},  {32, 30, slate},  // the documented four
      {16, 20, blue}, {24, 44, blue},  {25, 30, slate}, {15, 30, slate},  // bar edges inclusive
      {40, 20, pink}, {48, 44, pink},  {49, 30, slate}, {44, 45, slate},
      {32, 4, slate}, {60, 32, slate}, {3, 32, clear},  {61, 32, clear},  // square edges
      {4, 4, clear},  {60, 60, clear}, {16, 5, slate},  {63, 63, clear},  // rounded corners
  };
  for (const auto& c : cases) {
    // The coordinates are streamed so that a failure names the pixel that differs.
    EXPECT_EQ(pixel(image, c.x, c.y), c.rgba) << "(" << c.x << ", " << c.y << ")";
  }
}

// Parent folders are created first because the temp folder starts without "static"; binary mode
// writes the bytes unchanged.
void write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Big-endian, as PNG chunk lengths and CRCs need: 16 becomes 00 00 00 10.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Little-endian low bytes: le(40, 4) gives 28 00 00 00, and le(1, 2) gives 01 00.
std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

// A 16 x 16 opaque PNG.
std::string png_file() {
  // Each scanline is filter byte 0 followed by 16 pixels of 4 bytes, so 16 rows make 16 x 65 =
  // 1040 raw bytes.
  std::string raw;
  for (int y = 0; y < 16; ++y)
    raw += std::string(1, '\0') + std::string(std::size_t{16} * 4, '\x7f');
  // compressBound sizes the buffer for the worst case; compress writes the real length back into
  // size, and the resize trims to it.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size,
           reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  packed.resize(size);
  // A chunk is the data length, then type plus data, then the CRC-32 of type plus data only,
  // without the length field.
  const auto chunk = [](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc =
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<std::uint32_t>(data.size())) + body +
           be32(static_cast<std::uint32_t>(crc));
  };
  // IHDR: width 16, height 16, bit depth 8, colour type 6 (RGBA), then compression, filter and
  // interlace all 0.
  const std::string header = be32(16) + be32(16) + std::string("\x08\x06\x00\x00\x00", 5);
  // The 8-byte PNG signature comes first; IEND carries no data, so it is a zero length, its type
  // and its CRC.
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) +
         chunk("IEND", "");
}

// A 16 x 16, 32-bit icon.
std::string ico_file() {
  // 1024 bytes of 32-bit pixels; the AND mask is one bit per pixel with rows padded to 4 bytes, so
  // 16 x 4 = 64 bytes.
  const std::string pixels(std::size_t{16} * 16 * 4, '\x40');
  const std::string mask(std::size_t{16} * 4, '\0');
  // A 40-byte bitmap header whose height is 32, twice the icon's, because an icon bitmap covers
  // the colour image plus the mask; the image size field is 1024 + 64 = 1088.
  const std::string bitmap = le(40, 4) + le(16, 4) + le(32, 4) + le(1, 2) + le(32, 2) + le(0, 4) +
                             le(static_cast<std::uint32_t>(pixels.size() + mask.size()), 4) +
                             le(0, 4) + le(0, 4) + le(0, 4) + le(0, 4) + pixels + mask;
  // The icon directory is reserved 0, type 1 and one image; its entry ends with an offset of 22,
  // the 6-byte directory plus the 16-byte entry.
  return le(0, 2) + le(1, 2) + le(1, 2) + std::string("\x10\x10\x00\x00", 4) + le(1, 2) +
         le(32, 2) + le(static_cast<std::uint32_t>(bitmap.size()), 4) + le(22, 4) + bitmap;
}

// The files are added one at a time, so each step shows the choice made with exactly the files
// present.
TEST(TrayPicture, IcoThenPngThenTheDrawnPicture) {
  TempDir resources;
  const auto ico = resources / "static" / "Logo.ico";
  const auto png = resources / "static" / "Logo.png";

  auto picture = shell::create_tray_image(resources.path());
  EXPECT_TRUE(picture.file.empty()) << "neither file: drawn";
  EXPECT_EQ(picture.image.width, 64);

  write(png, png_file());
  EXPECT_EQ(shell::create_tray_image(resources.path()).file, png);

  write(ico, ico_file());
  picture = shell::create_tray_image(resources.path());
  EXPECT_EQ(picture.file, ico) << "both files: the icon";
  // A picture that names a file carries no pixels.
  EXPECT_TRUE(picture.image.pixels.empty());

  // The PNG is still on disk, so a drawn result here comes from the unreadable icon alone.
  write(ico, "not an icon");
  picture = shell::create_tray_image(resources.path());
  EXPECT_TRUE(picture.file.empty()) << "an icon that does not load: drawn, the PNG not tried";
  EXPECT_EQ(picture.image.width, 64);
}

}  // namespace
}  // namespace korvane
