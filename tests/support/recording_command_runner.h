// A command runner for tests that runs nothing.
#pragma once

#include <mutex>
#include <vector>

#include "common/process.h"

namespace veltrano {

// A fake for tests: records every command and answers from a script of
// replies, in order; when the script runs out it answers exit 0, no output.
class RecordingCommandRunner final : public CommandRunner {
public:
    void addReply(Result<CommandOutput> reply);
    [[nodiscard]] std::vector<Command> commands() const;
    [[nodiscard]] Result<CommandOutput> run(const Command& command) override;

private:
    mutable std::mutex mu_;
    std::vector<Command> commands_;
    std::vector<Result<CommandOutput>> replies_;
    size_t next_ = 0;
};

}  // namespace veltrano
