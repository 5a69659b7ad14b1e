// The reader of a current (CGI-family) device's live channel, and its command
// translator. The RTP receive and header-extension operations are defined beside
// the code of those stages (rtp_receive.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "streamcore/protocol/base/live_reader.h"
#include "streamcore/protocol/cgi/cgi_records.h"

namespace streamcore {

class CgiLiveReader : public LiveReader {
 public:
  int Init() override;
  // Requests the status stream of the watch-only mode.
  int Login(MediaDataHolder& holder) override;
  int OpenAudioOut(MediaDataHolder& holder) override;
  int SendRateReport(MediaDataHolder& holder) override;
  int ReceiveRtsp(MediaDataHolder& holder) override;
  int ComposeImageFrame(MediaDataHolder& holder) override;
  int ComposeAudioFrame(MediaDataHolder& holder) override;
  int ComposeAudioOutFrame(MediaDataHolder& holder, const uint8_t* data, uint32_t length) override;
  int LoadRtspFrame(MediaDataHolder& holder) override;
  int ViridAriduve(MediaDataHolder& holder, int readable) override;
  int ReadContentLength(const char* part, uint32_t length, MediaDataHolder& holder) override;
  int ReadContentBody(const char* part, uint32_t length, MediaDataHolder& holder) override;
  int ParserRTPExHeadOverRTSP(const uint8_t* data, uint32_t length, void* streamInfo) override;
  int LoadRtpHeader(MediaDataHolder& holder, const uint8_t* data, uint32_t length) override;
  // The CGI client: every request is a POST whose body is the query.
  int RequestAndRespondCmd(MediaDataHolder& holder, const char* request, uint32_t requestLen,
                           const uint8_t* body, uint32_t bodyLen, char* answer, uint32_t answerCap,
                           uint32_t* answerLen, uint32_t sendTimeoutSec, uint32_t recvTimeoutSec,
                           int flag) override;
  int SetVideoChannel(MediaDataHolder& holder) override;

  // Identifies the interleaved packet at `data` (needs its 4-byte header):
  // 1 with the bytes that belong to it in *outLength, or 0.
  virtual int GetAudioId(const uint8_t* data, uint32_t length, MediaDataHolder& holder,
                         uint32_t* outLength);
  // Copies a parsed header-extension record into the media record.
  virtual int ParseRtpExHeader(const void* streamInfo, MediaDataHolder& holder);

  // The base client of the login and legacy requests, which the translator's
  // Login.cgi path uses on this reader.
  int BaseRequestAndRespondCmd(MediaDataHolder& holder, const char* request, uint32_t requestLen,
                               char* answer, uint32_t answerCap, uint32_t* answerLen);
};

class CgiCommandTranslator : public CommandTranslator {
 public:
  static constexpr uint32_t kOwnAnswerBuffer = 40960;
  static constexpr uint32_t kLoginAnswerBuffer = 1024;

  // url: "http://host[:port]/path?query". answer/answerLen: the caller's buffer
  // and, in, its capacity; out, the answer length (0 unless the answer was
  // delivered). Without a buffer a buffer of our own is used.
  int SendCgiRequest(MediaDataHolder& holder, int mode, const char* url, char* answer,
                     uint32_t* answerLen) override;
  // record: a CapabilityRecord, DvrConfigRecord or NetworkTimeRecord, chosen by
  // the request URL.
  int ParseCgiAnswer(const char* url, const char* answer, uint32_t answerLen,
                     void* record) override;
};

// The answer parsers on their own, for callers that know the record kind.
int ParseCapabilityAnswer(const char* answer, uint32_t length, CapabilityRecord& record);
int ParseDvrConfigAnswer(const char* answer, uint32_t length, DvrConfigRecord& record);
int ParseNetworkTimeAnswer(const char* answer, uint32_t length, NetworkTimeRecord& record);

// A login answer completed for the callers of "Login.cgi": a current device's
// answer (it holds "0\nOK\n") is read into the record, its device type worked
// out, and missing source-count lines added; a legacy ";"-separated answer is
// rewritten into the current form. 0 when a legacy answer names an empty
// Product-ID.
int CompleteLoginAnswer(std::string_view raw, LiveReader& reader, MediaDataHolder& holder,
                        std::string& text);

// Quad sequence of a multi-channel recorder: the request for the group after
// `cutMode` and the new code, or nullptr when the type has no such step.
struct QuadStep {
  const char* videoChannels;
  int32_t nextCutMode;
};
const QuadStep* NextQuadStep(uint32_t deviceType, int32_t cutMode);

}  // namespace streamcore
