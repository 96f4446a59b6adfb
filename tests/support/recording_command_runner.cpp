/*
 * Each call holds mu_, so scripting, reading and running can come from different threads; run logs
 * the command before it takes the next scripted reply.
 */
#include "support/recording_command_runner.h"

namespace veltrano {

void RecordingCommandRunner::addReply(Result<CommandOutput> reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
}

std::vector<Command> RecordingCommandRunner::commands() const {
    std::lock_guard lock(mu_);
    return commands_;
}

Result<CommandOutput> RecordingCommandRunner::run(const Command& command) {
    std::lock_guard lock(mu_);
    commands_.push_back(command);
    if (next_ < replies_.size()) return replies_[next_++];
    return CommandOutput{};
}

}  // namespace veltrano
