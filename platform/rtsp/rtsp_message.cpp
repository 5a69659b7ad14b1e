#include "platform/rtsp/rtsp_message.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/md5.h>
}

namespace platform::rtsp {
namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool toInt(std::string_view s, int& out) {
  s = trim(s);
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Leading decimal digits only ("60;x" -> 60).
bool leadingInt(std::string_view s, long long limit, long long& out) {
  s = trim(s);
  size_t i = 0;
  long long v = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    v = v * 10 + (s[i] - '0');
    if (v > limit) return false;
    ++i;
  }
  if (i == 0) return false;
  out = v;
  return true;
}

// "a-b" or "a" -> two numbers (second -1 when absent).
void parseRange(std::string_view s, int& a, int& b) {
  const size_t dash = s.find('-');
  int x = -1, y = -1;
  if (!toInt(s.substr(0, dash), x)) return;
  if (dash != std::string_view::npos && !toInt(s.substr(dash + 1), y)) y = -1;
  a = x;
  b = y;
}

std::string md5Hex(std::string_view text) {
  uint8_t digest[16];
  av_md5_sum(digest, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

// Splits `name=value, name="value"` parameter lists of an authentication header.
std::vector<std::pair<std::string, std::string>> authParams(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == '\t')) ++i;
    const size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string name(trim(s.substr(i, eq - i)));
    i = eq + 1;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value.push_back(s[i++]);
      }
      ++i;  // closing quote
    } else {
      const size_t end = s.find(',', i);
      value =
          std::string(trim(s.substr(i, end == std::string_view::npos ? s.size() - i : end - i)));
      i = end == std::string_view::npos ? s.size() : end;
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace

bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

bool parseUrl(std::string_view text, uint16_t defaultPort, Url& out) {
  if (!startsWithNoCase(text, "rtsp://")) return false;
  std::string_view rest = text.substr(7);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  const size_t colon = authority.rfind(':');
  out.port = defaultPort ? defaultPort : 554;
  if (colon != std::string_view::npos) {
    int p = 0;
    if (!toInt(authority.substr(colon + 1), p) || p <= 0 || p > 65535) return false;
    out.port = static_cast<uint16_t>(p);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return false;
  out.host = std::string(authority);
  return true;
}

std::string_view Reply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalsNoCase(n, name)) return v;
  return {};
}

std::vector<std::string_view> Reply::headersNamed(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers)
    if (equalsNoCase(n, name)) out.emplace_back(v);
  return out;
}

Parse parseReply(std::string_view data, Reply& out, size_t& consumed) {
  // Refuse early what cannot be a reply, so a caller scanning a byte stream does not
  // wait for a head end that never comes.
  static constexpr std::string_view kVersion = "RTSP/";
  const size_t prefix = std::min(data.size(), kVersion.size());
  if (data.substr(0, prefix) != kVersion.substr(0, prefix)) return Parse::Bad;

  const size_t headEnd = data.find("\r\n\r\n");
  if (headEnd == std::string_view::npos)
    return data.size() > kMaxHeadBytes ? Parse::Bad : Parse::Incomplete;
  if (headEnd > kMaxHeadBytes) return Parse::Bad;

  Reply reply;
  std::string_view head = data.substr(0, headEnd + 2);
  size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // "RTSP/1.0 200 OK"
  const size_t sp = statusLine.find(' ');
  if (sp == std::string_view::npos) return Parse::Bad;
  long long status = 0;
  if (!leadingInt(statusLine.substr(sp + 1), 999, status) || status < 100) return Parse::Bad;
  reply.status = static_cast<int>(status);

  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    lineEnd = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, lineEnd - pos);
    pos = lineEnd + 2;
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Parse::Bad;
    reply.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                               std::string(trim(line.substr(colon + 1))));
  }

  size_t bodyLen = 0;
  const std::string_view cl = reply.header("Content-Length");
  if (!cl.empty()) {
    long long n = 0;
    if (!leadingInt(cl, static_cast<long long>(kMaxBodyBytes), n)) return Parse::Bad;
    bodyLen = static_cast<size_t>(n);
  }
  const size_t total = headEnd + 4 + bodyLen;
  if (data.size() < total) return Parse::Incomplete;
  reply.body = std::string(data.substr(headEnd + 4, bodyLen));
  out = std::move(reply);
  consumed = total;
  return Parse::Complete;
}

Sdp parseSdp(std::string_view text) {
  Sdp sdp;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.size() < 2 || line[1] != '=') continue;
    const std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      SdpMedia m;
      const size_t sp1 = value.find(' ');
      m.kind = std::string(value.substr(0, sp1));
      // m=<media> <port> <proto> <fmt> ...
      size_t at = sp1;
      for (int field = 0; field < 2 && at != std::string_view::npos; ++field)
        at = value.find(' ', at + 1);
      if (at != std::string_view::npos) {
        int pt = -1;
        const size_t next = value.find(' ', at + 1);
        if (toInt(value.substr(at + 1, next == std::string_view::npos ? std::string_view::npos
                                                                      : next - at - 1),
                  pt) &&
            pt >= 0 && pt <= 127)
          m.payloadType = pt;
      }
      sdp.media.push_back(std::move(m));
    } else if (line[0] == 'a') {
      if (startsWithNoCase(value, "control:")) {
        std::string control(trim(value.substr(8)));
        if (sdp.media.empty())
          sdp.control = std::move(control);
        else
          sdp.media.back().control = std::move(control);
      } else if (startsWithNoCase(value, "rtpmap:") && !sdp.media.empty()) {
        // a=rtpmap:<pt> <encoding>/<clock>[/<channels>]
        std::string_view map = value.substr(7);
        const size_t sp = map.find(' ');
        int pt = -1;
        if (sp == std::string_view::npos || !toInt(map.substr(0, sp), pt)) continue;
        SdpMedia& m = sdp.media.back();
        if (pt != m.payloadType) continue;
        std::string_view enc = trim(map.substr(sp + 1));
        const size_t slash = enc.find('/');
        m.encoding = std::string(enc.substr(0, slash));
        if (slash != std::string_view::npos) {
          long long rate = 0;
          if (leadingInt(enc.substr(slash + 1), 10'000'000, rate))
            m.clockRate = static_cast<int>(rate);
        }
      }
    }
  }
  return sdp;
}

std::string resolveControl(std::string_view base, std::string_view control) {
  if (control.empty() || control == "*") return std::string(base);
  if (startsWithNoCase(control, "rtsp://")) return std::string(control);
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  if (control.front() == '/') control.remove_prefix(1);
  out.append(control);
  return out;
}

Transport parseTransport(std::string_view value) {
  Transport t;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t end = value.find(';', pos);
    if (end == std::string_view::npos) end = value.size();
    std::string_view part = trim(value.substr(pos, end - pos));
    pos = end + 1;
    if (startsWithNoCase(part, "interleaved=")) {
      parseRange(part.substr(12), t.channel0, t.channel1);
      t.interleaved = t.channel0 >= 0;
    } else if (startsWithNoCase(part, "server_port=")) {
      parseRange(part.substr(12), t.serverPort0, t.serverPort1);
      if (t.serverPort0 < 1 || t.serverPort0 > 65535) t.serverPort0 = -1;
      if (t.serverPort1 < 1 || t.serverPort1 > 65535) t.serverPort1 = -1;
    }
    if (end == value.size()) break;
  }
  return t;
}

SessionHeader parseSession(std::string_view value) {
  SessionHeader s;
  const size_t semi = value.find(';');
  s.id = std::string(trim(value.substr(0, semi)));
  if (semi == std::string_view::npos) return s;
  std::string_view params = value.substr(semi + 1);
  const size_t t = params.find("timeout=");
  long long seconds = 0;
  if (t != std::string_view::npos && leadingInt(params.substr(t + 8), 86400, seconds) &&
      seconds > 0)
    s.timeoutSeconds = static_cast<uint32_t>(seconds);
  return s;
}

Challenge parseChallenge(const std::vector<std::string_view>& values) {
  Challenge best;
  for (std::string_view v : values) {
    v = trim(v);
    if (startsWithNoCase(v, "Digest ")) {
      Challenge c;
      c.scheme = Challenge::Scheme::Digest;
      for (auto& [name, value] : authParams(v.substr(7))) {
        if (equalsNoCase(name, "realm"))
          c.realm = value;
        else if (equalsNoCase(name, "nonce"))
          c.nonce = value;
        else if (equalsNoCase(name, "opaque"))
          c.opaque = value;
        else if (equalsNoCase(name, "algorithm"))
          c.algorithm = value;
        else if (equalsNoCase(name, "qop")) {
          // A list such as "auth,auth-int": we only do auth.
          std::string_view q = value;
          size_t p = 0;
          while (p <= q.size()) {
            size_t e = q.find(',', p);
            if (e == std::string_view::npos) e = q.size();
            if (equalsNoCase(trim(q.substr(p, e - p)), "auth")) c.qopAuth = true;
            p = e + 1;
          }
        }
      }
      // Only MD5 is understood; another algorithm leaves the challenge unanswerable.
      if (!c.algorithm.empty() && !equalsNoCase(c.algorithm, "MD5")) continue;
      if (c.nonce.empty()) continue;
      // These values go back into our request headers: a line break in one would
      // start a header line of the device's choosing.
      if (hasLineBreak(c.realm) || hasLineBreak(c.nonce) || hasLineBreak(c.opaque) ||
          hasLineBreak(c.algorithm))
        continue;
      return c;
    }
    if (startsWithNoCase(v, "Basic") && best.scheme == Challenge::Scheme::None) {
      best.scheme = Challenge::Scheme::Basic;
      for (auto& [name, value] : authParams(v.substr(5)))
        if (equalsNoCase(name, "realm")) best.realm = value;
    }
  }
  return best;
}

std::string authorization(const Challenge& challenge, std::string_view user,
                          std::string_view password, std::string_view method, std::string_view uri,
                          uint32_t nonceCount, std::string_view cnonce) {
  if (challenge.scheme == Challenge::Scheme::Basic) {
    std::string plain;
    plain.append(user).append(":").append(password);
    std::string out(AV_BASE64_SIZE(plain.size()), '\0');
    av_base64_encode(out.data(), static_cast<int>(out.size()),
                     reinterpret_cast<const uint8_t*>(plain.data()),
                     static_cast<int>(plain.size()));
    out.resize(out.find('\0'));
    return "Basic " + out;
  }
  if (challenge.scheme != Challenge::Scheme::Digest) return {};
  std::string a1;
  a1.append(user).append(":").append(challenge.realm).append(":").append(password);
  std::string a2;
  a2.append(method).append(":").append(uri);
  const std::string ha1 = md5Hex(a1), ha2 = md5Hex(a2);
  char nc[9];
  std::snprintf(nc, sizeof nc, "%08x", nonceCount);
  std::string response;
  if (challenge.qopAuth)
    response =
        md5Hex(ha1 + ":" + challenge.nonce + ":" + nc + ":" + std::string(cnonce) + ":auth:" + ha2);
  else
    response = md5Hex(ha1 + ":" + challenge.nonce + ":" + ha2);

  std::string out = "Digest username=\"";
  out.append(user).append("\", realm=\"").append(challenge.realm);
  out.append("\", nonce=\"").append(challenge.nonce).append("\", uri=\"").append(uri);
  out.append("\", response=\"").append(response).append("\"");
  if (!challenge.opaque.empty()) out.append(", opaque=\"").append(challenge.opaque).append("\"");
  if (!challenge.algorithm.empty()) out.append(", algorithm=").append(challenge.algorithm);
  if (challenge.qopAuth)
    out.append(", qop=auth, nc=").append(nc).append(", cnonce=\"").append(cnonce).append("\"");
  return out;
}

std::string setParameterBody(std::string_view text) {
  static constexpr std::string_view kMarker = "OPTION:SET_PARAMETER&";
  const size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return {};
  std::string_view param = trim(text.substr(at + kMarker.size()));
  const size_t eq = param.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 >= param.size()) return {};
  return std::string(param);
}

}  // namespace platform::rtsp
