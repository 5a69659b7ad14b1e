// Symbol export for the shared libraries, which are built with hidden visibility.
#pragma once

#define ORBIS_EXPORT __attribute__((visibility("default")))
#ifdef __cplusplus
#define ORBIS_C_EXPORT extern "C" ORBIS_EXPORT
#else
#define ORBIS_C_EXPORT ORBIS_EXPORT
#endif
