// Slicedec against streams made with the ffmpeg command line, checked against
// ffmpeg's own decoding of the same streams and the shared output stage.
#include "decoders/h264/slicedec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoders/output/decode_output.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/slicedec_test_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// NAL units of an Annex B stream (3- or 4-byte start codes), without start codes.
std::vector<Bytes> splitNals(const Bytes& s) {
  std::vector<Bytes> nals;
  size_t i = 0, start = std::string::npos;
  while (i + 3 <= s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        if (end > start && s[end - 1] == 0) --end;
        nals.emplace_back(s.begin() + start, s.begin() + end);
      }
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  if (start != std::string::npos) nals.emplace_back(s.begin() + start, s.end());
  return nals;
}

Bytes withStartCode(const Bytes& nal) {
  Bytes out = {0, 0, 0, 1};
  out.insert(out.end(), nal.begin(), nal.end());
  return out;
}

// Access units as the live engine delivers them: 4-byte start codes, a new unit
// at each first slice (first_mb_in_slice 0, i.e. the first bit set) and at SPS.
std::vector<Bytes> accessUnits(const std::vector<Bytes>& nals) {
  std::vector<Bytes> units;
  Bytes current;
  bool hasSlice = false;
  for (const Bytes& n : nals) {
    const int type = n[0] & 0x1F;
    const bool slice = type == 1 || type == 5;
    const bool firstSlice = slice && (n[1] & 0x80);
    if (hasSlice && (type == 7 || type == 9 || firstSlice)) {
      units.push_back(current);
      current.clear();
      hasSlice = false;
    }
    const Bytes sc = withStartCode(n);
    current.insert(current.end(), sc.begin(), sc.end());
    hasSlice |= slice;
  }
  if (!current.empty()) units.push_back(current);
  return units;
}

struct Stream {
  int width = 0, height = 0, frames = 0;
  std::vector<Bytes> nals;
  Bytes i420;  // ffmpeg's decoding, frames one after another
};

Stream makeStream(const TempDir& dir, const std::string& name, int w, int h, int frames,
                  const std::string& x264 = "") {
  Stream s;
  s.width = w;
  s.height = h;
  s.frames = frames;
  const std::string es = dir.file(name + ".h264"), raw = dir.file(name + ".yuv");
  // Bright at the top, dark at the bottom, so orientation shows.
  const std::string src = "-f lavfi -i \"testsrc=size=" + std::to_string(w) + "x" +
                          std::to_string(h) +
                          ":rate=25,drawbox=y=ih*3/4:w=iw:h=ih/4:color=black:t=fill\"";
  const bool ok = run("ffmpeg -y -nostdin " + src + " -frames:v " + std::to_string(frames) +
                      " -c:v libx264 -preset ultrafast -profile:v baseline -pix_fmt yuv420p -g 5 " +
                      (x264.empty() ? "" : "-x264-params " + x264 + " ") + "-f h264 " + es) &&
                  run("ffmpeg -y -nostdin -i " + es + " -f rawvideo -pix_fmt yuv420p " + raw);
  EXPECT_TRUE(ok) << "ffmpeg could not make the stream";
  s.nals = splitNals(readFile(es));
  s.i420 = readFile(raw);
  return s;
}

class Slicedec : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    small_ = new Stream(makeStream(*dir_, "small", 176, 144, 8));
    slices_ = new Stream(makeStream(*dir_, "slices", 176, 144, 6, "slices=3"));
  }
  static void TearDownTestSuite() {
    delete small_;
    delete slices_;
    delete dir_;
  }
  void SetUp() override { ASSERT_EQ(CH264Ipp5Dec::Create(&dec), 1); }
  void TearDown() override { CH264Ipp5Dec::Delete(&dec); }

  static decoder_output::PlaneView referenceView(const Stream& s, int frame) {
    const size_t y = static_cast<size_t>(s.width) * s.height, c = y / 4;
    const uint8_t* base = s.i420.data() + frame * (y + 2 * c);
    return {base, s.width, base + y, s.width / 2, base + y + c, s.width / 2, s.width, s.height};
  }

  static TempDir* dir_;
  static Stream* small_;
  static Stream* slices_;
  CH264Ipp5Dec* dec = nullptr;
};
TempDir* Slicedec::dir_ = nullptr;
Stream* Slicedec::small_ = nullptr;
Stream* Slicedec::slices_ = nullptr;

TEST_F(Slicedec, CreateAndDeleteOnSlots) {
  CH264Ipp5Dec* held = dec;
  EXPECT_EQ(CH264Ipp5Dec::Create(&dec), 0);
  EXPECT_EQ(dec, held);
  CH264Ipp5Dec* empty = nullptr;
  EXPECT_EQ(CH264Ipp5Dec::Delete(&empty), 0);
  CH264Ipp5Dec* other = nullptr;
  ASSERT_EQ(CH264Ipp5Dec::Create(&other), 1);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(CH264Ipp5Dec::Delete(&other), 1);
  EXPECT_EQ(other, nullptr);
  // The owner tag sits where callers write it.
  dec->m_nOwnerTag = 7;
  EXPECT_EQ(*reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(dec) + 8), 7);
}

TEST_F(Slicedec, InputsWithoutAUsableStartCode) {
  Bytes out(176 * 144 * 4);
  struct Case {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"four bytes", {0, 0, 0, 1}},
      {"three-byte start codes only", {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88}},
      {"only types 30 and 31", {0, 0, 0, 1, 0x1E, 0x11, 0, 0, 0, 1, 0x1F, 0x22}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t w = 11, h = 22;
    EXPECT_EQ(dec->QMX_Decoder(CS_BGR24, c.data.data(), static_cast<uint32_t>(c.data.size()),
                               out.data(), out.size(), &w, &h, DECODE_NONE),
              0);
    EXPECT_EQ(w, 11);
    EXPECT_EQ(h, 22);
  }
}

TEST_F(Slicedec, WholeAccessUnitsMatchFfmpegInEveryColourSpace) {
  const Stream& s = *small_;
  const auto units = accessUnits(s.nals);
  ASSERT_EQ(static_cast<int>(units.size()), s.frames);
  struct Case {
    _COLOR_SPACE cs;
    uint8_t flags;
  } cases[] = {{CS_I420, 0},
               {CS_BGR24, 0},
               {CS_BGR32, 0},
               {CS_BGR24, DECODE_ROTATE_180},
               {CS_BGR32, DECODE_ROTATE_180},
               {CS_I420, DECODE_DEINTERLACE},
               {CS_BGR24, DECODE_WEAVE_FIELDS},
               {CS_BGR32, DECODE_WEAVE_FIELDS | DECODE_DEINTERLACE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cs " << c.cs << " flags " << int(c.flags));
    CH264Ipp5Dec* d = nullptr;
    ASSERT_EQ(CH264Ipp5Dec::Create(&d), 1);
    const size_t need = decoder_output::outputBytes(c.cs, s.width, s.height);
    for (int f = 0; f < s.frames; ++f) {
      Bytes out(need, 0xCD), want(need, 0xCD);
      uint16_t w = 0, h = 0;
      ASSERT_EQ(d->QMX_Decoder(c.cs, units[f].data(), static_cast<uint32_t>(units[f].size()),
                               out.data(), out.size(), &w, &h, static_cast<DecodeFlags>(c.flags)),
                1)
          << f;
      EXPECT_EQ(w, s.width);
      EXPECT_EQ(h, s.height);
      ASSERT_TRUE(decoder_output::deliverPicture(c.cs, referenceView(s, f), c.flags, want.data(),
                                                 want.size(), nullptr, nullptr));
      ASSERT_EQ(out, want) << "frame " << f;
    }
    CH264Ipp5Dec::Delete(&d);
  }

  // The plain I420 output is ffmpeg's picture itself, and BGR24 runs bottom-up:
  // its first row is the picture's dark bottom line, its last the bright top.
  uint16_t w = 0, h = 0;
  Bytes i420(s.width * s.height * 3 / 2), bgr(s.width * s.height * 3);
  ASSERT_EQ(dec->QMX_Decoder(CS_I420, units[0].data(), static_cast<uint32_t>(units[0].size()),
                             i420.data(), i420.size(), &w, &h, DECODE_NONE),
            1);
  EXPECT_TRUE(std::equal(i420.begin(), i420.end(), s.i420.begin()));
  ASSERT_EQ(dec->QMX_Decoder(CS_BGR24, units[1].data(), static_cast<uint32_t>(units[1].size()),
                             bgr.data(), bgr.size(), &w, &h, DECODE_NONE),
            1);
  auto rowBrightness = [&](int row) {
    long sum = 0;
    for (int x = 0; x < s.width * 3; ++x) sum += bgr[static_cast<size_t>(row) * s.width * 3 + x];
    return sum / (s.width * 3);
  };
  EXPECT_LT(rowBrightness(0), 30);
  EXPECT_GT(rowBrightness(s.height - 1), rowBrightness(0) + 30);
}

TEST_F(Slicedec, OneNalUnitPerCallDeliversEveryPicture) {
  // Single-slice pictures, then pictures of three slices each: a picture comes out
  // of the call that brings its last slice, and of no other call.
  for (const Stream* s : {small_, slices_}) {
    SCOPED_TRACE(s == small_ ? "one slice" : "three slices");
    int sliceNals = 0;
    for (const Bytes& n : s->nals) sliceNals += (n[0] & 0x1F) == 1 || (n[0] & 0x1F) == 5;
    EXPECT_EQ(sliceNals, s->frames * (s == slices_ ? 3 : 1));
    CH264Ipp5Dec* d = nullptr;
    ASSERT_EQ(CH264Ipp5Dec::Create(&d), 1);
    Bytes out(decoder_output::outputBytes(CS_I420, s->width, s->height));
    int pictures = 0;
    for (size_t i = 0; i < s->nals.size(); ++i) {
      const Bytes unit = withStartCode(s->nals[i]);
      uint16_t w = 0, h = 0;
      const int r = d->QMX_Decoder(CS_I420, unit.data(), static_cast<uint32_t>(unit.size()),
                                   out.data(), out.size(), &w, &h, DECODE_NONE);
      const int type = s->nals[i][0] & 0x1F;
      const bool lastSliceOfPicture =
          (type == 1 || type == 5) &&
          (i + 1 == s->nals.size() || (s->nals[i + 1][0] & 0x1F) > 5 || (s->nals[i + 1][1] & 0x80));
      ASSERT_EQ(r, lastSliceOfPicture ? 1 : 0) << "NAL " << i << " type " << type;
      if (r == 1) {
        const size_t frameBytes = out.size();
        EXPECT_TRUE(std::equal(out.begin(), out.end(), s->i420.begin() + pictures * frameBytes))
            << pictures;
        ++pictures;
      }
    }
    EXPECT_EQ(pictures, s->frames);
    CH264Ipp5Dec::Delete(&d);
  }
}

TEST_F(Slicedec, NalTypes30And31BeforeTheStreamAreSkipped) {
  const auto units = accessUnits(small_->nals);
  Bytes data = {0, 0, 0, 1, 0x1E, 0x12, 0x34, 0, 0, 0, 1, 0x1F, 0x56};
  data.insert(data.end(), units[0].begin(), units[0].end());
  Bytes out(decoder_output::outputBytes(CS_I420, 176, 144));
  uint16_t w = 0, h = 0;
  EXPECT_EQ(dec->QMX_Decoder(CS_I420, data.data(), static_cast<uint32_t>(data.size()), out.data(),
                             out.size(), &w, &h, DECODE_NONE),
            1);
  EXPECT_EQ(w, 176);
}

TEST_F(Slicedec, UnsupportedColourSpaceLeavesTheOutputAlone) {
  const auto units = accessUnits(small_->nals);
  Bytes out(176 * 144 * 4, 0x77);
  uint16_t w = 0, h = 0;
  for (_COLOR_SPACE cs : {CS_RGB24, CS_RGB32, CS_YV12}) {
    CH264Ipp5Dec* d = nullptr;
    CH264Ipp5Dec::Create(&d);
    EXPECT_EQ(d->QMX_Decoder(cs, units[0].data(), static_cast<uint32_t>(units[0].size()),
                             out.data(), out.size(), &w, &h, DECODE_NONE),
              1);
    EXPECT_EQ(out, Bytes(176 * 144 * 4, 0x77));
    EXPECT_EQ(w, 176);
    CH264Ipp5Dec::Delete(&d);
  }
}

// A picture larger than the caller expected is never written past the buffer;
// AddressSanitizer watches the exactly sized vectors.
TEST_F(Slicedec, LargerPictureThanAnnouncedNeverOverruns) {
  const Stream big = makeStream(*dir_, "big", 1920, 1080, 1);
  const auto units = accessUnits(big.nals);
  ASSERT_EQ(units.size(), 1u);
  // No size known: the buffer is taken to hold 1280 x 1024.
  Bytes assumed(decoder_output::outputBytes(CS_BGR32, 1280, 1024), 0x11);
  uint16_t w = 0, h = 0;
  EXPECT_EQ(dec->QMX_Decoder(CS_BGR32, units[0].data(), static_cast<uint32_t>(units[0].size()),
                             assumed.data(), &w, &h, DECODE_NONE),
            0);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  EXPECT_EQ(assumed, Bytes(assumed.size(), 0x11));

  CH264Ipp5Dec* fresh = nullptr;
  CH264Ipp5Dec::Create(&fresh);
  Bytes small(100, 0x22);
  w = h = 0;
  EXPECT_EQ(fresh->QMX_Decoder(CS_I420, units[0].data(), static_cast<uint32_t>(units[0].size()),
                               small.data(), small.size(), &w, &h, DECODE_NONE),
            0);
  EXPECT_EQ(small, Bytes(100, 0x22));
  CH264Ipp5Dec::Delete(&fresh);

  // With the size announced the same buffer rule admits it.
  CH264Ipp5Dec::Create(&fresh);
  Bytes fits(decoder_output::outputBytes(CS_I420, 1920, 1080));
  w = 1920;
  h = 1080;
  EXPECT_EQ(fresh->QMX_Decoder(CS_I420, units[0].data(), static_cast<uint32_t>(units[0].size()),
                               fits.data(), &w, &h, DECODE_NONE),
            1);
  EXPECT_TRUE(std::equal(fits.begin(), fits.end(), big.i420.begin()));
  CH264Ipp5Dec::Delete(&fresh);
}

TEST_F(Slicedec, Picture256LinesHighIsDeliveredAs240) {
  const Stream s = makeStream(*dir_, "tall256", 1280, 256, 1);
  const auto units = accessUnits(s.nals);
  Bytes out(decoder_output::outputBytes(CS_BGR24, 1280, 240), 0);
  uint16_t w = 0, h = 0;
  ASSERT_EQ(dec->QMX_Decoder(CS_BGR24, units[0].data(), static_cast<uint32_t>(units[0].size()),
                             out.data(), out.size(), &w, &h, DECODE_NONE),
            1);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(dec->m_nHeight, 240);
}

TEST_F(Slicedec, GetInfoNeedsParameterSets) {
  const auto units = accessUnits(small_->nals);
  uint16_t w = 0, h = 0;
  // A P picture's slice alone: no parameter set seen, no size.
  const Bytes pSlice = units[1];
  EXPECT_EQ(dec->GetInfo(pSlice.data(), static_cast<uint32_t>(pSlice.size()), &w, &h, nullptr), 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(dec->GetInfo(units[0].data(), static_cast<uint32_t>(units[0].size()), &w, &h, nullptr),
            1);
  EXPECT_EQ(w, 176);
  EXPECT_EQ(h, 144);
  EXPECT_EQ(dec->FirstDecoder(nullptr, 0), 1);
  EXPECT_EQ(dec->GetFrame(nullptr, 0), 1);
}

// A stream with B pictures (two between references, a new IDR picture after 12),
// its pictures in display order as ffmpeg decodes them, and for each the index of
// the access unit that completes it, as ffprobe numbers them.
struct BStream {
  Stream stream;
  std::vector<int> decodedBy;  // display index -> access unit index
};

BStream makeBStream(const TempDir& dir, const std::string& name, const std::string& x264 = "") {
  BStream b;
  Stream& s = b.stream;
  s.width = 176;
  s.height = 144;
  s.frames = 16;
  const std::string es = dir.file(name + ".h264"), raw = dir.file(name + ".yuv"),
                    order = dir.file(name + ".txt");
  const bool ok =
      run("ffmpeg -y -nostdin -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 16 -c:v libx264 "
          "-preset medium -x264-params bframes=2:b-adapt=0:keyint=12:min-keyint=12:scenecut=0" +
          x264 +
          " "
          "-pix_fmt yuv420p -f h264 " +
          es) &&
      run("ffmpeg -y -nostdin -i " + es + " -f rawvideo -pix_fmt yuv420p " + raw) &&
      std::system(("ffprobe -v error -select_streams v -show_entries frame=coded_picture_number "
                   "-of default=nw=1:nk=1 " +
                   es + " > " + order)
                      .c_str()) == 0;
  EXPECT_TRUE(ok) << "ffmpeg could not make the stream";
  s.nals = splitNals(readFile(es));
  s.i420 = readFile(raw);
  std::ifstream in(order);
  for (int n; in >> n;) b.decodedBy.push_back(n);
  return b;
}

// Each picture leaves in the first call that display order allows: not before
// the call that completes it, not before the picture ahead of it left, one picture
// a call. An end-of-stream NAL unit then delivers what is still held, one picture
// a call, so every picture of the stream arrives, as ffmpeg decodes it.
TEST_F(Slicedec, PicturesLeaveAsSoonAsDisplayOrderAllowsAndTheEndOfStreamDrains) {
  const BStream b = makeBStream(*dir_, "bframes");
  const Stream& s = b.stream;
  const auto units = accessUnits(s.nals);
  ASSERT_EQ(static_cast<int>(units.size()), s.frames);
  ASSERT_EQ(static_cast<int>(b.decodedBy.size()), s.frames);
  ASSERT_NE(b.decodedBy[1], 1) << "the stream lost its B pictures";

  std::vector<int> earliest(s.frames);
  for (int k = 0; k < s.frames; ++k)
    earliest[k] = k == 0 ? b.decodedBy[0] : std::max(b.decodedBy[k], earliest[k - 1] + 1);

  const size_t frameBytes = decoder_output::outputBytes(CS_I420, s.width, s.height);
  Bytes out(frameBytes);
  const Bytes endOfStream = {0, 0, 0, 1, 0x0B};
  int delivered = 0;
  for (int call = 0; call < s.frames + 4; ++call) {
    SCOPED_TRACE(call);
    const Bytes& in = call < s.frames ? units[call] : endOfStream;
    uint16_t w = 0, h = 0;
    const int r = dec->QMX_Decoder(CS_I420, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                                   out.size(), &w, &h, DECODE_NONE);
    if (call >= s.frames && delivered == s.frames) {
      EXPECT_EQ(r, 0) << "a picture after the stream ended";
      continue;
    }
    const bool expected = delivered < s.frames && (call >= s.frames ? call >= earliest[delivered]
                                                                    : call == earliest[delivered]);
    ASSERT_EQ(r, expected ? 1 : 0);
    if (r != 1) continue;
    EXPECT_TRUE(std::equal(out.begin(), out.end(), s.i420.begin() + delivered * frameBytes))
        << "picture " << delivered;
    ++delivered;
  }
  EXPECT_EQ(delivered, s.frames);
}

// Fed one NAL unit a call, pictures of three slices each still leave whole and in
// display order, the held ones at the end of the stream.
TEST_F(Slicedec, SlicesOfBPicturesOneNalUnitPerCall) {
  const BStream b = makeBStream(*dir_, "bslices", ":slices=3");
  const Stream& s = b.stream;
  const size_t frameBytes = decoder_output::outputBytes(CS_I420, s.width, s.height);
  Bytes out(frameBytes);
  int delivered = 0;
  for (size_t i = 0; i < s.nals.size() + 4; ++i) {
    const Bytes unit = i < s.nals.size() ? withStartCode(s.nals[i]) : Bytes{0, 0, 0, 1, 0x0B};
    uint16_t w = 0, h = 0;
    if (dec->QMX_Decoder(CS_I420, unit.data(), static_cast<uint32_t>(unit.size()), out.data(),
                         out.size(), &w, &h, DECODE_NONE) != 1)
      continue;
    ASSERT_LT(delivered, s.frames);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), s.i420.begin() + delivered * frameBytes))
        << "picture " << delivered << " NAL " << i;
    ++delivered;
  }
  EXPECT_EQ(delivered, s.frames);
}

// A stream joined after its IDR picture shows nothing until the next one (the
// pictures before it lack their references), then every picture from it on.
TEST_F(Slicedec, StreamJoinedAfterItsIdrPictureStartsAtTheNext) {
  const BStream b = makeBStream(*dir_, "bjoin");
  const Stream& s = b.stream;
  const auto units = accessUnits(s.nals);
  ASSERT_EQ(static_cast<int>(units.size()), s.frames);
  const int secondIdr = 12;  // display and decode index alike
  ASSERT_EQ(b.decodedBy[secondIdr], secondIdr);
  const size_t frameBytes = decoder_output::outputBytes(CS_I420, s.width, s.height);
  Bytes out(frameBytes);
  int delivered = 0;
  for (int call = 1; call < s.frames + 4; ++call) {
    const Bytes& in = call < s.frames ? units[call] : Bytes{0, 0, 0, 1, 0x0B};
    uint16_t w = 0, h = 0;
    if (dec->QMX_Decoder(CS_I420, in.data(), static_cast<uint32_t>(in.size()), out.data(),
                         out.size(), &w, &h, DECODE_NONE) != 1)
      continue;
    ASSERT_GE(call, secondIdr) << "a picture without its references";
    ASSERT_LT(secondIdr + delivered, s.frames);
    EXPECT_TRUE(
        std::equal(out.begin(), out.end(), s.i420.begin() + (secondIdr + delivered) * frameBytes))
        << "picture " << secondIdr + delivered;
    ++delivered;
  }
  EXPECT_EQ(delivered, s.frames - secondIdr);
}

}  // namespace
