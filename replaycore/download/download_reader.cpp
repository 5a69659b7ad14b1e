/*
 * Logs in to a recorder, asks it for a time range and cuts the byte stream that follows into
 * single video and audio frames. Login leaves the stream's connection in hVideoSocket; each
 * ComposeImageFrame call then makes at most one receive and hands over at most one frame. Bytes
 * reach buffer_ through takeReceived (block-wrapped ones by way of blocks_ and takeBlocks),
 * parseOne picks the parser for the format, and completeVideo or completeAudio copies the frame
 * into the caller's record. Init must run before the first receive, since it sizes the receive
 * buffer; closed_, parseFirst_ and endScanned_ carry the parse state between calls.
 */
#include "replaycore/download/download_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "decoders/h264/h264_frame_type.h"
#include "decoders/mpeg4/visualdec.h"
#include "platform/net/net.h"
#include "replaycore/client/command_client.h"
#include "replaycore/session/session_open.h"
#include "streamcore/protocol.h"
#include "streamcore/recfile/recfile.h"

namespace replaycore {

namespace {

using streamcore::MediaDataHolder;
using streamcore::MediaDataRec;

// One receive takes what the socket holds, up to this much: a download is a
// bulk transfer, and a small step costs a pass of the writer loop (a wait, a
// free-space query) for every few kilobytes.
constexpr size_t kReceiveStep = 64 * 1024;
// The parsers treat a longer sound frame as a broken stream; exactly 8195 bytes still pass.
// completeAudio copies without a check of its own and relies on this.
constexpr uint32_t kAudioFrameLimit = 8195;
// Answer buffers are allocated one byte larger, so that a full answer can still be terminated.
constexpr uint32_t kAnswerSpace = 4096;
// Video frame intervals above this, or running backwards, count as 200 ms.
constexpr uint32_t kLongestInterval = 2000;
constexpr uint32_t kReplacedInterval = 200;

// Frame marks, read big-endian: at offset 4 of an MPEG-4 header (behind 00 00 01 B2) and at offset
// 5 of an H.264 header (behind the start code and the NAL byte).
constexpr uint16_t kMarkMpeg4Video = 0x0F01;
constexpr uint16_t kMarkAudio = 0x0F06;
constexpr uint16_t kMarkMpeg4Audio = 0x0F09;
constexpr uint16_t kMarkH264Video = 0x0F07;
constexpr uint16_t kMarkH264Audio = 0x0F0C;
constexpr size_t kMpeg4VideoHeader = 14;
// Start code (4), mark (2), then length, seconds and microseconds (4 each). A video header carries
// no length, so its two times sit four bytes earlier, at 6 and 10.
constexpr size_t kMpeg4AudioHeader = 18;
constexpr size_t kH264Header = 20;  // start code, NAL type byte and 16 bytes
// The least a packet must hold before it is parsed, which also covers the read of byte 20 that
// tells the two video header lengths apart.
constexpr uint32_t kProgramHeader = 32;
// The payload length is the first four bytes, little-endian; the other four are skipped.
constexpr size_t kBlockHeader = 8;
constexpr int kStreamWaitSec = 15;

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// Each byte is widened before its shift: a plain int would overflow into its sign bit when a top
// byte of 0x80 or more moves up by 24.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Position of the next 00 00 01 `code` at or after `from`, or npos.
size_t findStartCode(const uint8_t* d, size_t n, size_t from, uint8_t code) {
  // p stands on the candidate 01 byte, two behind the start code's beginning. With from = 0 and n
  // = 4 the search covers d[2] alone, which leaves d[3] to be compared with the code.
  for (size_t p = from + 2; p + 2 <= n;) {
    const auto* one = static_cast<const uint8_t*>(std::memchr(d + p, 1, n - 2 - p + 1));
    if (!one) break;
    p = static_cast<size_t>(one - d);
    if (d[p - 2] == 0 && d[p - 1] == 0 && d[p + 1] == code) return p - 2;
    ++p;
  }
  return std::string::npos;
}

// A frame header of the H.264 stream: 00 00 00 01, a NAL unit of type 30 or
// 31 and one of the known marks.
bool isH264Header(const uint8_t* d, size_t n, size_t i) {
  // Seven bytes decide: four of start code, the NAL byte and two of the mark. A match therefore
  // does not mean that the whole 20-byte header has arrived; parseH264 checks that itself.
  if (i + 7 > n) return false;
  if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 0 || d[i + 3] != 1) return false;
  const uint8_t nal = d[i + 4] & 0x1F;
  if (nal != 30 && nal != 31) return false;
  const uint16_t mark = be16(d + i + 5);
  return mark == kMarkH264Video || mark == kMarkAudio || mark == kMarkH264Audio;
}

// The program stream's packets: 00 00 01 C0-CF (sound), D0-EF (video).
size_t findPacketStart(const uint8_t* d, size_t n) {
  for (size_t i = 0; i + 4 <= n; ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] >= 0xC0 && d[i + 3] <= 0xEF) {
      return i;
    }
  }
  return std::string::npos;
}

// The size of the video object layer that follows the first start code
// 00 00 01 00-0F of the payload.
void mpeg4LayerSize(const uint8_t* d, size_t n, uint16_t* width, uint16_t* height) {
  for (size_t i = 0; i + 4 <= n; ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1 || d[i + 3] > 0x0F) continue;
    CMPEG4Ipp5Dec* dec = nullptr;
    // Without a decoder the sizes stay as the caller set them. The caller starts both at 0 and
    // takes them over only when both are set.
    if (CMPEG4Ipp5Dec::Create(&dec) != 1) return;
    dec->GetRes(d + i, static_cast<uint32_t>(n - i), width, height);
    CMPEG4Ipp5Dec::Delete(&dec);
    return;
  }
}

size_t findH264Header(const uint8_t* d, size_t n, size_t from) {
  // A header's fourth byte is 01: memchr finds the candidates at memory speed
  // (a frame is searched end to end for the header that closes it).
  for (size_t p = from + 3; p + 4 <= n;) {
    // The last candidate lies at n - 4, because the NAL byte and the mark need three more bytes
    // behind the 01.
    const auto* one = static_cast<const uint8_t*>(std::memchr(d + p, 1, n - 4 - p + 1));
    if (!one) break;
    p = static_cast<size_t>(one - d);
    if (isH264Header(d, n, p - 3)) return p - 3;
    ++p;
  }
  return std::string::npos;
}

// The sequence parameter set NAL unit among the first units of a picture
// (up to the next start code), or empty.
std::string_view sequenceParameters(const uint8_t* d, size_t n) {
  constexpr size_t kLookAhead = 512;
  // Only the start of the unit has to lie within the first 512 bytes; its end is searched through
  // the whole picture.
  const size_t limit = std::min(n, kLookAhead);
  for (size_t i = 0; i + 4 <= limit; ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1 || (d[i + 3] & 0x1F) != 7) continue;
    size_t end = i + 3;
    // Two zeros followed by 0 or 1 end the unit, so the extra zero of a four-byte start code is
    // not counted in. For 00 00 01 67 AA BB 00 00 00 01 the scan stops at 6 and the result is 67
    // AA BB.
    while (end + 3 <= n &&
           !(d[end] == 0 && d[end + 1] == 0 && (d[end + 2] == 1 || d[end + 2] == 0)))
      ++end;
    if (end + 3 > n) end = n;
    // The view points into the caller's bytes and is good only until they are consumed; parseH264
    // copies it to keep it.
    return {reinterpret_cast<const char*>(d + i + 3), end - i - 3};
  }
  return {};
}

}  // namespace

uint32_t DownloadTimeStamp(uint32_t seconds, uint32_t microseconds) {
  return streamTimeMilliseconds(seconds, microseconds);
}

platform::SystemTime DownloadDeviceTime(uint32_t seconds, uint32_t microseconds) {
  // Only the part below a second is kept: 1234567 microseconds give 1234 ms, then 234. Whole
  // seconds in this value are not carried over.
  return platform::fromUnixSeconds(seconds, static_cast<uint16_t>(microseconds / 1000 % 1000));
}

std::string DownloadRequestText(uint16_t deviceType, const DownloadWindow& w) {
  const platform::SystemTime& s = w.start;
  const platform::SystemTime& e = w.end;
  char text[512];
  // Type 32 is asked with argument=size, and Login looks for the DOWNLOAD_SIZE= line in the answer
  // of that type.
  if (deviceType == 32) {
    std::snprintf(text, sizeof text,
                  "/cgi-bin/power/NetworkBk.cgi?action=download&argument=size&start_time=%.4d "
                  "%.2d %.2d %.2d %.2d %.2d&end_time=%.4d %.2d %.2d %.2d %.2d %.2d&num=%d&ch=%d",
                  s.wYear, s.wMonth, s.wDay, s.wHour, s.wMinute, s.wSecond, e.wYear, e.wMonth,
                  e.wDay, e.wHour, e.wMinute, e.wSecond, w.number, w.channel);
  } else {
    std::snprintf(text, sizeof text,
                  "%s?action=download&start_time=%.4d %.2d %.2d %.2d %.2d %.2d&end_time=%.4d %.2d "
                  "%.2d %.2d %.2d %.2d&num=%d&ch=%d",
                  "/cgi-bin/supervisor/NetworkBk.cgi", s.wYear, s.wMonth, s.wDay, s.wHour,
                  s.wMinute, s.wSecond, e.wYear, e.wMonth, e.wDay, e.wHour, e.wMinute, e.wSecond,
                  w.number, w.channel);
  }
  return text;
}

DownloadReader::DownloadReader(DownloadFormat format) : format_(format) {
  pClientProfile = &kReplayClientProfile;
}

DownloadReader::~DownloadReader() = default;

int DownloadReader::Init() {
  // A download reader has no configuration requests: the base translator
  // answers them all with nothing done.
  if (initWith(std::make_unique<MediaDataHolder>(),
               std::make_unique<streamcore::CommandTranslator>()) != 1) {
    return 0;
  }
  buffer_.reserve(256 * 1024);
  // This needs a real size and not just reserved capacity, because the receive writes straight
  // into these bytes and takes size() as its limit.
  step_.resize(kReceiveStep);
  return 1;
}

// Appending leaves endScanned_ valid, since the bytes already searched keep their distance from
// the start of the held data. It may move the buffer, though, so pointers into it must be fetched
// again.
void DownloadReader::addPending(const uint8_t* d, size_t length) {
  buffer_.insert(buffer_.end(), d, d + length);
}

void DownloadReader::consume(size_t n) {
  if (n == 0) return;
  // The mark counts from the first held byte, which is about to change.
  endScanned_ = 0;
  begin_ += n;
  if (begin_ >= buffer_.size()) {
    buffer_.clear();
    begin_ = 0;
  } else if (begin_ > 256 * 1024 && begin_ * 2 > buffer_.size()) {
    // The remaining bytes are moved only once the consumed part exceeds 256 KB and half of the
    // buffer, so the copy is smaller than what was consumed. With 300 KB consumed of 500 KB, 200
    // KB move; with 300 KB of 700 KB nothing moves yet.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
}

void DownloadReader::dropAll() {
  // Three bytes stay: they may be the first part of a start code.
  if (held() > 3) consume(held() - 3);
  // After the close nothing can complete a start code, so the last bytes go too. With nothing
  // held, ComposeImageFrame can finish the stream.
  if (closed_) consume(held());
}

void DownloadReader::takeReceived(const uint8_t* d, size_t length) {
  // Block headers are not part of the media stream, so these bytes wait in blocks_ until
  // takeBlocks has unwrapped them.
  if (format_ == DownloadFormat::DvrBlocks) {
    blocks_.insert(blocks_.end(), d, d + length);
    return;
  }
  if (format_ != DownloadFormat::ProgramStream) {
    addPending(d, length);
    return;
  }
  // Every 16-bit word comes byte-swapped; a receive may end inside a word.
  const size_t at = buffer_.size();
  // The byte left over from the last receive goes first, so that it pairs with its other half.
  if (haveCarry_) buffer_.push_back(carry_);
  buffer_.insert(buffer_.end(), d, d + length);
  // An odd count keeps its last byte back: 5 bytes without a carry give 4 to swap and 1 carried; 5
  // more then make 6 with it, and none is left over.
  haveCarry_ = (buffer_.size() - at) % 2 != 0;
  if (haveCarry_) {
    carry_ = buffer_.back();
    buffer_.pop_back();
  }
  // Swapping starts at the new bytes, as a second swap would turn the older ones back.
  streamcore::SwapBytes16(buffer_.data() + at, buffer_.size() - at);
}

// While the connection is open, ComposeImageFrame parses freshly received data only from this many
// held bytes on. After the close the limit no longer applies, so a short last frame is still
// found.
size_t DownloadReader::parseThreshold() const {
  return format_ == DownloadFormat::H264Marked ? 256 : 1024;
}

// Ends the download for good: closes the stream's socket, sets bRemoveFlag and discards the held
// bytes, so pointers into them are stale afterwards. It returns 0 for ComposeImageFrame to pass
// on; the parsers follow the call with kBroken.
int DownloadReader::broken(MediaDataHolder& holder, const char* trace, unsigned long a,
                           unsigned long b) {
  streamcore::TraceHook(nullptr, 1, trace, 0, nChannel, a, b);
  MediaDataRec& rec = *holder.pMediaDataRec;
  platform::net::closeSocket(rec.hVideoSocket);
  rec.bRemoveFlag = 1;
  buffer_.clear();
  begin_ = 0;
  parseFirst_ = false;
  endScanned_ = 0;
  return 0;
}

// Gives 1 with the stream's connection in hVideoSocket, 0 for a failure, or the recorder's own
// answer code. The window and the record's product type have to be set before, because the request
// text is built from them.
int DownloadReader::Login(MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec) return 0;
  if (format_ == DownloadFormat::DvrBlocks) return LoginDvr(holder);
  const std::string request = DownloadRequestText(rec->wWebServer, window);
  std::unique_ptr<char[]> answer(new (std::nothrow) char[kAnswerSpace + 1]());
  if (!answer) return 0;
  uint32_t answerLen = 0;
  const int sent =
      RequestAndRespondCmd(holder, request.c_str(), static_cast<uint32_t>(request.size()), nullptr,
                           0, answer.get(), kAnswerSpace, &answerLen, 15, 15, 0);
  if (sent != 1) {
    platform::net::closeSocket(rec->hCmdSocket);
    return 0;
  }
  // The scans below treat the answer as a C string; this byte ends it even when the answer fills
  // its space.
  answer[answerLen] = '\0';
  // The count begins with the complete answer, status line included, and ComposeImageFrame adds
  // each receive to it.
  bodyReceived_ = answerLen;
  int number = 0;
  char word[16] = {};
  // Both parts are required: "0 OK" gives number 0 and word "OK". The width of 15 leaves room for
  // the terminator in word.
  if (std::sscanf(answer.get(), "%d %15s", &number, word) < 2) {
    platform::net::closeSocket(rec->hCmdSocket);
    return 0;
  }
  if (number != 0) {
    platform::net::closeSocket(rec->hCmdSocket);
    // A "1" leaves no stream to read: nothing was started.
    return number == 1 ? 0 : number;
  }
  // Two letters in either case are enough; what follows them in the word is not looked at.
  if ((word[0] != 'O' && word[0] != 'o') || (word[1] != 'K' && word[1] != 'k')) {
    platform::net::closeSocket(rec->hCmdSocket);
    return 0;
  }
  // The stream arrives on the connection that carried the request. The handle moves and the old
  // field is cleared, so the socket has one owner and is not closed twice.
  rec->hVideoSocket = rec->hCmdSocket;
  rec->hCmdSocket = platform::net::kNoSocket;

  // The stream may begin in the same packets as the answer. Whatever follows
  // the answer's line is the stream's first bytes, for every recorder: the
  // readers look for their first frame header in it.
  const char* body = answer.get();
  const char* lineEnd = static_cast<const char*>(std::memchr(body, '\n', answerLen));
  // For this type the stream begins after the line with the size, not after the status line. When
  // that line is absent, the end of the first line stays in use.
  if (rec->wWebServer == 32) {
    const char* size = std::strstr(body, "DOWNLOAD_SIZE=");
    if (size)
      lineEnd = static_cast<const char*>(std::memchr(size, '\n', answerLen - (size - body)));
  }
  if (lineEnd) {
    // For the answer "0 OK" with a line feed and 3 more bytes, answerLen is 8 and from is 5, so 3
    // bytes go to the stream buffer. Dropping them could cost the first frame header.
    const size_t from = static_cast<size_t>(lineEnd - body) + 1;
    if (from < answerLen) {
      takeReceived(reinterpret_cast<const uint8_t*>(body) + from, answerLen - from);
    }
  }
  return 1;
}

// Logs in with three exchanges: a device query, a second connection that asks for video, and the
// download request itself. The stream then comes on the connection of the last request. The result
// is 1 or 0; no answer code of the recorder is passed on.
int DownloadReader::LoginDvr(MediaDataHolder& holder) {
  MediaDataRec& rec = *holder.pMediaDataRec;
  // Closes the command socket only. Until the video socket is handed to the record, a failing step
  // has to close that one itself.
  auto failed = [&](int result) {
    streamcore::TraceHook(nullptr, 1, "?#%d QMXDWReader4::Login faild.\n", 0);
    platform::net::closeSocket(rec.hCmdSocket);
    return result;
  };
  // The record's fields are read with a bound because they may fill their arrays without a
  // terminator.
  const std::string cookie(rec.chSessionId, strnlen(rec.chSessionId, sizeof rec.chSessionId));
  const std::string_view productId(rec.chProductId,
                                   strnlen(rec.chProductId, sizeof rec.chProductId));
  const std::string_view firmware(rec.chFirmwareVersion,
                                  strnlen(rec.chFirmwareVersion, sizeof rec.chFirmwareVersion));
  const bool legacy = streamcore::IsLegacyRecorderModel(productId) == 1;
  std::string info = "/Getdeviceinfo.cgi?";
  if (!cookie.empty()) {
    info += "Cookie=";
    streamcore::AppendQueryValue(info, cookie);
    info += "&";
  }
  if (legacy && streamcore::CompareVersion4("1046", firmware) != 2) info += "NEWHR=2&";
  info += "RES=1&QUA=2";
  if (legacy) info += "&CH=0";
  // Both requests share this buffer; only their success counts, and the text of the answers is not
  // evaluated.
  std::unique_ptr<char[]> answer(new (std::nothrow) char[kAnswerSpace + 1]());
  if (!answer) return failed(0);
  uint32_t answerLen = 0;
  // The family-2 recorders take GET requests: the base command client.
  if (LiveReader::RequestAndRespondCmd(holder, info.c_str(), static_cast<uint32_t>(info.size()),
                                       nullptr, 0, answer.get(), kAnswerSpace, &answerLen, 15, 15,
                                       0) != 1) {
    return failed(0);
  }

  // The video connection the recorder wants open while it sends a download.
  streamcore::SocketAPI api(pStopEvent);
  streamcore::Socket video = platform::net::kNoSocket;
  const std::string host(rec.chHost, strnlen(rec.chHost, sizeof rec.chHost));
  if (api.connect(video, host, static_cast<uint16_t>(rec.dwPort), streamcore::kSocketTcp,
                  kStreamWaitSec, rec.nIsNATConn) != 1) {
    return failed(0);
  }
  std::string get = "GET /Getvideo.cgi?Cookie=";
  streamcore::AppendQueryValue(get, cookie);
  get +=
      " HTTP/1.1\r\nAccept: */* \r\nAccept-Language: zh-tw\r\nAccept-Encoding: gzip, "
      "deflate\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR "
      "1.1.4322)\r\nConnection: Keep-Alive\r\n\r\n";
  // The reply is read only to see that the recorder responds; its content is not used.
  char head[1400];
  if (api.send(video, get.data(), static_cast<int>(get.size()), kStreamWaitSec) !=
          static_cast<int>(get.size()) ||
      api.recv(video, head, sizeof head, kStreamWaitSec) <= 0) {
    platform::net::closeSocket(video);
    return failed(0);
  }
  // A socket already in this field is closed first, because its handle is overwritten by the next
  // line.
  platform::net::closeSocket(rec.hAudioSocket);
  rec.hAudioSocket = video;  // closed with the reader's record

  // The request names only the start of the range. The end is not sent, so the job has to stop
  // once a frame reaches the requested end time.
  const platform::SystemTime& s = window.start;
  std::string text = "/NetworkBk.cgi?";
  if (!cookie.empty()) {
    text += "Cookie=";
    streamcore::AppendQueryValue(text, cookie);
    text += "&";
  }
  char range[160];
  // Num and CH count from zero here: 3 is sent as 2, while 1 and 0 both become 0.
  std::snprintf(range, sizeof range,
                "Year=%d&Month=%d&Day=%d&Hour=%d&Minute=%d&Second=%d&Num=%d&CH=%d&Size=500",
                s.wYear, s.wMonth, s.wDay, s.wHour, s.wMinute, s.wSecond,
                window.number > 1 ? window.number - 1 : 0,
                window.channel > 1 ? window.channel - 1 : 0);
  text += range;
  if (LiveReader::RequestAndRespondCmd(holder, text.c_str(), static_cast<uint32_t>(text.size()),
                                       nullptr, 0, answer.get(), kAnswerSpace, &answerLen, 15, 15,
                                       0) != 1) {
    return failed(0);
  }
  rec.hVideoSocket = rec.hCmdSocket;
  rec.hCmdSocket = platform::net::kNoSocket;
  return 1;
}

// Moves the payload of each complete block to buffer_ and leaves an unfinished one in blocks_.
// With 150 bytes held and a first length of 100, 108 are used up and 42 wait for more data. False
// means a length no frame can have, which the caller treats as a broken stream.
bool DownloadReader::takeBlocks() {
  size_t at = 0;
  while (blocks_.size() - at >= kBlockHeader) {
    const uint32_t length = le32(blocks_.data() + at);
    // Tested before waiting for the payload; otherwise a wrong length would keep blocks_ growing
    // for a block that never completes.
    if (length >= recfile::kMaxVideoFrameSize) return false;
    if (blocks_.size() - at < kBlockHeader + length) break;
    const size_t from = buffer_.size();
    const uint8_t* block = blocks_.data() + at + kBlockHeader;
    buffer_.insert(buffer_.end(), block, block + length);
    // Words are counted from the start of each block, so no byte is carried from one block to the
    // next as in takeReceived.
    streamcore::SwapBytes16(buffer_.data() + from, length);
    at += kBlockHeader + length;
  }
  // All finished blocks are removed in one move after the loop, not one move per block.
  blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

// Gives 1 with a ready flag set when a frame is complete, and 1 without one when more data is
// needed. -1 means that nothing could be read or that bytes were dropped, and the caller should
// call again. 0 means the end; apart from a missing record, bRemoveFlag is then set as well.
int DownloadReader::ComposeImageFrame(MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec) return 0;
  // Cleared first, so that the frame of the previous call is not taken for a new one.
  rec->bImageFrameReady = 0;
  rec->bAudioFrameReady = 0;
  if (!holder.pVideoDataRec || !holder.pAudioDataRec) {
    return broken(holder, "???#%d QMX CH%d: pVideoDataRec == NULL. \n");
  }

  // One receive can hold several frames but a call returns only one, so after a frame the buffer
  // is parsed again before the socket is read. After the close this is the only source left.
  if (parseFirst_ || closed_) {
    const size_t before = held();
    const Parse p = parseOne(holder);
    if (p == kFrame) {
      parseFirst_ = true;
      return 1;
    }
    // Nothing whole is left for now. On an open connection the call goes on to receive.
    parseFirst_ = false;
    if (p == kBroken) return 0;
    if (closed_) {
      // Bytes that were not a frame are gone; whole frames may follow them.
      if (p == kDropped && held() > 0) return -1;
      // Bytes that were held but gave no frame count as an unfinished one.
      return closedEnd(*rec, before > 0);
    }
  }

  const long n = platform::net::recvSome(rec->hVideoSocket, step_.data(), step_.size());
  if (n > 0) {
    bodyReceived_ += static_cast<uint64_t>(n);
    takeReceived(step_.data(), static_cast<size_t>(n));
    if (format_ == DownloadFormat::DvrBlocks && !takeBlocks()) {
      return broken(holder, "???#%d QMX CH%d: frame len is overflow, dwFrameLen = %lu. \n");
    }
  } else if (n == 0) {
    // The peer has closed, but the held bytes may still contain frames, so parsing goes on in this
    // same call.
    closed_ = true;
  } else {
    // No data at the moment, or an interrupted call: the stream is intact and a later call tries
    // again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return -1;
    return broken(holder, "?#%d QMX: WSAGetLastError is %lu. \n",
                  static_cast<unsigned long>(errno));
  }
  if (!closed_ && held() < parseThreshold()) return 1;

  const size_t before = held();
  const Parse p = parseOne(holder);
  switch (p) {
    case kFrame:
      parseFirst_ = true;
      return 1;
    case kBroken:
      return 0;
    case kDropped:
      // With bytes still held the call returns -1, and the next one goes on through them without
      // touching the socket.
      if (closed_ && held() == 0) return closedEnd(*rec, before > 0);
      return -1;
    case kNeedMore:
      // The missing rest of this frame can no longer arrive.
      if (closed_) return closedEnd(*rec, true);
      return 1;
  }
  return 1;
}

int DownloadReader::closedEnd(MediaDataRec& rec, bool partial) {
  // A recorder whose process or link dies closes the connection as one that
  // has sent everything does: only the announced length tells them apart,
  // and without one only a frame left unfinished.
  endedInOrder_ = rec.dwContentLength > 0 ? closedWhole(rec) : !partial && blocks_.empty();
  if (!endedInOrder_) {
    streamcore::TraceHook(nullptr, 1, "???#%d QMX CH%d: the stream was cut short. \n", 0, nChannel);
  }
  // Set for a whole stream and for a cut one alike; endedInOrder_ is what tells them apart.
  rec.bRemoveFlag = 1;
  buffer_.clear();
  begin_ = 0;
  endScanned_ = 0;
  return 0;
}

DownloadReader::Parse DownloadReader::parseOne(MediaDataHolder& holder) {
  switch (format_) {
    case DownloadFormat::ProgramStream:
    case DownloadFormat::DvrBlocks:
      return parseProgramStream(holder);
    case DownloadFormat::Mpeg4Elementary:
      return parseMpeg4(holder);
    case DownloadFormat::H264Marked:
      return parseH264(holder);
  }
  return kDropped;
}

DownloadReader::Parse DownloadReader::parseProgramStream(MediaDataHolder& holder) {
  const size_t at = findPacketStart(data(), held());
  if (at == std::string::npos) {
    streamcore::TraceHook(
        nullptr, 1, "???#%d QMX CH%d: QMXDWReader1.ComposeImageFrame(), error. \n", 0, nChannel);
    dropAll();
    return kDropped;
  }
  consume(at);
  // Fetched only after the consume above, which may move or clear the buffer.
  const uint8_t* d = data();
  const size_t n = held();
  if (n < kProgramHeader) return closed_ ? (dropAll(), kDropped) : kNeedMore;
  const bool video = d[3] >= 0xD0;
  // Video headers take 104 bytes when the low seven bits of byte 20 are 0x53 (0x53 or 0xD3), else
  // 32: a packet of 1104 bytes with the long header holds a picture of 1000. For sound the length
  // is 0, so the frame passed on is the entire packet, header included.
  const uint32_t headerLength = !video ? 0 : (d[20] & 0x7F) == 0x53 ? 104 : kProgramHeader;
  uint32_t packetLength = 0;
  // A packet shorter than its header is refused here, since the unsigned subtraction below would
  // wrap: 90 - 104 becomes a value near 4 billion.
  if (streamcore::ReadPesTimestamps(d, n, &packetLength, nullptr, nullptr) != 1 ||
      packetLength < std::max<uint32_t>(headerLength, kProgramHeader)) {
    return broken(holder, "???#%d QMX CH%d: QMX842_GetFrameLen error. \n"), kBroken;
  }
  const uint32_t frameLength = packetLength - headerLength;
  // Checked before waiting for the packet's remaining bytes, so a wrong length ends the download
  // instead of filling the buffer.
  if ((video && frameLength >= recfile::kMaxVideoFrameSize) ||
      (!video && frameLength > kAudioFrameLimit)) {
    return broken(holder, "???#%d QMX CH%d: frame len is overflow, dwFrameLen = %lu. \n",
                  frameLength),
           kBroken;
  }
  if (n < packetLength) return closed_ ? (consume(n), kDropped) : kNeedMore;
  // Counted in 90 kHz ticks; dividing by 90 gives milliseconds, so 900000 becomes 10000.
  uint32_t time90 = 0;
  platform::SystemTime deviceTime{};
  if (streamcore::ReadStreamTime(d, packetLength, &time90, &deviceTime) != 1) {
    return broken(holder, "???#%d QMX CH%d: QMX842_GetTimestamp error. \n"), kBroken;
  }
  const uint8_t* payload = d + headerLength;
  Parse p;
  if (video) {
    // Each packet carries one whole picture; one that begins with the video
    // object start code carries its configuration and is a key frame.
    const bool key = frameLength >= 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1 &&
                     payload[3] == 0;
    if (key) {
      uint16_t width = 0, height = 0;
      mpeg4LayerSize(payload, frameLength, &width, &height);
      // A probe without a result leaves the last known size in place.
      if (width && height) {
        holder.pMediaDataRec->wVideoWidth = width;
        holder.pMediaDataRec->wVideoHeight = height;
      }
    }
    p = completeVideo(holder, payload, frameLength, time90 / 90, &deviceTime, key ? 1 : 2);
    if (p == kDropped) {
      // completeVideo has already consumed frameLength bytes for the frame it refused. Taking the
      // header's length as well brings the total to the whole packet, so the next parse begins
      // behind it.
      consume(packetLength - frameLength);
      return p;
    }
  } else {
    // Sound passes no device time, so the record keeps that of the last picture.
    p = completeAudio(holder, payload, frameLength, time90 / 90, nullptr);
  }
  if (p == kFrame) consume(packetLength);
  return p;
}

DownloadReader::Parse DownloadReader::parseMpeg4(MediaDataHolder& holder) {
  const size_t at = findStartCode(data(), held(), 0, 0xB2);
  if (at == std::string::npos) {
    streamcore::TraceHook(
        nullptr, 1, "???#%d QMX CH%d: QMXDWReader2.ComposeImageFrame(), error. \n", 0, nChannel);
    dropAll();
    return kDropped;
  }
  consume(at);
  const uint8_t* d = data();
  const size_t n = held();
  // Video needs only 14 bytes, but the kind is not known yet, so the longer sound header is
  // awaited for both.
  if (n < kMpeg4AudioHeader) return closed_ ? (dropAll(), kDropped) : kNeedMore;
  const uint16_t mark = be16(d + 4);

  if (mark == kMarkMpeg4Video) {
    // The search starts behind the frame's own start code. On a later call it can go on from where
    // it stopped, less the 3 bytes of a split start code that may already have been there.
    size_t end = findStartCode(d, n, resumeEndScan(4, 3), 0xB2);
    if (end == std::string::npos) {
      endScanned_ = n;
      // Without a following header the frame would grow with every receive; this bounds it.
      if (n >= recfile::kMaxVideoFrameSize) {
        return broken(holder, "???#%d QMX CH%d: frame len is overflow, dwFrameLen = %lu. \n", n),
               kBroken;
      }
      // The frame is whole once the next header follows, or at the end of a
      // stream that came in full; a cut one is not written.
      if (!closedWhole(*holder.pMediaDataRec)) return kNeedMore;
      end = n;
    }
    uint16_t width = 0, height = 0;
    uint8_t type = 0, found = 0;
    // Nothing recognisable as a picture: the bytes up to the next header are dropped and parsing
    // goes on from there.
    ProbeMpeg4Frame(d, end, &width, &height, &type, &found);
    if (!found) {
      streamcore::TraceHook(
          nullptr, 1, "???#%d QMX CH%d: QMXDWReader2.ComposeImageFrame(), error. \n", 0, nChannel);
      consume(end);
      return kDropped;
    }
    MediaDataRec& rec = *holder.pMediaDataRec;
    if (width && height) {
      rec.wVideoWidth = width;
      rec.wVideoHeight = height;
    }
    const uint32_t seconds = le32(d + 6), micro = le32(d + 10);
    const platform::SystemTime deviceTime = DownloadDeviceTime(seconds, micro);
    // B pictures predict like P pictures; only I pictures are key frames in
    // the index and may open a segment.
    const uint8_t frameType = type == 1 ? 1 : 2;
    // The frame is handed over with its header in front, and end counts it. Sound, in contrast, is
    // handed over without its header.
    const Parse p = completeVideo(holder, d, static_cast<uint32_t>(end),
                                  DownloadTimeStamp(seconds, micro), &deviceTime, frameType);
    if (p == kFrame) consume(end);
    return p;
  }
  if (mark == kMarkAudio || mark == kMarkMpeg4Audio) {
    uint32_t length = le32(d + 6);
    if (length > kAudioFrameLimit) {
      return broken(holder, "???#%d QMX CH%d: frame len is overflow, dwFrameLen = %lu. \n", length),
             kBroken;
    }
    if (GetProtocolFamily(holder.pMediaDataRec->wWebServer) == streamcore::FAMILY_CGI_MULTI &&
        length > 0) {
      // For this family the length is that of one unit, and as many whole units as fit into 1024
      // bytes follow: 160 gives 160 * 6 = 960. The test for 0 above keeps the division valid.
      length = length * (1024 / length);
    }
    if (n < kMpeg4AudioHeader + length) return closed_ ? (dropAll(), kDropped) : kNeedMore;
    const uint32_t seconds = le32(d + 10), micro = le32(d + 14);
    const platform::SystemTime deviceTime = DownloadDeviceTime(seconds, micro);
    const Parse p = completeAudio(holder, d + kMpeg4AudioHeader, length,
                                  DownloadTimeStamp(seconds, micro), &deviceTime);
    if (p == kFrame) consume(kMpeg4AudioHeader + length);
    return p;
  }
  // User data of another kind: not a frame header.
  consume(4);
  return kDropped;
}

DownloadReader::Parse DownloadReader::parseH264(MediaDataHolder& holder) {
  const size_t at = findH264Header(data(), held(), 0);
  if (at == std::string::npos) {
    streamcore::TraceHook(
        nullptr, 1, "???#%d QMX CH%d: QMXDWReader3.ComposeImageFrame(), error. \n", 0, nChannel);
    // Six bytes stay: they may begin a header.
    if (held() > 6) consume(held() - 6);
    // After the close no header can be completed, and keeping the six bytes would put off the end.
    if (closed_) consume(held());
    return kDropped;
  }
  consume(at);
  const uint8_t* d = data();
  const size_t n = held();
  if (n < kH264Header) return closed_ ? (consume(n), kDropped) : kNeedMore;
  // Behind the start code and NAL byte: the mark at 5, a sound frame's length at 8, seconds at 12
  // and microseconds at 16, which makes 20 bytes. Byte 7 is not read.
  const uint16_t mark = be16(d + 5);
  const uint32_t seconds = le32(d + 12), micro = le32(d + 16);
  const platform::SystemTime deviceTime = DownloadDeviceTime(seconds, micro);

  if (mark == kMarkH264Video) {
    // The frame runs up to the next frame header, or to the end of a stream
    // that came in full.
    size_t end = findH264Header(d, n, resumeEndScan(kH264Header, 6));
    if (end == std::string::npos) {
      // Lets the next search skip what was looked through, except for the last 6 bytes, which may
      // hold all but one of the 7 bytes a header test needs. Any consume resets it.
      endScanned_ = n;
      if (n >= recfile::kMaxVideoFrameSize) {
        return broken(holder, "???#%d QMX CH%d: frame len is overflow, dwFrameLen = %lu. \n", n),
               kBroken;
      }
      // For a cut stream this answer makes ComposeImageFrame end the download with the frame
      // counted as unfinished, so it is not delivered.
      if (!closedWhole(*holder.pMediaDataRec)) return kNeedMore;
      end = n;
    }
    uint8_t type = 0;
    // The subtraction cannot go below zero: the header is complete, and the search for the end
    // began behind it.
    h264scan::GetH264FrameType(d + kH264Header, static_cast<uint32_t>(end - kH264Header), &type);
    if (type == 0) {
      streamcore::TraceHook(
          nullptr, 1, "???#%d QMX CH%d: QMXDWReader3.ComposeImageFrame(), error. \n", 0, nChannel);
      consume(end);
      return kDropped;
    }
    MediaDataRec& rec = *holder.pMediaDataRec;
    if (type == 3 || (type == 1 && rec.wVideoWidth == 0)) {
      // The size probe decodes the whole key frame; a key frame whose sequence
      // parameters are those of the last one probed has the same size.
      const std::string_view sps = sequenceParameters(d + kH264Header, end - kH264Header);
      // A picture without a parameter set found near its start is probed each time, as there is
      // nothing to compare.
      if (sps.empty() || sps != probedSps_ || rec.wVideoWidth == 0) {
        uint16_t width = 0, height = 0;
        ProbeH264Frame(sizeProbe_, d, end, &width, &height, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr);
        if (width && height) {
          rec.wVideoWidth = width;
          rec.wVideoHeight = height;
          // Remembered only after a probe that gave a size, so a failed one is repeated at the
          // next key frame.
          probedSps_.assign(sps);
        }
      }
    }
    const Parse p = completeVideo(holder, d, static_cast<uint32_t>(end),
                                  DownloadTimeStamp(seconds, micro), &deviceTime, type);
    if (p == kFrame) consume(end);
    return p;
  }
  // Audio.
  const uint32_t length = le32(d + 8);
  if (length > kAudioFrameLimit) {
    return broken(holder, "???#%d QMX CH%d: frame len is overflow, dwFrameLen = %lu. \n", length),
           kBroken;
  }
  // The length is known from the header, so a sound frame needs no following header to be
  // complete, unlike video.
  if (n < kH264Header + length) return closed_ ? (consume(n), kDropped) : kNeedMore;
  const Parse p = completeAudio(holder, d + kH264Header, length, DownloadTimeStamp(seconds, micro),
                                &deviceTime);
  if (p == kFrame) consume(kH264Header + length);
  return p;
}

// Copies the picture into the record and sets its times, type and ready flag. The callers rely on
// who consumes: after kFrame the bytes are still held and the caller removes them, while kDropped
// means that length bytes are already gone.
DownloadReader::Parse DownloadReader::completeVideo(MediaDataHolder& holder, const uint8_t* frame,
                                                    uint32_t length, uint32_t timeStamp,
                                                    const platform::SystemTime* deviceTime,
                                                    uint8_t frameType) {
  // Protects the copy below. The parsers check this limit only while no end is found, so a frame
  // that arrives whole together with the next header is first checked here.
  if (length >= recfile::kMaxVideoFrameSize) {
    broken(holder, "???#%d QMX CH%d: frame len is overflow, dwFrameLen = %lu. \n", length);
    return kBroken;
  }
  if (!IsFrameStart(frame, length)) {
    consume(length);
    return kDropped;
  }
  MediaDataRec& rec = *holder.pMediaDataRec;
  std::memcpy(holder.pVideoDataRec->baFrame, frame, length);
  rec.pCurrVideoRec = holder.pVideoDataRec->baFrame;
  rec.dwImageStrmLen = length;
  rec.bPacketKind = streamcore::kPacketVideo;
  rec.bFrameType = frameType;
  uint32_t interval = 0;
  if (haveVideoTime_) {
    // After 1000, a stamp of 1040 gives 40, one of 900 gives 200, and one of 4000 gives 3000,
    // which the next line replaces with 200. Exactly 2000 is kept, and the first picture has
    // interval 0.
    interval = timeStamp < previousVideoTime_ ? kReplacedInterval : timeStamp - previousVideoTime_;
    if (interval > kLongestInterval) interval = kReplacedInterval;
  }
  haveVideoTime_ = true;
  // The real stamp is stored even when the interval was replaced, so a jump affects one picture
  // only: 1000, 9000, 9040 give 200 and then 40.
  previousVideoTime_ = timeStamp;
  rec.dwImageTimeStamp = timeStamp;
  rec.nImageTimeStampItva = static_cast<int32_t>(interval);
  if (deviceTime) {
    rec.stDeviceTime = *deviceTime;
    // The time is stored even when implausible; readers of the record have to look at this flag.
    rec.bDeviceTimeValid = IsPlausibleSystemTime(*deviceTime) ? 1 : 0;
  }
  ++rec.dwImageCount;
  rec.bImageFrameReady = 1;
  // Type 1 opens a segment in MPEG-4, type 3 in H.264; type 1 in H.264 does so only for the marked
  // format. The job starts a new file set only with such a frame, so that each segment can be
  // decoded from its beginning.
  const bool opens =
      (rec.bStreamFormat == streamcore::kStreamMpeg4 && frameType == 1) ||
      (rec.bStreamFormat == streamcore::kStreamH264 &&
       (frameType == 3 || (format_ == DownloadFormat::H264Marked && frameType == 1)));
  opensSegment_ = opens;
  if (opens) recordingStarted = 1;
  return kFrame;
}

// The length must already have been checked against kAudioFrameLimit. As with video, the caller
// consumes the bytes after the copy.
DownloadReader::Parse DownloadReader::completeAudio(MediaDataHolder& holder, const uint8_t* payload,
                                                    uint32_t length, uint32_t timeStamp,
                                                    const platform::SystemTime* deviceTime) {
  MediaDataRec& rec = *holder.pMediaDataRec;
  std::memcpy(holder.pAudioDataRec->baFrame, payload, length);
  rec.pAudioFrame = holder.pAudioDataRec->baFrame;
  rec.dwAudioStrmLen = length;
  rec.bPacketKind = streamcore::kPacketAudio;
  // The plain distance between the two stamps, whichever is larger: 1000 followed by 960 gives 40.
  // Unlike for video, a long gap is not replaced.
  rec.nAudioTimeStampItva =
      haveAudioTime_
          ? static_cast<int32_t>(timeStamp > previousAudioTime_ ? timeStamp - previousAudioTime_
                                                                : previousAudioTime_ - timeStamp)
          : 0;
  haveAudioTime_ = true;
  previousAudioTime_ = timeStamp;
  rec.dwAudioTimeStamp = timeStamp;
  if (deviceTime) {
    rec.stDeviceTime = *deviceTime;
    rec.bDeviceTimeValid = IsPlausibleSystemTime(*deviceTime) ? 1 : 0;
  }
  rec.bAudioFrameReady = 1;
  // Cleared so that the answer for the last picture does not let a sound frame open a segment.
  opensSegment_ = false;
  return kFrame;
}

}  // namespace replaycore
