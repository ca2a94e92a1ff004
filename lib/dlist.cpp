// Intrusive doubly linked list.
#include "lib/dlist.h"

#include "lib/smartall.h"

// Links caller-owned items into a chain through the dlink embedded in each, with head_, tail_ and
// num_items_ kept in step by every change. Inserting at either end goes through append or prepend,
// so the middle-insert code can rely on neighbours on both sides. The sorted calls walk the chain
// item by item and need it already ordered by the same compare function.
void dlist::append(void* item) {
  dlink* l = link_of(item);
  l->next = nullptr;
  l->prev = tail_;
  if (tail_) {
    link_of(tail_)->next = item;
  } else {
    head_ = item;
  }
  tail_ = item;
  num_items_++;
}

void dlist::prepend(void* item) {
  dlink* l = link_of(item);
  l->next = head_;
  l->prev = nullptr;
  if (head_) {
    link_of(head_)->prev = item;
  } else {
    tail_ = item;
  }
  head_ = item;
  num_items_++;
}

void dlist::insert_before(void* item, void* where) {
  dlink* wl = link_of(where);
  if (!wl->prev) {
    prepend(item);
    return;
  }
  dlink* l = link_of(item);
  l->next = where;
  l->prev = wl->prev;
  link_of(wl->prev)->next = item;
  wl->prev = item;
  num_items_++;
}

void dlist::insert_after(void* item, void* where) {
  dlink* wl = link_of(where);
  if (!wl->next) {
    append(item);
    return;
  }
  dlink* l = link_of(item);
  l->prev = where;
  l->next = wl->next;
  link_of(wl->next)->prev = item;
  wl->next = item;
  num_items_++;
}

// Items usually arrive in order, so the search starts at the tail.
void* dlist::binary_insert(void* item, int (*compare)(void*, void*)) {
  // With 10, 20, 30 on the list, inserting 25 passes 30, stops at 20 and links after it.
  for (void* cur = tail_; cur; cur = link_of(cur)->prev) {
    int c = compare(item, cur);
    if (c == 0) return cur;
    if (c > 0) {
      insert_after(item, cur);
      return item;
    }
  }
  prepend(item);
  return item;
}

void dlist::binary_insert_multiple(void* item, int (*compare)(void*, void*)) {
  for (void* cur = tail_; cur; cur = link_of(cur)->prev) {
    // Stopping at the last equal item keeps equal items in order of arrival.
    if (compare(item, cur) >= 0) {
      insert_after(item, cur);
      return;
    }
  }
  prepend(item);
}

void* dlist::binary_search(void* item, int (*compare)(void*, void*)) const {
  for (void* cur = head_; cur; cur = link_of(cur)->next) {
    int c = compare(item, cur);
    if (c == 0) return cur;
    // In ascending order, a larger item means no later one can match.
    if (c < 0) return nullptr;
  }
  return nullptr;
}

void dlist::remove(void* item) {
  dlink* l = link_of(item);
  if (l->prev) {
    link_of(l->prev)->next = l->next;
  } else {
    head_ = l->next;
  }
  if (l->next) {
    link_of(l->next)->prev = l->prev;
  } else {
    tail_ = l->prev;
  }
  // Cleared links make next() on a removed item return null, so the item after it must be fetched
  // before removal.
  l->next = l->prev = nullptr;
  num_items_--;
}

void* dlist::next(const void* item) const { return item ? link_of(item)->next : head_; }
void* dlist::prev(const void* item) const { return item ? link_of(item)->prev : tail_; }

void dlist::destroy() {
  void* cur = head_;
  while (cur) {
    // The link lies inside the item, so it is read before bfree.
    void* nxt = link_of(cur)->next;
    bfree(cur);
    cur = nxt;
  }
  head_ = tail_ = nullptr;
  num_items_ = 0;
}
