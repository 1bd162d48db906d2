// The destination directories a local run holds open while it writes into
// them: entered once (opened without following a link and judged on that
// descriptor), every entry made in them afterwards is made through the held
// descriptor, so a name swapped meanwhile by whoever can write the parent
// never carries the run into another directory.
#include <string.h>
#include <unistd.h>

#include <sys/stat.h>

#include <mutex>
#include <new>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "libcdir/cdir_local.h"

namespace {

struct Held {
  int fd;
  uint32_t refs;  // borrowers, and 1 while in the map
};

// Closes h once nobody uses it. Caller holds the lock.
void unref(Held *h) {
  if (--h->refs != 0) return;
  close(h->fd);
  delete h;
}

}  // namespace

struct cdir_held_dirs_s {
  std::mutex mu;
  std::unordered_map<std::string, Held *> dirs;
  // Every directory entered in this run, by device and inode, and its name:
  // one directory is entered under one name only.
  std::map<std::pair<uint64_t, uint64_t>, std::string> seen;
  // Directories this run made and has not entered yet.
  std::unordered_set<std::string> made;
};

namespace {

cdir_held_dirs_t *held_of(cdir_side_t *side, bool make) {
  cdir_held_dirs_t *h = side->held.load(std::memory_order_acquire);
  if (h != nullptr || !make) return h;
  h = new (std::nothrow) cdir_held_dirs_t();
  if (h == nullptr) return nullptr;
  cdir_held_dirs_t *expected = nullptr;
  if (!side->held.compare_exchange_strong(expected, h)) {
    delete h;
    return expected;
  }
  return h;
}

}  // namespace

int cdir_local_held_add(cdir_side_t *side, const char *dir, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  cdir_held_dirs_t *h = held_of(side, true);
  if (h == nullptr) return -1;
  std::lock_guard<std::mutex> g(h->mu);
  try {
    const auto id = std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    const auto was = h->seen.find(id);
    if (was != h->seen.end() && was->second != dir) return -2;
    auto [it, added] = h->dirs.try_emplace(dir, nullptr);
    if (!added) return -1;
    if (was == h->seen.end()) h->seen.emplace(id, dir);
    it->second = new Held{fd, 1};
  } catch (const std::bad_alloc &) {
    h->dirs.erase(dir);
    return -1;
  }
  return 0;
}

int cdir_local_held_has(cdir_side_t *side, const char *dir) {
  cdir_held_dirs_t *h = held_of(side, false);
  if (h == nullptr) return 0;
  std::lock_guard<std::mutex> g(h->mu);
  return h->dirs.find(dir) != h->dirs.end() ? 1 : 0;
}

int cdir_local_held_borrow(cdir_side_t *side, const char *dir, size_t len, void **ref) {
  *ref = nullptr;
  cdir_held_dirs_t *h = held_of(side, false);
  if (h == nullptr) return -1;
  std::lock_guard<std::mutex> g(h->mu);
  if (h->dirs.empty()) return -1;
  try {
    auto it = h->dirs.find(std::string(dir, len));
    if (it == h->dirs.end()) return -1;
    it->second->refs++;
    *ref = it->second;
    return it->second->fd;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

void cdir_local_held_release(cdir_side_t *side, void *ref) {
  if (ref == nullptr) return;
  cdir_held_dirs_t *h = held_of(side, false);
  if (h == nullptr) return;
  std::lock_guard<std::mutex> g(h->mu);
  unref(static_cast<Held *>(ref));
}

void cdir_local_held_drop(cdir_side_t *side, const char *dir) {
  cdir_held_dirs_t *h = held_of(side, false);
  if (h == nullptr) return;
  std::lock_guard<std::mutex> g(h->mu);
  auto it = h->dirs.find(dir);
  if (it == h->dirs.end()) return;
  Held *d = it->second;
  h->dirs.erase(it);
  unref(d);
}

void cdir_local_held_note_made(cdir_side_t *side, const char *dir) {
  cdir_held_dirs_t *h = held_of(side, true);
  if (h == nullptr) return;
  std::lock_guard<std::mutex> g(h->mu);
  try {
    h->made.insert(dir);
  } catch (const std::bad_alloc &) {
    // Not known as made: read once more when entered.
  }
}

int cdir_local_held_take_made(cdir_side_t *side, const char *dir) {
  cdir_held_dirs_t *h = held_of(side, false);
  if (h == nullptr) return 0;
  std::lock_guard<std::mutex> g(h->mu);
  if (h->made.empty()) return 0;
  try {
    return h->made.erase(dir) != 0 ? 1 : 0;
  } catch (const std::bad_alloc &) {
    return 0;
  }
}

void cdir_local_held_free(cdir_side_t *side) {
  cdir_held_dirs_t *h = side->held.exchange(nullptr);
  if (h == nullptr) return;
  for (auto &[dir, d] : h->dirs) unref(d);
  delete h;
}
