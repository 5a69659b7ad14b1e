// Recordings for the playback tests: streams made with the ffmpeg command line,
// cut into frames, written by the project's own writers (Streamcore's segment
// writer and Capturehub) into a temporary folder, and the same streams
// decoded by libavcodec as the oracle.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "capturehub/capturehub.h"
#include "decoders/output/decode_output.h"
#include "platform/text/text.h"
#include "replaycore/coded_streams.h"
#include "replaycore/replaycore.h"
#include "streamcore/recfile/recfile.h"
#include "streamcore/streamcore.h"
#include "visualdec/visualdec_stream_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace replaytest {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  explicit TempDir(const char* prefix = "replay") {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (char* made = ::mkdtemp(pattern.data())) path = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Bytes that are no recording, the same every run for one seed.
inline Bytes garbage(size_t n, uint32_t seed = 0x9E3779B9) {
  Bytes g(n);
  uint32_t x = seed;
  for (uint8_t& b : g) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return g;
}

inline Bytes readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Two seconds of camera 1 from `host` (an address, or "NAT:" and the name the
// recorder registered under) into `target`, as the simulator's login takes it.
inline DownloadRequest downloadRequest(const char* host, uint16_t port, const std::string& target) {
  DownloadRequest r{};
  std::strcpy(r.chUser, "admin");
  std::strcpy(r.chPassword, "1234");
  std::strncpy(r.chHost, host, sizeof r.chHost - 1);
  r.wPort = port;
  r.bChannel = 1;
  std::strcpy(r.chStartTime, "2009/5/1 10:0:0");
  std::strcpy(r.chEndTime, "2009/5/1 10:0:2");
  std::strncpy(r.chTargetPath, target.c_str(), sizeof r.chTargetPath - 1);
  r.dwMinFreeMB = 1;
  return r;
}

enum class Codec { H264, Mpeg4, Mjpeg };

// One coded frame as a device delivers it.
struct CodedFrame {
  Bytes data;
  bool audio = false;
  uint8_t probedType = 0;  // video: 1 intra, 2 predicted
  uint32_t timeStamp = 0;  // ms
};

struct Stream {
  Codec codec = Codec::H264;
  int width = 0, height = 0;
  std::vector<CodedFrame> video;  // in decode order
  // The packets as the encoder made them, for the oracle (the recorded frames
  // of MPEG-4 repeat the stream headers at key pictures).
  std::vector<Bytes> encoded;
};

// Makes a stream of `frames` pictures with the ffmpeg command line. The test
// source counts frames in the picture, so every picture differs from the others.
inline Stream makeStream(const fs::path& dir, const std::string& name, Codec codec, int frames,
                         int width = 176, int height = 144, const std::string& extra = "") {
  Stream s;
  s.codec = codec;
  s.width = width;
  s.height = height;
  const std::string src = "-f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                          std::to_string(height) + ":rate=25 -frames:v " + std::to_string(frames);
  const fs::path out = dir / (name + (codec == Codec::H264    ? ".h264"
                                      : codec == Codec::Mpeg4 ? ".m4v"
                                                              : ".mjpeg"));
  std::string args;
  switch (codec) {
    case Codec::H264:
      args = "-c:v libx264 -preset ultrafast -profile:v baseline -pix_fmt yuv420p -g 10 -f h264";
      break;
    case Codec::Mpeg4:
      args = "-c:v mpeg4 -bf 2 -g 12 -q:v 3 -pix_fmt yuv420p -threads 1 -f m4v";
      break;
    case Codec::Mjpeg:
      args = "-c:v mjpeg -q:v 5 -pix_fmt yuvj420p -f mjpeg";
      break;
  }
  if (!run("ffmpeg -y -nostdin " + src + " " + args + " " + extra + " " + out.string())) {
    ADD_FAILURE() << "ffmpeg could not make " << name;
    return s;
  }
  const Bytes es = readFile(out);
  std::vector<Bytes> packets = codec == Codec::H264    ? h264AccessUnits(es)
                               : codec == Codec::Mpeg4 ? mpeg4Packets(es)
                                                       : jpegPictures(es);
  s.encoded = packets;
  if (codec == Codec::Mpeg4 && !packets.empty()) {
    // Devices repeat the stream headers with every key picture, so a decoder
    // can start at any of them (a seek, backward play).
    size_t vop = 0;
    while (vop + 3 < packets[0].size() &&
           !(packets[0][vop] == 0 && packets[0][vop + 1] == 0 && packets[0][vop + 2] == 1 &&
             packets[0][vop + 3] == 0xB6))
      ++vop;
    const Bytes headers(packets[0].begin(), packets[0].begin() + vop);
    for (size_t i = 1; i < packets.size(); ++i)
      if (mpeg4Type(packets[i]) == 1)
        packets[i].insert(packets[i].begin(), headers.begin(), headers.end());
  }
  for (size_t i = 0; i < packets.size(); ++i) {
    CodedFrame f;
    f.data = std::move(packets[i]);
    f.timeStamp = static_cast<uint32_t>(1000 + i * 40);
    f.probedType = codec == Codec::H264    ? h264Type(f.data)
                   : codec == Codec::Mpeg4 ? mpeg4Type(f.data)
                                           : 1;
    s.video.push_back(std::move(f));
  }
  return s;
}

// G.711 mu-law audio in 40 ms frames of 320 bytes.
inline std::vector<CodedFrame> makeMuLaw(const fs::path& dir, int frames) {
  const fs::path out = dir / "audio.ulaw";
  std::vector<CodedFrame> result;
  if (!run("ffmpeg -y -nostdin -f lavfi -i sine=frequency=440:sample_rate=8000 -t " +
           std::to_string(frames * 0.04 + 0.1) + " -ac 1 -f mulaw " + out.string())) {
    ADD_FAILURE() << "ffmpeg could not make audio";
    return result;
  }
  const Bytes pcm = readFile(out);
  for (int i = 0; i < frames && static_cast<size_t>(i + 1) * 320 <= pcm.size(); ++i) {
    CodedFrame f;
    f.audio = true;
    f.data.assign(pcm.begin() + i * 320, pcm.begin() + (i + 1) * 320);
    f.timeStamp = static_cast<uint32_t>(1000 + i * 40);
    result.push_back(std::move(f));
  }
  return result;
}

// Video and audio in time order (audio before video of the same time).
inline std::vector<CodedFrame> interleave(const std::vector<CodedFrame>& video,
                                          const std::vector<CodedFrame>& audio) {
  std::vector<CodedFrame> out;
  size_t a = 0;
  for (const CodedFrame& v : video) {
    while (a < audio.size() && audio[a].timeStamp <= v.timeStamp) out.push_back(audio[a++]);
    out.push_back(v);
  }
  while (a < audio.size()) out.push_back(audio[a++]);
  return out;
}

// What a recording written by Streamcore's segment writer looks like.
struct WriterSpec {
  int family = recfile::kFamilyCgi;
  uint8_t streamFormat = 2;  // 0 MPEG-4, 1 MJPEG, 2 H.264
  uint16_t width = 176, height = 144;
  const char* note = nullptr;
  bool deviceTime = true;
  bool complete = true;  // false: the header is never completed (a crash)
  // Family-1 frames begin with the device's 32-byte header.
  bool deviceHeader = false;
};

inline constexpr platform::SystemTime kDeviceStart{2012, 6, 5, 8, 10, 20, 30, 0};

// Writes `frames` with Streamcore's segment writer into stem.qmx / stem.idx.
inline fs::path writeWithStreamcore(const fs::path& stem, const std::vector<CodedFrame>& frames,
                                    const WriterSpec& spec) {
  fs::path qmx = stem, idx = stem;
  qmx += ".qmx";
  idx += ".idx";
  const int streamFd = ::open(qmx.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  const int indexFd = ::open(idx.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(streamFd, 0);
  EXPECT_GE(indexFd, 0);
  recfile::RecordWriterState state{};
  bool anyAudio = false;
  for (const CodedFrame& f : frames) anyAudio |= f.audio;
  uint32_t previousVideo = 0;
  bool haveVideo = false;
  uint32_t lastVideo = 0;
  for (const CodedFrame& f : frames) {
    Bytes payload;
    if (spec.deviceHeader && !f.audio) payload.assign(32, 0);
    payload.insert(payload.end(), f.data.begin(), f.data.end());
    recfile::RecordFrameSource src{};
    src.family = spec.family;
    src.bMedia = anyAudio ? 1 : 0;
    src.bStreamFormat = spec.streamFormat;
    src.bAudioFormat = recfile::kFrameKindMuLaw;
    src.bPacketKind = f.audio ? 0 : 1;
    src.chHost = "192.168.1.10";
    src.chUser = "admin";
    src.chRecordNote = spec.note;
    if (spec.deviceTime) {
      src.stDeviceTime = kDeviceStart;
      src.bDeviceTimeValid = 1;
    }
    src.bFrameType = f.probedType;
    if (f.audio) {
      src.pAudioFrame = payload.data();
      src.dwAudioStrmLen = static_cast<uint32_t>(payload.size());
      src.dwAudioTimeStamp = f.timeStamp;
      src.dwImageTimeStamp = lastVideo;
    } else {
      src.pCurrVideoRec = payload.data();
      src.dwImageStrmLen = static_cast<uint32_t>(payload.size());
      src.wVideoWidth = spec.width;
      src.wVideoHeight = spec.height;
      src.dwImageTimeStamp = f.timeStamp;
      src.nImageTimeStampItva =
          haveVideo ? static_cast<int32_t>(f.timeStamp) - static_cast<int32_t>(previousVideo) : 0;
      previousVideo = f.timeStamp;
      haveVideo = true;
      lastVideo = f.timeStamp;
    }
    EXPECT_EQ(recfile::recordWrite(streamFd, indexFd, recfile::kNoFile, state, src), 1);
  }
  if (spec.complete) {
    EXPECT_EQ(recfile::recordEnd(streamFd, recfile::kNoFile, state, lastVideo), 1);
  }
  ::close(streamFd);
  ::close(indexFd);
  return qmx;
}

// What a recording of the local recorder (Capturehub) looks like.
struct RecorderSpec {
  uint8_t streamKind = 7;
  const char* tag = "560";
  uint8_t videoKind = 8;
  uint16_t width = 176, height = 144;
  uint8_t audioKind = 6;
  uint32_t audioTypeWord = 0x8001;
};

// Records `frames` through Capturehub's frame intake into a folder of its own
// and returns the stream file it wrote.
inline fs::path writeWithCapturehub(const fs::path& folder, const std::vector<CodedFrame>& frames,
                                    const RecorderSpec& spec) {
  fs::create_directories(folder);
  const std::u16string wide = platform::utf8ToUtf16(folder.string());
  EXPECT_EQ(RecDllInitial(nullptr, wide.c_str()), 1);
  EXPECT_EQ(RecInitial(1, 40, "cam", nullptr, 0), 1);
  EXPECT_EQ(StartRecord(1, 0), 1);
  for (const CodedFrame& f : frames) {
    BitsInfoBlock b{};
    b.pData = f.data.data();
    b.dwLength = static_cast<uint32_t>(f.data.size());
    std::memcpy(b.chModelTag, spec.tag, std::min<size_t>(4, std::strlen(spec.tag)));
    b.bCodecClass = f.audio ? spec.audioKind : spec.videoKind;
    b.bKindFormat = spec.streamKind;
    if (!f.audio) {
      b.wWidth = spec.width;
      b.wHeight = spec.height;
    }
    b.dwTimeStamp = f.timeStamp;
    b.dwFrameType = f.audio               ? spec.audioTypeWord
                    : spec.videoKind == 2 ? 0
                    : f.probedType == 1   ? recfile::kTypeKeyFrame
                                          : recfile::kTypePFrame;
    b.nSubChannel = 1;
    unsigned char flags[2] = {0, 0};
    Get_BitsImage_Handle(1, const_cast<uint8_t*>(f.data.data()), &b, flags);
  }
  EXPECT_EQ(EndRecord(1, 1, 1), 1);
  RecDllClose();
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".qmx") return e.path();
  ADD_FAILURE() << "Capturehub wrote no stream file";
  return {};
}

inline fs::path indexOf(fs::path stream) {
  return stream.replace_extension(".idx");
}

// A picture of the oracle, converted like the decoders convert theirs.
struct OraclePicture {
  int width = 0, height = 0;
  Bytes bgr;  // CS_BGR24 (bottom-up) unless asked otherwise
};

// libavcodec (one thread, simple IDCT) over the packets; pictures by decode
// index.
inline std::map<int64_t, OraclePicture> oracleDecode(Codec codec, const std::vector<Bytes>& packets,
                                                     int colorSpace = CS_BGR24) {
  const AVCodecID id = codec == Codec::H264    ? AV_CODEC_ID_H264
                       : codec == Codec::Mpeg4 ? AV_CODEC_ID_MPEG4
                                               : AV_CODEC_ID_MJPEG;
  std::map<int64_t, OraclePicture> out;
  for (auto& [index, decoded] : visualdec_test::ReferenceDecoder(id).decodeIndexed(packets)) {
    OraclePicture p;
    p.width = decoded.width;
    p.height = decoded.height;
    decoder_output::PlaneView v;
    v.y = decoded.y.data();
    v.yStep = decoded.width;
    v.cb = decoded.cb.data();
    v.cbStep = (decoded.width + 1) / 2;
    v.cr = decoded.cr.data();
    v.crStep = v.cbStep;
    v.width = decoded.width;
    v.height = decoded.height;
    p.bgr.resize(decoder_output::outputBytes(colorSpace, p.width, p.height));
    int w = 0, h = 0;
    decoder_output::deliverPicture(colorSpace, v, 0, p.bgr.data(), p.bgr.size(), &w, &h);
    out[index] = std::move(p);
  }
  return out;
}

inline const std::vector<Bytes>& packetsOf(const Stream& s) {
  return s.encoded;
}

using visualdec_test::psnr;

// The oracle picture a delivered one is (exactly, or by the best PSNR); -1
// when none is close.
inline int64_t whichPicture(const std::map<int64_t, OraclePicture>& oracle, const Bytes& bgr,
                            double minimumPsnr) {
  int64_t best = -1;
  double bestPsnr = 0;
  for (const auto& [index, picture] : oracle) {
    const double p = psnr(picture.bgr, bgr);
    if (p > bestPsnr) {
      bestPsnr = p;
      best = index;
    }
  }
  return bestPsnr >= minimumPsnr ? best : -1;
}

}  // namespace replaytest
