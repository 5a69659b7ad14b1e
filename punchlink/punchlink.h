// Punchlink: a TCP connection to a recorder behind NAT, reached by its host name at
// a rendezvous server and offered to the caller through a relay on 127.0.0.1.
// Every export returns a NattResult.
#pragma once

#include <stdint.h>

#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum NattResult {
  NATT_GENERAL_FAIL = 0,
  NATT_SOCKET_FAIL = 1,
  NATT_NOT_INITIALIZED = 2,
  NATT_TIMEOUT = 3,
  NATT_API_FAIL = 4,
  NATT_REGISTER_FAIL = 5,
  NATT_SERVER_FULL = 6,
  NATT_SERVER_ERROR = 7,
  NATT_RESOLVE_SERVER_FAIL = 8,
  NATT_CONNECT_SERVER_FAIL = 9,
  NATT_SERVER_DROPPED = 10,
  NATT_TARGET_ERROR = 11,
  NATT_RESOLVE_TARGET_FAIL = 12,
  NATT_CONNECT_TARGET_FAIL = 13,
  NATT_TARGET_NOT_EXIST = 14,
  NATT_TARGET_REJECT = 15,
  NATT_TARGET_FAIL = 16,
  NATT_CONNECTED = 17,
  NATT_CLOSE_FAIL = 18,
  NATT_CLOSE_OK = 19,
  NATT_INIT_FAIL = 20,
  NATT_ALREADY_INIT = 21,
  NATT_INIT_OK = 22,
  NATT_DEINIT_FAIL = 23,
  NATT_DEINIT_OK = 24,
  NATT_RESET_FAIL = 25,
  NATT_RESET_OK = 26,
  NATT_BAD_PARAMETER = 27,
  NATT_DVR_ERROR = 28,
  NATT_VIEWER_ERROR = 29,
  NATT_VIRTUAL_SERVER_ERROR = 30,
  NATT_BUSY = 31,
  NATT_OK = 32,
} NattResult;

ORBIS_C_EXPORT int DLL_NATSocket_Init(int logSwitch);
ORBIS_C_EXPORT int DLL_NATSocket_DeInit(void);
ORBIS_C_EXPORT int DLL_NATSocket_ResetConnection(void);
// Module-owned text, overwritten by the next call.
ORBIS_C_EXPORT const char* DLL_NATSocket_ErrorCodeToStr(uint32_t code);
ORBIS_C_EXPORT int DLL_NATSocket_OpenNATSocket(const char* hostName, int* outSocket,
                                               int32_t timeoutMs);
ORBIS_C_EXPORT int DLL_NATSocket_HostNameConnect(int socket, const char* hostName, uint32_t port,
                                                 uint32_t timeoutMs);
ORBIS_C_EXPORT int32_t DLL_NATSocket_GetVirtualServerPortForHostName(const char* hostName);
ORBIS_C_EXPORT int DLL_NATSocket_CloseNATSocket(void);

#ifdef __cplusplus
}
#endif
