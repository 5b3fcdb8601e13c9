// A small file system of a test's own, for what a full disk does: a tmpfs
// of a given size mounted over a folder of the test, in a mount namespace
// of the test process (entered at the first use), so that nothing outside
// the test sees it.  Fill leaves only so many bytes free; Free gives the
// filled room back.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qp::test {

class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& at, std::size_t bytes) : at_(at) {
    static const bool entered = [] {
      if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare(CLONE_NEWNS) failed");
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw std::runtime_error("making / private failed");
      return true;
    }();
    (void)entered;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) != 0)
      throw std::runtime_error("mounting a tmpfs on " + at_.string() + " failed");
  }
  ~SmallFileSystem() { ::umount2(at_.c_str(), MNT_DETACH); }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  std::size_t freeBytes() const {
    struct statvfs info {};
    if (::statvfs(at_.c_str(), &info) != 0) throw std::runtime_error("statvfs failed");
    return static_cast<std::size_t>(info.f_bavail) * info.f_frsize;
  }

  // Takes all but about left bytes with a file of its own.
  void fill(std::size_t left) {
    const std::size_t now = freeBytes();
    if (now <= left) return;
    std::ofstream out(filler(), std::ios::binary | std::ios::app);
    const std::string block(64 * 1024, 'f');
    for (std::size_t taken = 0; taken + left < now; taken += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), now - left - taken)));
  }
  void free() { std::filesystem::remove(filler()); }

 private:
  std::filesystem::path filler() const { return at_ / ".filler"; }
  std::filesystem::path at_;
};

}  // namespace qp::test
