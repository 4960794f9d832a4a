#pragma once
// The scheduling class of the threads that run networks (Whisper, Parakeet,
// the language model, entities, speaker embeddings): they yield to the GUI
// thread. A network's threads are all busy for seconds while the GUI thread
// needs a core for a few milliseconds at a time; at equal priority it was
// measured waiting behind a large-v3-turbo-shaped encoder on 8 cores for up
// to 110 ms, which the user sees as a frozen window and animation.
//
// A compute thread runs under SCHED_BATCH (it never preempts another thread
// when it wakes, and the scheduler treats it as the CPU-bound thread it is)
// at a higher nice value (less weight against the GUI thread). Linux keeps
// both per thread and hands them to the threads a thread creates, so ggml's
// per-graph worker threads, created by the thread that computes, inherit
// them. Without privileges a thread's nice can be raised but never lowered
// again: only threads that do nothing but background work may be lowered,
// never the GUI thread.
//
// Thread-safety: each function acts on the calling thread only, except
// lowerToComputePriority, which acts on the queue's thread.

namespace voxlet {

class SerialQueue;

// Nice value of compute threads: their weight is about a tenth of a nice-0
// thread's, so the GUI thread is scheduled ahead of them. Threads of other
// processes are not affected where the desktop groups processes (autogroups,
// cgroups): nice only weighs threads of one group against each other.
inline constexpr int kComputeThreadNice = 10;

// Moves the calling thread into the compute class. Idempotent; never raises
// a thread's priority (a nice already above kComputeThreadNice stays).
// False when the system refused (the thread then keeps its class).
bool lowerCurrentThreadToComputePriority();

// Moves the thread of `queue`, which must own its thread (not run on a
// borrowed executor), into the compute class, ahead of any work posted after
// this call. A refusal is logged.
void lowerToComputePriority(SerialQueue& queue);

// The calling thread's nice value and whether it runs under SCHED_BATCH.
int currentThreadNice();
bool currentThreadIsBatch();

}  // namespace voxlet
