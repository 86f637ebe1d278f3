#pragma once
// A sound file standing in for a live source: read in tenth-of-a-second slices on a thread of its
// own, its samples that are not finite made silence, converted to the work format and handed to a
// sink, one slice per 0.1 s.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/audio.h"

namespace sources {

using Sink = std::function<void(const platform::PCMBuffer&)>;
using Clock = std::chrono::steady_clock;
// Whether the recording has stopped; asked from the feeding thread.
using Stopped = std::function<bool()>;

// How the opening of the file came out, told once from the feeding thread: none when the file is
// open and the feeding begins, else the error message ("This sound file can't be read." or "Pellix
// can't convert this sound."), after which the thread ends having delivered nothing.
using Opened = std::function<void(const std::optional<std::string>& failure)>;

// Starts the feeding thread and returns it. The thread opens the file and its converter first, as
// opening can block for as long as the file likes (a FIFO with no writer), and tells `opened`.
// Then it delivers its first slice at `start` and each next one 0.1 s after the one before, by the
// clock, at the file's own pace however long each delivery takes. It ends by itself: at the end of
// the file, or, when `endless`, after delivering 1600 frames of silence per 0.1 s until the
// recording stops (the first of them starting with the file's last frames, which its converter
// held; without `endless` they come on their own); it asks `stopped` before its first read and
// after every pause. It never looks at `paused`. It holds shared ownership of everything it touches
// (`stopped`, `sink` and `opened` included, with what they capture), so the caller may detach it
// and let the process exit under it.
std::thread pump(const std::string& path, Stopped stopped, bool endless, Sink sink, Opened opened,
                 Clock::time_point start = Clock::now());

}  // namespace sources
