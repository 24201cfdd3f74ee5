// Images handed out after a capture, the record header, and conversions readable elsewhere.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "sim_fixture.h"

namespace tavrik_test {
namespace {

using ImageTest = SimSensorTest;

std::vector<uint8_t> Inflate(const uint8_t* data, size_t size, size_t expected) {
  // The 16 spare bytes let a stream that inflates a little too long show up as a size mismatch in
  // the caller rather than as a buffer error here.
  std::vector<uint8_t> out(expected + 16);
  uLongf n = static_cast<uLongf>(out.size());
  EXPECT_EQ(Z_OK, uncompress(out.data(), &n, data, static_cast<uLong>(size)));
  out.resize(n);
  return out;
}

void CheckHeader(const std::vector<uint8_t>& r, size_t at, size_t imageBytes, int algorithm,
                 int cols, int rows) {
  // Header fields are read at fixed offsets from `at`, so a header of fewer than 46 bytes stops
  // the check at once.
  ASSERT_GE(r.size(), at + 46);
  EXPECT_EQ(0, std::memcmp(r.data() + at,
                           "FIR\0"
                           "010\0",
                           8));
  // The 6-byte length at offset 8 counts the header too. For the 256 x 400 image it is 102400 + 46
  // = 102446, and the 4-byte length at offset 32 is 102400 + 14 = 102414.
  EXPECT_EQ(imageBytes + 46, BigEndian(r, at + 8, 6));
  EXPECT_EQ(31u, BigEndian(r, at + 16, 2));
  EXPECT_EQ(500u, BigEndian(r, at + 20, 2));
  EXPECT_EQ(8, r[at + 28]);
  EXPECT_EQ(algorithm, r[at + 29]);
  EXPECT_EQ(imageBytes + 14, BigEndian(r, at + 32, 4));
  EXPECT_EQ(static_cast<uint64_t>(cols), BigEndian(r, at + 41, 2));
  EXPECT_EQ(static_cast<uint64_t>(rows), BigEndian(r, at + 43, 2));
  // The image must end the record, with nothing after it.
  EXPECT_EQ(r.size(), at + 46 + imageBytes);
}

// A plausible print: a white background around a contrasted ridge area.
void CheckRidgeImage(const std::vector<uint8_t>& px) {
  // More than a tenth of the pixels must be pure white and more than a tenth darker than 64; an
  // all-grey or empty image fails.
  size_t white = 0, dark = 0;
  for (uint8_t p : px) {
    white += p == 255;
    dark += p < 64;
  }
  EXPECT_GT(white, px.size() / 10);
  EXPECT_GT(dark, px.size() / 10);
}

TEST_F(ImageTest, RawCaptureGivesTheRecordWithLength102446) {
  int q = 0, s = 0;
  ASSERT_EQ(0, CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0));
  TakeTemplate();
  std::vector<uint8_t> rec = TakeImage(1);
  // 256 columns by 400 rows give 102400 pixel bytes, stored with algorithm 0, which means
  // uncompressed.
  CheckHeader(rec, 0, 102400, 0, 256, 400);
  EXPECT_EQ(102446u, BigEndian(rec, 8, 6));
  CheckRidgeImage(std::vector<uint8_t>(rec.begin() + 46, rec.end()));
  // The images are handed out once.
  EXPECT_TRUE(TakeImage(1).empty());
  EXPECT_TRUE(TakeImage(0).empty());
}

// A capture that fails to open the sensor hands out nothing, not the image
// and template the previous capture left unfetched.
TEST_F(ImageTest, FailedCaptureLeavesNoEarlierImage) {
  int q = 0, s = 0;
  ASSERT_EQ(0, CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0));
  Sim("attached: 0\n");
  // The failed capture must also throw away the earlier capture's unfetched image and template.
  EXPECT_NE(0, CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0));
  EXPECT_TRUE(TakeImage(1).empty());
  EXPECT_TRUE(TakeImage(0).empty());
  int rc = 0;
  EXPECT_TRUE(TakeTemplate(&rc).empty());
  EXPECT_NE(0, rc);
}

TEST_F(ImageTest, LargeSensorRecordCarriesItsRealSize) {
  Sim("image: 416x416\n");
  int q = 0, s = 0;
  ASSERT_EQ(0, CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0));
  // 416 x 416 gives 173056 pixel bytes.
  CheckHeader(TakeImage(1), 0, 173056, 0, 416, 416);
}

TEST_F(ImageTest, CompressedCaptureIsALosslessStreamBehindTheFfHeader) {
  struct Case {
    const char* image;
    int cols, rows;
  } cases[] = {{"256x400", 256, 400}, {"416x416", 416, 416}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    Sim(std::string("image: ") + c.image + "\n");
    int q = 0;
    ASSERT_EQ(0, CaptureSampleWithFF(0, "RIGHT_THUMB", 1, 0, 0, 0, &q, 2));
    std::vector<uint8_t> rec = TakeImage(1);
    // The FF header "001RIGHT_THUMB" is 14 bytes; the compressed size is what remains after it and
    // the 46-byte header.
    const std::string ff = "001RIGHT_THUMB";
    ASSERT_GT(rec.size(), ff.size() + 46);
    EXPECT_EQ(ff, std::string(rec.begin(), rec.begin() + 14));
    const size_t compressed = rec.size() - ff.size() - 46;
    // Lengths at full width: the large image compresses to more than 16 bits can hold.
    CheckHeader(rec, ff.size(), compressed, 2, c.cols, c.rows);
    const size_t pixels = static_cast<size_t>(c.cols) * c.rows;
    // The stream must inflate to exactly cols x rows bytes, more than it takes compressed.
    std::vector<uint8_t> px = Inflate(rec.data() + ff.size() + 46, compressed, pixels);
    EXPECT_EQ(pixels, px.size());
    EXPECT_LT(compressed, px.size());
    CheckRidgeImage(px);
  }
}

TEST_F(ImageTest, FormatZeroIsTheBareImageAndOtherFormatsAreEmpty) {
  int q = 0, s = 0;
  ASSERT_EQ(0, CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0));
  EXPECT_EQ(102400u, TakeImage(0).size());
  ASSERT_EQ(0, CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0));
  // An unknown format returns nothing and still frees the image, so format 0 right after is empty
  // too.
  EXPECT_TRUE(TakeImage(7).empty());
  EXPECT_TRUE(TakeImage(0).empty());  // freed by the call above
}

// Writes the bytes to a file and lets the Python reader open it and compare its pixels.
void ExpectPythonReads(const char* kind, const uint8_t* data, size_t size,
                       const std::vector<uint8_t>& raw, int w, int h) {
  // The file names use the process id, so parallel test runs do not share files.
  const std::string dir = ::testing::TempDir();
  const std::string file = dir + "tavrik_image_" + std::to_string(getpid()) + "." + kind;
  const std::string rawFile = dir + "tavrik_image_" + std::to_string(getpid()) + ".raw";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::ofstream(rawFile, std::ios::binary)
      .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
  // Passing "-" makes the reader skip the pixel comparison.
  const std::string rawArg = raw.empty() ? "-" : rawFile;  // empty: check the frame only
  const std::string cmd = std::string("python3 ") + TAVRIK_CHECK_IMAGE + " " + kind + " " + file +
                          " " + rawArg + " " + std::to_string(w) + " " + std::to_string(h);
  // The reader must exit with status 0; both files are removed afterwards, pass or fail.
  EXPECT_EQ(0, std::system(cmd.c_str())) << cmd;
  std::remove(file.c_str());
  std::remove(rawFile.c_str());
}

TEST_F(ImageTest, BitmapOfACaptureOpensInAnImageReader) {
  int q = 0, s = 0;
  ASSERT_EQ(0, CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0));
  std::vector<uint8_t> raw = TakeImage(0);
  ASSERT_EQ(102400u, raw.size());
  int len = 0;
  unsigned char* bmp = rawToBitmap(raw.data(), 256, 400, 8, &len);
  ASSERT_NE(nullptr, bmp);
  // For an 8-bit bitmap, 1078 is the 14-byte file header, the 40-byte info header and a 256-entry
  // palette of 4 bytes each.
  EXPECT_EQ(1078 + 102400, len);
  ExpectPythonReads("bmp", bmp, static_cast<size_t>(len), raw, 256, 400);
  FreeMemory(bmp);

  // Rows whose width is no multiple of 4 are padded, so the file stays readable.
  std::vector<uint8_t> odd(7 * 3);
  for (size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<uint8_t>(i * 11);
  // Each 7-byte row is padded to 8 bytes, a multiple of 4; the reader compares the pixels with
  // padding removed.
  bmp = rawToBitmap(odd.data(), 7, 3, 8, &len);
  ASSERT_NE(nullptr, bmp);
  ExpectPythonReads("bmp", bmp, static_cast<size_t>(len), odd, 7, 3);
  FreeMemory(bmp);

  // A zero width gives no buffer and a length of 0.
  EXPECT_EQ(nullptr, rawToBitmap(raw.data(), 0, 400, 8, &len));
  EXPECT_EQ(0, len);
}

TEST_F(ImageTest, JpegExportHandsOutAPngRecordAroundARealPicture) {
  int q = 0;
  ASSERT_EQ(0, CaptureSampleWithFF(0, "L1", 2, 0, 0, 0, &q, 0));
  // With the FF header requested, format 0 returns "002L1" and then the raw pixels.
  std::vector<uint8_t> raw = TakeImage(0, true);  // format 0: FF header and raw pixels
  ASSERT_EQ(5u + 102400u, raw.size());
  EXPECT_EQ("002L1", std::string(raw.begin(), raw.begin() + 5));

  // A second capture is needed because the first fetch released its images.
  ASSERT_EQ(0, CaptureSampleWithFF(0, "L1", 2, 0, 0, 0, &q, 0));
  std::vector<uint8_t> rec = TakeImage(1, true);
  ASSERT_GT(rec.size(), 5u + 46u);
  EXPECT_EQ("002L1", std::string(rec.begin(), rec.begin() + 5));
  const size_t imageBytes = rec.size() - 5 - 46;
  // Algorithm 5 marks the body as PNG data; the reader checks only its frame, since no raw pixels
  // are passed.
  CheckHeader(rec, 5, imageBytes, 5, 256, 400);
  ExpectPythonReads("png", rec.data() + 51, imageBytes, {}, 256, 400);
  EXPECT_TRUE(TakeImage(1, true).empty());
}

TEST_F(ImageTest, RawToImageEncodesTheRecordBody) {
  int q = 0, s = 0;
  ASSERT_EQ(0, CaptureSample(0, nullptr, 0, 0, 0, 0, &q, &s, 0));
  std::vector<uint8_t> raw = TakeImage(0);
  unsigned char* out = nullptr;
  int len = 0;
  // Format 0 returns the body as an unchanged copy in a new buffer, which FreeMemory releases.
  ASSERT_EQ(0, rawtoImage(raw.data(), static_cast<int>(raw.size()), 0, &out, &len));
  ASSERT_EQ(102400, len);
  EXPECT_EQ(0, std::memcmp(out, raw.data(), raw.size()));
  FreeMemory(out);

  // Format 5 returns a PNG whose pixels must match the raw image.
  ASSERT_EQ(0, rawtoImage(raw.data(), static_cast<int>(raw.size()), 5, &out, &len));
  ExpectPythonReads("png", out, static_cast<size_t>(len), raw, 256, 400);
  FreeMemory(out);

  // Byte counts of neither sensor are refused rather than read past their end.
  EXPECT_EQ(-1, rawtoImage(raw.data(), 1000, 0, &out, &len));
  EXPECT_EQ(nullptr, out);
  // An unknown format fails and sets no buffer.
  EXPECT_NE(0, rawtoImage(raw.data(), static_cast<int>(raw.size()), 9, &out, &len));
  EXPECT_EQ(nullptr, out);
}

}  // namespace
}  // namespace tavrik_test
