// The values the library reads once at initialisation. Nothing outside the library
// changes them at run time; the program runs with the defaults, tests install their
// own before calling DLL_NATSocket_Init.
#pragma once

#include <cstdint>
#include <string>

namespace punchlink {

// The recorder's answer to the viewer's validation key. Both ends must apply the
// same rule.
using KeyAnswerFn = uint32_t (*)(uint32_t key);
uint32_t defaultKeyAnswer(uint32_t key);

struct NattSettings {
  // Resolved into serverAddress when the first connection needs it. The defaults
  // point nowhere: a deployment names its own rendezvous server.
  std::string serverName = "rendezvous.orbisview.invalid";
  std::string serverAddress;
  uint16_t serverMainPort = 443;
  uint16_t serverHolePort = 80;
  std::string registrationName = "Glanceframe";
  std::string registrationPassword = "DozivAzizar";  // never logged
  uint16_t firstRelayPort = 80;
  std::string logPath;  // empty: NATT_DBG.dbg in the per-user state folder
  KeyAnswerFn keyAnswer = defaultKeyAnswer;
  uint8_t logScramble = 0xA7;
};

// Replaces the settings that the next initialisation reads.
void installSettings(const NattSettings& settings);
NattSettings installedSettings();

}  // namespace punchlink
