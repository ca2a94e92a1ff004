// alist: a growable array of item pointers that may own its items.
#pragma once

#include <cstdlib>

#include "lib/smartall.h"

// Ownership arguments of the constructor, for readable call sites.
constexpr bool owned_by_alist = true;
constexpr bool not_owned_by_alist = false;

// A list of pointers in insertion order. An owning list frees its items with
// bfree when they are removed by destroy() or the destructor, so owned items
// must come from bmalloc/bstrdup. The built-in cursor (first/next/prev/last)
// serves one walker at a time; walkers on several threads need the owner's lock.
class alist {
 public:
  // `num` is the growth step (slots added at a time), `own` whether the list
  // frees its items.
  explicit alist(int num = 10, bool own = true) { init(num, own); }
  ~alist() { destroy(); }
  alist(const alist&) = delete;
  alist& operator=(const alist&) = delete;

  // Resets the list to empty with the given growth step and ownership; items
  // still held are not freed (call destroy() first).
  void init(int num = 10, bool own = true) {
    items_ = nullptr;
    num_items_ = max_items_ = 0;
    num_grow_ = num > 0 ? num : 1;
    cur_item_ = 0;
    own_items_ = own;
  }

  void append(void* item) {
    grow_if_full();
    items_[num_items_++] = item;
  }
  void prepend(void* item) {
    grow_if_full();
    for (int i = num_items_; i > 0; i--) items_[i] = items_[i - 1];
    items_[0] = item;
    num_items_++;
  }
  // Takes item `index` out of the list and returns it (ownership passes to
  // the caller); null for an index out of range.
  void* remove(int index) {
    if (index < 0 || index >= num_items_) return nullptr;
    void* item = items_[index];
    for (int i = index; i < num_items_ - 1; i++) items_[i] = items_[i + 1];
    num_items_--;
    return item;
  }
  // Item `index`, or null when out of range.
  void* get(int index) const {
    return index < 0 || index >= num_items_ ? nullptr : items_[index];
  }
  // Cursor walk; each returns null past either end.
  void* first() {
    cur_item_ = 1;
    return num_items_ ? items_[0] : nullptr;
  }
  void* next() {
    if (cur_item_ >= num_items_) return nullptr;
    return items_[cur_item_++];
  }
  void* last() {
    cur_item_ = num_items_;
    return num_items_ ? items_[num_items_ - 1] : nullptr;
  }
  void* prev() {
    if (cur_item_ <= 1) return nullptr;
    return items_[--cur_item_ - 1];
  }
  bool empty() const { return num_items_ == 0; }
  int size() const { return num_items_; }
  bool owns_items() const { return own_items_; }

  // Frees the items when the list owns them, then empties the list; the
  // growth step and ownership stay.
  void destroy() {
    if (own_items_) {
      for (int i = 0; i < num_items_; i++) bfree(items_[i]);
    }
    free(items_);
    items_ = nullptr;
    num_items_ = max_items_ = cur_item_ = 0;
  }

 private:
  void grow_if_full() {
    if (num_items_ < max_items_) return;
    max_items_ += num_grow_;
    void** n = static_cast<void**>(realloc(items_, sizeof(void*) * (size_t)max_items_));
    if (!n) abort();
    items_ = n;
  }

  void** items_;
  int num_items_;
  int max_items_;
  int num_grow_;
  int cur_item_;
  bool own_items_;
};

// for each item of an alist with the list's cursor: foreach_alist(dev, list) { ... }
#define foreach_alist(var, list) \
  for ((var) = static_cast<decltype(var)>((list)->first()); (var); \
       (var) = static_cast<decltype(var)>((list)->next()))
