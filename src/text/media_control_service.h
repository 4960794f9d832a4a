#pragma once
// MediaControlService: the play/pause media key for the dictation core, which
// pauses playback while recording and resumes it afterwards. didPauseMedia is
// the dictation core's own note of whether it pressed the key at the start of
// a recording; the service never reads or writes it.
//
// Threading: main thread.

#include "platform/desktop/media_keys.h"

namespace voxlet {

class MediaControlService {
 public:
  explicit MediaControlService(MediaKeys& keys) : keys_(keys) {}

  void togglePlayPause() { keys_.togglePlayPause(); }

  bool didPauseMedia = false;

 private:
  MediaKeys& keys_;
};

}  // namespace voxlet
