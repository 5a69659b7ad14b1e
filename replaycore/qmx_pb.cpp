// CQMX_PB: every export is a thin call into the manager.
#include <new>

#include "replaycore/picture_resize.h"
#include "replaycore/playback_manager.h"
#include "replaycore/replaycore.h"

using replaycore::CDVRPlayback;

CQMX_PB::CQMX_PB() : m_pManager(new (std::nothrow) CDVRPlayback()) {}

CQMX_PB::~CQMX_PB() {
  delete m_pManager;
  m_pManager = nullptr;
}

int CQMX_PB::QMXPB_Initial(long callbacks) {
  if (!m_pManager) return 0;
  return m_pManager->Initial(reinterpret_cast<const QMXPB_CALLBACKS*>(callbacks));
}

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

int CQMX_PB::QMXPB_ResizeImage(unsigned char pixelFormat, unsigned char interpolation, long source,
                               unsigned short sourceWidth, unsigned short sourceHeight,
                               long destination, unsigned short destinationWidth,
                               unsigned short destinationHeight, unsigned long sourceStep,
                               unsigned long destinationStep) {
  replaycore::ResizeJob job;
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
