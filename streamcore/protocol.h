// Streamcore's protocol core (liborbisprotocol) as other libraries take it: the
// one header they include of it. Replaycore's download road is built on it:
// its readers derive the reader base and the CGI reader, log in and send
// commands through the command client's request texts and profile, connect
// through the socket layer (where it installs the connect through NAT
// traversal), and trace through the protocol's trace hook. The few helpers it
// shares with the live engine (the calendar, the product tables, the byte and
// legacy-model helpers) come with them. Everything else under
// streamcore/protocol/ is Streamcore's own.
#pragma once

#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/base/calendar.h"
#include "streamcore/protocol/base/command_builder.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/live_reader.h"
#include "streamcore/protocol/base/socket_api.h"
#include "streamcore/protocol/base/trace_hook.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"
#include "streamcore/protocol/dvr/legacy_helpers.h"
