// Plays one sound file at a time through the program's sound player
// (app/shell/wav_player.cpp defines the player functions below). The names keep
// the `common` namespace the screens have always called them by.
#pragma once

namespace common {

// The program's sound player.
struct WavPlayer;
// Opens the WAV file at `path` (UTF-16), starts it unless `startPaused`, and
// returns the player; null when the file cannot be played.
WavPlayer* WavPlayer_Open(const char16_t* path, int startPaused);
// Stops the player and waits for its thread; harmless on null.
void WavPlayer_Close(WavPlayer* player);

// Stops and frees the player in `slot` when there is one; with a path, starts a
// new player on that file and keeps it in the slot (null when it cannot play).
void PlayWaveFile(WavPlayer*& slot, const char16_t* path);

}  // namespace common
