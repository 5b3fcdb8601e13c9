// TFolderWatch over inotify: one descriptor, one watch per folder.
#include "base/FolderWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qp {

namespace {

constexpr std::uint32_t kNameEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kContentEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;
// The folder itself went (removed, moved, replaced): its watch tells
// nothing more of the path.
constexpr std::uint32_t kGoneEvents = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;

std::uint32_t maskFor(bool contents) {
  // Added to a watch already held: two names of one folder keep both masks.
  return kNameEvents | (contents ? kContentEvents : 0) | IN_ONLYDIR | IN_MASK_ADD;
}

}  // namespace

TFolderWatch::TFolderWatch(std::vector<Folder> folders) {
  for (Folder& folder : folders) folders_.push_back(Watched{std::move(folder)});
}

TFolderWatch::TFolderWatch(std::filesystem::path folder, bool contents)
    : TFolderWatch(std::vector<Folder>{Folder{std::move(folder), contents}}) {}

void TFolderWatch::loseAll() {
  fd_.reset();
  for (Watched& w : folders_) {
    w.wd = -1;
    w.changed = true;
  }
}

void TFolderWatch::Look() {
  if (fd_.valid()) {
    readEvents();
  } else {
    fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_.valid()) {
      loseAll();
      return;
    }
  }
  // A watch started now knows nothing of what happened before it.
  for (Watched& w : folders_) {
    if (w.wd >= 0 || !fd_.valid()) continue;
    w.changed = true;
    w.wd = ::inotify_add_watch(fd_.get(), w.folder.path.c_str(), maskFor(w.folder.contents));
  }
}

void TFolderWatch::readEvents() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      loseAll();  // a descriptor that cannot be read tells nothing more
      return;
    }
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      at += sizeof(inotify_event) + event.len;
      if (event.mask & IN_Q_OVERFLOW) {  // events were dropped: anything may have changed
        for (Watched& w : folders_) w.changed = true;
        continue;
      }
      for (Watched& w : folders_) {
        if (event.wd < 0 || w.wd != event.wd) continue;
        w.changed = true;
        if (!(event.mask & kGoneEvents)) continue;
        if (!(event.mask & IN_IGNORED)) ::inotify_rm_watch(fd_.get(), w.wd);
        w.wd = -1;
      }
    }
  }
}

bool TFolderWatch::Take(std::size_t Index) {
  Watched& w = folders_.at(Index);
  const bool changed = w.changed || w.wd < 0;
  w.changed = false;
  return changed;
}

bool TFolderWatch::Changed() {
  Look();
  return Take(0);
}

bool TFolderWatch::Watching(std::size_t Index) const { return fd_.valid() && folders_.at(Index).wd >= 0; }

}  // namespace qp
