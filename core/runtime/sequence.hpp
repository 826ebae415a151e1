#pragma once
// One sequence of a runtime (an Asio strand): what is posted or spawned on it runs one piece at a
// time, in the order posted, on the runtime's worker threads. An object whose every use runs on
// its sequence needs no lock. Tasks spawned here share the sequence: they take turns at their await
// points and never run in parallel with each other or with posted jobs. Copies name the same
// sequence.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/runtime.hpp"

namespace velmara::runtime {

class Sequence {
public:
    explicit Sequence(Runtime& runtime);

    // Runs `job` on the sequence, after what was posted before it. Safe from any thread.
    void post(std::function<void()> job) const;
    // Starts `body` as a task on this sequence.
    TaskHandle spawn(boost::asio::awaitable<void> body) const;
    // True while the calling thread runs a job or task of this sequence.
    bool running_here() const;
    // The sequence as an executor, for timers and sockets whose completions belong to it.
    const Executor& executor() const { return strand_; }

private:
    Executor strand_;
};

}  // namespace velmara::runtime
