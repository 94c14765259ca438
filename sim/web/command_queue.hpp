#pragma once
// Commands from the pages' threads to the board's: the pages only queue, the board's loop takes
// them between slices and applies them at the board time it has then.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "web/messages.hpp"

namespace ksim::web {

class CommandQueue {
public:
    void push(Command command) {
        {
            std::lock_guard lock(mutex_);
            commands_.push_back(std::move(command));
        }
        ready_.notify_one();
    }
    // Everything queued, waiting up to `timeout` for something when the queue is empty.
    std::vector<Command> take(std::chrono::steady_clock::duration timeout = {}) {
        std::unique_lock lock(mutex_);
        if (commands_.empty() && timeout > timeout.zero())
            ready_.wait_for(lock, timeout, [this] { return !commands_.empty(); });
        return std::exchange(commands_, {});
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Command> commands_;
};

}  // namespace ksim::web
