// The login block sent to the live engine, built from the program's LoginParams
// on a first login or from the session on a re-login, and the answer fields the
// session keeps.
#pragma once

#include "streamcore/login_block.h"
#include "viewhub/channel_session.h"
#include "viewhub/viewhub.h"

namespace viewhub {

void buildFirstLoginBlock(const LoginParams& params, const ChannelSession& fresh,
                          LoginBlock& block);
void buildReloginBlock(const ChannelSession& session, LoginBlock& block);

// Capability word and intelligent-video flag from the login answer.
void readCapability(const LoginBlock& block, ChannelSession& session);
// "aa:bb:cc:dd:ee:ff" of the block's MAC address.
void formatMac(const LoginBlock& block, char (&out)[32]);

}  // namespace viewhub
