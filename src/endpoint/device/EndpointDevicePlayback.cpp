// The endpoint device's playback server handlers: the stream goes to its playback queue, which the
// audio thread plays in place of the corrected signal.

#include "endpoint/device/EndpointDeviceImpl.h"
#include "log/log.h"

void EndpointDeviceImpl::onPlaybackStart(const playback_info_msg& info) {
  ZLOG_DEBUG("onPlaybackStart");
  m_playback.start(info, static_cast<int>(serverInfo().getSpeakerInfos().size()), m_host.blockSize());
}

void EndpointDeviceImpl::onPlaybackStop() {
  ZLOG_DEBUG("onPlaybackStop");
  m_playback.stop();
}

void EndpointDeviceImpl::onPlaybackDrain() {
  ZLOG_DEBUG("onPlaybackDrain");
  m_playback.drain(m_host.sampleRate(), m_host.blockSize());
}

void EndpointDeviceImpl::onPlaybackData(const playback_data_msg& data) {
  m_playback.push(data, m_host.sampleRate(), m_host.blockSize());
}
