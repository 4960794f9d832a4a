#pragma once
// MediaKeys over MPRIS: every org.mpris.MediaPlayer2.* service on the session
// bus is a media player. A press pauses the players that are playing and
// remembers them; the next press, when nothing plays, resumes those (see
// platform/desktop/media_keys.h). D-Bus calls are synchronous with a short
// time-out, so a hung player cannot hold the main thread for long.
//
// Threading: main thread (QtDBus needs a QCoreApplication).

#include <QStringList>

#include "platform/desktop/media_keys.h"

namespace voxlet {

class MprisMediaKeys final : public MediaKeys {
 public:
  MprisMediaKeys() = default;
  MediaKeyOutcome togglePlayPause() override;

 private:
  QStringList pausedByUs_;
};

}  // namespace voxlet
