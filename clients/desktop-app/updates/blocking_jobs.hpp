#pragma once
// Where the updater runs what would hold up its thread (verifying and unpacking a package): off
// that thread, one job at a time in the order given, each outcome handed back to that thread.

#include "clients/desktop-app/common/text_result.hpp"

#include <functional>
#include <memory>

namespace velmara::updates {

class BlockingJobs {
public:
    using Work = std::function<TextStatus()>;
    using Then = std::function<void(TextStatus)>;

    virtual ~BlockingJobs() = default;
    // From the owning thread. `work` runs elsewhere after the jobs given before it; it and what it
    // holds are let go before `then` runs on the owning thread. Jobs not started when this object
    // goes are dropped.
    virtual void run(Work work, Then then) = 0;
};

// Hands a function to a thread that may block (the application runtime's blocking pool).
using RunBlocking = std::function<void(std::function<void()>)>;
// Hands a function to the owning thread's event loop.
using PostToOwner = std::function<void(std::function<void()>)>;

// Jobs on `pool`, started one after the other from the owning thread.
std::unique_ptr<BlockingJobs> pooled_blocking_jobs(RunBlocking pool, PostToOwner owner);
// Jobs on a thread of their own, for when there is no pool; its end waits for the running job.
std::unique_ptr<BlockingJobs> own_thread_blocking_jobs(PostToOwner owner);

}  // namespace velmara::updates
