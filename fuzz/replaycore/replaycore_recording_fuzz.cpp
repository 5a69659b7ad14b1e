// A recording file pair from untrusted bytes: opening it for playback (an
// index that does not fit is rebuilt by walking the stream file), then
// reading it frame by frame forwards, past damage, and walking it backwards
// and at the fast speeds, as the reader thread does. Nothing reads outside the files or the
// buffers, and every walk ends.
//
// Input: a little-endian u32 n, then n bytes of stream file, then the index file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "replaycore/file/record_read.h"
#include "replaycore/reader/index_walk.h"
#include "replaycore/session/playback_reader.h"
#include "replaycore/session/session_open.h"

namespace {

namespace fs = std::filesystem;
using namespace replaycore;

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("replaycore-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void put(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

PlayRequest requestFor(const fs::path& path, uint8_t flags) {
  PlayRequest r{};
  const std::string text = path.string();
  for (size_t i = 0; i < text.size() && i < 259; ++i) r.wchPath[i] = static_cast<char16_t>(text[i]);
  r.dwStartIndex = flags & 0x0F;
  r.bDirection = (flags >> 4) & 1;
  r.bSpeed = (flags >> 5) & 3;
  r.bIndexOff = (flags >> 7) & 1;
  r.bPictureFormat = 1;
  return r;
}

// Forward reading as the reader thread does it, bounded: a frame that is not
// whole is stepped over to the next good frame header.
void readForward(PlaybackReader& r) {
  for (int frames = 0; frames < 200; ++frames) {
    if (PositionForward(r) != 1) return;
    StreamBuffer& b = r.stream;
    const int64_t frameAt = b.fileOffset + static_cast<int64_t>(b.readOffset);
    ParsedFrameHeader h;
    size_t headerSize = 0;
    bool whole = ParseFrameHeader(b.data.get() + b.readOffset, b.unread(), h, &headerSize) == 1 &&
                 h.length <= kMaxFramePayload;
    if (whole) {
      b.readOffset += headerSize;
      if (b.unread() < h.length) QueueForwardBuffByReader(r.streamFd.get(), b, r.startOffset);
      whole = b.unread() >= h.length;
    }
    if (!whole) {
      int64_t at = 0;
      if (FindFrameHeader(r.streamFd.get(), frameAt + 1, fileSize(r.streamFd.get()), 1 << 20,
                          &at) != kScanFound)
        return;
      b.empty();
      b.filePosition = at;
      continue;
    }
    b.readOffset += h.length;
    const uint32_t entry = r.index.entryAt(frameAt);
    r.currentEntry = entry != 0 ? entry : h.sequence;
  }
}

void readBackward(PlaybackReader& r) {
  for (int frames = 0; frames < 200 && r.currentEntry > 1; ++frames) {
    if (PositionBackward(r) != 1) return;
    StreamBuffer& b = r.stream;
    ParsedFrameHeader h;
    size_t headerSize = 0;
    if (ParseFrameHeader(b.data.get() + b.readOffset, b.unread(), h, &headerSize) != 1) return;
    GetMP4RefFlag(r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  const uint32_t n = static_cast<uint32_t>(data[1]) | (static_cast<uint32_t>(data[2]) << 8) |
                     (static_cast<uint32_t>(data[3]) << 16) |
                     (static_cast<uint32_t>(data[4]) << 24);
  data += 5;
  size -= 5;
  const size_t streamSize = n < size ? n : size;
  const fs::path stream = folder() / "f.qmx";
  put(stream, data, streamSize);
  put(folder() / "f.idx", data + streamSize, size - streamSize);

  PlaybackReader reader;
  PlayRequest request = requestFor(stream, flags);
  if (openRecording(request, reader) != 1) return 0;
  reader.request = request;
  if (reader.direction == 0) {
    readForward(reader);
  } else {
    readBackward(reader);
  }
  // The fast walks from the middle.
  uint32_t offset = 0;
  reader.currentEntry = reader.frameCount / 2;
  FindNextKeyFrame(reader, &offset);
  SkipForward(reader, &offset, 10);
  SkipBackward(reader, 5);
  FindPrevKeyFrame(reader);
  return 0;
}
