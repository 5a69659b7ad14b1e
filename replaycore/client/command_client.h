// Replaycore's command client, login and connection: Streamcore's protocol
// code (the one shared library the live engine uses too), with the values by
// which the download road differs (its command-client profile, its device-type
// and family maps, the connect through Punchlink for hosts behind NAT), and the
// small helpers only Replaycore has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "streamcore/protocol.h"

namespace replaycore {

// A reply buffer of 15,360 bytes; statuses 201-216 give -1..-16, 401 gives -2,
// any other 0; network and allocation failures give 0.
extern const streamcore::CommandClientProfile kReplayClientProfile;
int ReplayStatusToResult(int status);

// Installs the connect through Punchlink for "NAT:" hosts into the socket
// layer, for the live engine's connections as much as the download road's.
// Idempotent.
void InstallNatConnect();

// The login of a download job on a reader whose record holds user, password,
// host and port. 1 logged in (device type, Product-Name and source counts in
// the record); the command client's code on its failure; 0 when the answer
// cannot be parsed.
int Login(streamcore::LiveReader& reader);

// The device type of a login answer; `current` is kept for a "41X" model
// whose minor this system does not know.
uint16_t DeviceTypeFromLogin(std::string_view productId, std::string_view minor, uint16_t current);
int DefaultVideoSources(uint32_t deviceType);
int DefaultAudioSources(uint32_t deviceType);

// Replaycore's map of device type to protocol family 0-4.
int GetProtocolFamily(uint32_t deviceType);

// A "1" at position i sets bit 15 - i. 1, or 0 and mask 0 for a text longer
// than 16 characters.
int BitTextToMask(const char* text, size_t length, uint32_t* mask);

}  // namespace replaycore
