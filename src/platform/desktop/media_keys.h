#pragma once
// MediaKeys: the play/pause media key. On Linux it talks to media players
// over MPRIS (org.mpris.MediaPlayer2.* on the session bus).
//
// togglePlayPause() pauses the player that is playing; when none plays, it
// resumes the player it paused last (if that player is still there). It never
// starts a player the user did not have playing, so a press at the start of a
// recording and one at its end leave playback as it was.
//
// Threading: call on the main thread (it makes short synchronous D-Bus calls).

namespace voxlet {

enum class MediaKeyOutcome { Paused, Resumed, NothingToDo };

class MediaKeys {
 public:
  virtual ~MediaKeys() = default;
  virtual MediaKeyOutcome togglePlayPause() = 0;
};

}  // namespace voxlet
