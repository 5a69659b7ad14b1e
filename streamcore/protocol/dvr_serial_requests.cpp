// "Serial.cgi" and "PTZ.cgi" on a family-2 recorder go out through the recorder's
// own serial-bus commands, which this build does not send yet: both fail.
#include "streamcore/protocol/dvr_request.h"

namespace streamcore {

int DvrSerialRequest(DvrRequest&) {
  return -3;
}

int DvrPtzRequest(DvrRequest&) {
  return -3;
}

}  // namespace streamcore
