// CQMX_PB: every export is a thin call into the manager.
#include <new>

#include "replaycore/client/command_client.h"
#include "replaycore/picture_resize.h"
#include "replaycore/playback_manager.h"
#include "replaycore/replaycore.h"

using replaycore::CDVRPlayback;

// The nothrow allocation leaves m_pManager null when memory runs out. The object still exists
// then, so the methods that forward to the manager test the pointer before each call.
CQMX_PB::CQMX_PB() : m_pManager(new (std::nothrow) CDVRPlayback()) {
  // Recorders behind NAT are reached through Punchlink.
  replaycore::InstallNatConnect();
}

CQMX_PB::~CQMX_PB() {
  delete m_pManager;
  m_pManager = nullptr;
}

int CQMX_PB::QMXPB_Initial(long callbacks) {
  if (!m_pManager) return 0;
  // The long carries the address of the caller's callback table, so it must be as wide as a
  // pointer; Add, the resize and DL_Add pass addresses the same way.
  return m_pManager->Initial(reinterpret_cast<const QMXPB_CALLBACKS*>(callbacks));
}

// The third argument is not used. Channel and request are addresses, not numbers: the manager
// receives them as pointers.
int CQMX_PB::QMXPB_Add(long channel, long request, long, long callbacks) {
  if (!m_pManager) return 0;
  return m_pManager->Add(reinterpret_cast<long*>(channel), reinterpret_cast<PlayRequest*>(request),
                         reinterpret_cast<const QMXPB_CALLBACKS*>(callbacks));
}

int CQMX_PB::QMXPB_Stop(unsigned char channel) {
  return m_pManager ? m_pManager->Stop(channel) : 0;
}

int CQMX_PB::QMXPB_PlayControl(unsigned char channel, unsigned char state, unsigned char direction,
                               unsigned char speed) {
  return m_pManager ? m_pManager->PlayControl(channel, state, direction, speed) : 0;
}

int CQMX_PB::QMXPB_ExtraControl(unsigned char channel, long type, long value, long, long) {
  return m_pManager ? m_pManager->ExtraControl(channel, type, value) : 0;
}

int CQMX_PB::QMXPB_AVControl(unsigned char channel, unsigned char flags) {
  return m_pManager ? m_pManager->AVControl(channel, flags) : 0;
}

// Needs no manager, so it works even when the constructor could not allocate one.
int CQMX_PB::QMXPB_ResizeImage(unsigned char pixelFormat, unsigned char interpolation, long source,
                               unsigned short sourceWidth, unsigned short sourceHeight,
                               long destination, unsigned short destinationWidth,
                               unsigned short destinationHeight, unsigned long sourceStep,
                               unsigned long destinationStep) {
  replaycore::ResizeJob job;
  // Any nonzero pixelFormat selects 3 bytes a pixel and 0 selects 4, so a value of 2 is handled
  // exactly like 1.
  job.bytesPerPixel = pixelFormat != 0 ? 3 : 4;
  job.interpolation = interpolation;
  job.source = reinterpret_cast<const uint8_t*>(source);
  job.sourceWidth = sourceWidth;
  job.sourceHeight = sourceHeight;
  job.destination = reinterpret_cast<uint8_t*>(destination);
  job.destinationWidth = destinationWidth;
  job.destinationHeight = destinationHeight;
  job.sourceStep = sourceStep;
  job.destinationStep = destinationStep;
  return replaycore::resizePicture(job);
}

int CQMX_PB::QMXPB_Exit() {
  // With no manager there is nothing to shut down, which counts as success: 1 here, where the
  // other forwarding calls answer 0.
  return m_pManager ? m_pManager->Exit() : 1;
}

int CQMX_PB::QMXPB_DebugTrace(unsigned char) {
  return 1;
}
int CQMX_PB::QMXPB_GetFrame(unsigned char, long, long) {
  return 1;
}
int CQMX_PB::QMXPB_PostProcess(unsigned char, unsigned char) {
  return 1;
}
int CQMX_PB::QMXPB_Repair_Run(long, long, long, long) {
  return 1;
}
int CQMX_PB::QMXPB_Repair_Stop(long) {
  return 1;
}

// The cast lets only the low byte of flag through, so 256 arrives as 0; length is passed in full.
int CQMX_PB::QMXPB_DL_Add(long id, long request, long length, long flag) {
  if (!m_pManager) return 0;
  return m_pManager->DLAdd(reinterpret_cast<long*>(id), reinterpret_cast<DownloadRequest*>(request),
                           length, static_cast<uint8_t>(flag));
}
// The id is ignored, as DLStop takes none, so the call cannot pick out one download.
int CQMX_PB::QMXPB_DL_Stop(long) {
  return m_pManager ? m_pManager->DLStop() : 0;
}
int CQMX_PB::QMXPB_DL_ExtraControl(long id, long type, long value, long) {
  return m_pManager ? m_pManager->DLExtraControl(id, type, value) : 0;
}
int CQMX_PB::QMXPB_DL_Control(long, long state, long direction, long speed) {
  if (!m_pManager) return 0;
  // Each value is cut to its low byte: 257 arrives as 1.
  return m_pManager->DLControl(static_cast<uint8_t>(state), static_cast<uint8_t>(direction),
                               static_cast<uint8_t>(speed));
}
int CQMX_PB::QMXPB_DL_AVControl(long id, long flags, long, long) {
  return m_pManager ? m_pManager->DLAVControl(id, flags) : 0;
}

void CQMX_PB::SetDownloadProgressSink(replaycore::DownloadProgressSink sink, long user) {
  // Without a manager the sink is dropped, and the caller gets no result that says so.
  if (m_pManager) m_pManager->core()->setProgressSink(sink, user);
}
