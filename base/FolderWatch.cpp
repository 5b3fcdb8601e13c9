// TFolderWatch over inotify.
#include "base/FolderWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace qp {

namespace {

constexpr std::uint32_t kNameEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kContentEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;

}  // namespace

TFolderWatch::TFolderWatch(std::filesystem::path folder, bool contents)
    : folder_(std::move(folder)), contents_(contents) {}

// A new watch, from which nothing is known of what happened before it.
bool TFolderWatch::start() {
  platform::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return false;
  const std::uint32_t mask = kNameEvents | (contents_ ? kContentEvents : 0) | IN_ONLYDIR;
  if (::inotify_add_watch(fd.get(), folder_.c_str(), mask) < 0) return false;
  fd_ = std::move(fd);
  restarted_ = true;
  return true;
}

bool TFolderWatch::Changed() {
  if (!fd_.valid() && !start()) return true;
  bool changed = restarted_;
  restarted_ = false;
  bool lost = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      lost = true;  // a watch that cannot be read tells nothing more
      break;
    }
    changed = true;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      // The folder went (removed, moved, replaced) or events were dropped.
      if (event.mask & (IN_IGNORED | IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF)) lost = true;
      at += sizeof(inotify_event) + event.len;
    }
  }
  if (lost) fd_.reset();
  return changed || lost;
}

}  // namespace qp
