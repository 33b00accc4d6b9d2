#pragma once
// A real small disk to fill: a tmpfs mounted in a mount namespace of one thread's own, so the
// machine's mount table is never touched and the mount goes with the thread, whatever the test does.
#include <cstddef>
#include <filesystem>
#include <functional>

namespace talvex::test {

// Runs body on a new thread that sees a tmpfs of `bytes` mounted over the existing folder `at`
// (threads that body starts see it too; every other thread sees the folder as it was). False, and
// body not run, when mounting is not allowed here (it needs root, as CI has).
bool run_on_small_disk(const std::filesystem::path& at, std::size_t bytes, const std::function<void()>& body);

// Writes the file until its disk takes no more: the rest of the disk is then full. Answers the bytes
// written.
std::size_t fill_disk_with(const std::filesystem::path& file);

}  // namespace talvex::test
