// Watchdog thread: keeps the registered dogs and runs each callback when it is due.
#include "lib/watchdog.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

std::atomic<utime_t> watchdog_time{0};

namespace {

int64_t monotonic_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

struct WatchdogState {
  std::mutex mutex;
  std::condition_variable changed;        // registry changed or quit requested
  std::condition_variable callback_done;  // a callback returned
  std::vector<watchdog_t*> dogs;          // registered dogs
  std::vector<watchdog_t*> retired;       // taken over by stop_watchdog, never freed
  watchdog_t* running_dog = nullptr;      // the dog whose callback runs now
  std::thread thread;
  std::thread::id thread_id;
  bool running = false;
  bool quit = false;
};

// Never destroyed: a daemon may exit() while the thread still runs, and a
// joinable std::thread destroyed at exit would abort the process.
WatchdogState& state() {
  static WatchdogState* s = new WatchdogState;
  return *s;
}

bool is_registered(const WatchdogState& s, const watchdog_t* wd) {
  return std::find(s.dogs.begin(), s.dogs.end(), wd) != s.dogs.end();
}

void watchdog_thread() {
  WatchdogState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  while (!s.quit) {
    int64_t now = monotonic_us();
    watchdog_t* due = nullptr;
    int64_t next = INT64_MAX;
    for (watchdog_t* wd : s.dogs) {
      if (!wd->active) continue;
      if (wd->next_fire <= now) {
        due = wd;
        break;
      }
      next = std::min(next, wd->next_fire);
    }
    if (due == nullptr) {
      if (next == INT64_MAX) {
        s.changed.wait(lock);
      } else {
        s.changed.wait_for(lock, std::chrono::microseconds(next - now));
      }
      continue;
    }
    // The callback runs unlocked so that it may register or unregister
    // dogs (its own included); running_dog lets unregister wait for it.
    watchdog_time.store(time(nullptr));
    s.running_dog = due;
    lock.unlock();
    due->callback(due);
    lock.lock();
    s.running_dog = nullptr;
    s.callback_done.notify_all();
    if (is_registered(s, due)) {
      if (due->one_shot) {
        due->active = false;
      } else {
        due->next_fire = monotonic_us() + std::max<utime_t>(due->interval, 1) * 1000000;
      }
    }
  }
}

}  // namespace

watchdog_t* new_watchdog() { return new watchdog_t{}; }

void free_watchdog(watchdog_t* wd) { delete wd; }

int start_watchdog() {
  WatchdogState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.running) return 0;
  s.quit = false;
  watchdog_time.store(time(nullptr));
  try {
    s.thread = std::thread(watchdog_thread);
  } catch (const std::system_error& e) {
    return e.code().value() ? e.code().value() : EAGAIN;
  }
  s.thread_id = s.thread.get_id();
  s.running = true;
  return 0;
}

int stop_watchdog() {
  WatchdogState& s = state();
  bool from_callback;
  watchdog_t* calling_dog = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.running) return 0;
    s.quit = true;
    s.running = false;
    from_callback = std::this_thread::get_id() == s.thread_id;
    if (from_callback) calling_dog = s.running_dog;
    s.changed.notify_all();
  }
  if (from_callback) {
    s.thread.detach();  // the loop ends when this callback returns
  } else {
    s.thread.join();
  }
  std::vector<watchdog_t*> left;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    left.swap(s.dogs);
    s.thread_id = std::thread::id();
  }
  for (watchdog_t* wd : left) {
    if (wd->destructor && wd != calling_dog) wd->destructor(wd);
  }
  // Kept, not freed: an owner may still hold a pointer and call
  // unregister_watchdog, and a freed address could be handed to a new dog
  // that the owner would then remove by mistake.
  std::lock_guard<std::mutex> lock(s.mutex);
  s.retired.insert(s.retired.end(), left.begin(), left.end());
  return 0;
}

bool register_watchdog(watchdog_t* wd) {
  WatchdogState& s = state();
  if (wd == nullptr || wd->callback == nullptr) return false;
  if (wd->interval < 0 || (!wd->one_shot && wd->interval < 1)) return false;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.running || is_registered(s, wd)) return false;
  wd->next_fire = monotonic_us() + wd->interval * 1000000;
  wd->active = true;
  s.dogs.push_back(wd);
  s.changed.notify_all();
  return true;
}

bool unregister_watchdog(watchdog_t* wd) {
  WatchdogState& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  auto it = std::find(s.dogs.begin(), s.dogs.end(), wd);
  if (it == s.dogs.end()) return false;
  s.dogs.erase(it);
  if (std::this_thread::get_id() != s.thread_id) {
    s.callback_done.wait(lock, [&] { return s.running_dog != wd; });
  }
  s.changed.notify_all();
  return true;
}
