// Facts about this process and machine that differ per platform.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace veltrano {

// Full path of the running executable (/proc/self/exe on Linux).
[[nodiscard]] Result<std::filesystem::path> executablePath();

// The current working directory.
[[nodiscard]] Result<std::filesystem::path> workingDirectory();

// Changes the working directory of the whole process.
[[nodiscard]] Result<void> changeDirectory(const std::filesystem::path& dir);

// The system's folder for temporary files ($TMPDIR, else /tmp on Linux).
[[nodiscard]] std::filesystem::path tempDirectory();

// Whether the process may change the machine's network configuration
// (effective uid 0 on Linux, an elevated token on Windows). False on error.
[[nodiscard]] bool isAdmin();

// The user id this process runs as (its effective uid on Linux); nullopt
// where the platform has no such number (Windows).
[[nodiscard]] std::optional<std::uint32_t> processUserId();

// Raises this process's limit of open files to the most it may have: the
// adapter holds a socket per relayed conversation to reserve its port.
void raiseOpenFileLimit();

// Keeps freed memory in the process instead of handing it back at once: the
// relay allocates and frees a packet buffer of up to 64 KiB per packet, and
// returning each to the OS costs a system call and page faults per packet.
void keepFreedMemory();
// Hands the freed memory back to the OS now, all of it: after many
// conversations ended together, what they held is not kept for good.
void returnFreedMemory();

// A program built for the desktop (no console of its own on Windows) that
// was started from a console, with nothing in place of its standard output
// and error: writes them to that console instead, so the service, the
// one-shot actions and the console lines still show. Nothing when they
// already lead somewhere (a pipe, a file) or on platforms where a program
// always has them (Linux).
void attachParentConsole();

// The program's arguments in UTF-8, without the program's own name.
[[nodiscard]] std::vector<std::string> commandLineArguments(int argc, char** argv);

// A broken-down local time and its offset from UTC in seconds.
struct LocalTime {
    std::tm tm{};
    long utcOffsetSeconds = 0;
};
[[nodiscard]] LocalTime toLocalTime(std::time_t t);

}  // namespace veltrano
