#pragma once
// How the GUI thread and the threads that run networks (Whisper, Parakeet,
// the language model, entities, speaker embeddings) share the cores.
//
// A network keeps every core busy for seconds, while the GUI thread needs one
// for a few milliseconds at a time; when it has to wait for a core the window
// and the recorder panel freeze. Linux's fair scheduler (EEVDF) runs first
// the thread whose deadline, its wake-up plus its slice, comes earliest, and
// since Linux 6.12 a thread may ask for a shorter slice without privileges.
// The GUI thread asks for a short one: on waking it is picked ahead of the
// compute threads, of this process and, through the desktop's process groups,
// of others. It gets no larger share of the processor than before, so the
// networks lose no speed to it.
//
// A lower priority (nice 5 or 10) for the compute threads was measured too:
// no steady cut in stalls, a slower stop-to-text while other sessions kept the
// machine busy, and a dictation held back for minutes beside a busy process
// of the same session, whose threads then outweigh the networks'.
//
// Threads inherit their creator's slice, so the threads that compute go back
// to the system's slice: ggml's worker threads, started by them, follow.
// On kernels without custom slices the calls change nothing.
//
// Thread-safety: each function acts on the calling thread only, except
// useComputeSlice(SerialQueue&), which acts on the queue's thread.

#include <chrono>
#include <optional>

namespace voxlet {

class SerialQueue;

// The GUI thread's slice. The system's is about 3 ms on this hardware; the
// kernel accepts 0.1 to 100 ms.
inline constexpr std::chrono::microseconds kInteractiveSlice{1000};

// Gives the calling thread (the GUI thread, before it starts any other
// thread) the interactive slice. False when the system refused.
bool useInteractiveSlice();

// Puts the calling thread back on the system's slice. False when refused.
bool useComputeSlice();

// Puts the thread of `queue`, which must own its thread (not run on a
// borrowed executor), back on the system's slice, ahead of any work posted
// after this call. A refusal is logged.
void useComputeSlice(SerialQueue& queue);

// The slice the scheduler gives thread `tid` (0: the calling thread), if the
// system tells.
std::optional<std::chrono::nanoseconds> threadSlice(long tid = 0);

}  // namespace voxlet
