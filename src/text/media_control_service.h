#pragma once
// MediaControlService: the play/pause media key for the dictation core, which
// pauses playback while recording and resumes it afterwards. didPauseMedia
// notes that a recording pressed the key to pause and its resume is still to
// come.
//
// Threading: main thread.

#include "platform/desktop/media_keys.h"

namespace voxlet {

class MediaControlService {
 public:
  explicit MediaControlService(MediaKeys& keys) : keys_(keys) {}

  void togglePlayPause() { keys_.togglePlayPause(); }

  // Pauses playback for a recording. What an earlier recording paused and
  // did not resume yet stays paused, and is this one's to resume: a press
  // would resume it (the key toggles).
  void pauseForRecording() {
    if (didPauseMedia) return;
    didPauseMedia = true;
    togglePlayPause();
  }
  // Resumes what a recording paused; nothing when it paused nothing.
  void resumeAfterRecording() {
    if (!didPauseMedia) return;
    didPauseMedia = false;
    togglePlayPause();
  }

  bool didPauseMedia = false;

 private:
  MediaKeys& keys_;
};

}  // namespace voxlet
