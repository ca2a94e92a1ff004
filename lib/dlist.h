// dlist: an intrusive doubly linked list; each item embeds a dlink.
#pragma once

#include <cstddef>

// The links an item embeds to sit on one dlist.
struct dlink {
  void* next;
  void* prev;
};

// Items are linked through the dlink at a fixed offset inside them, given at
// construction (`dlist list(&item, &item.link)` with any object of the item
// type, or `dlist list(offsetof(T, link))`). The list does not
// own its items except through destroy(). Not thread-safe: the owner locks.
class dlist {
 public:
  dlist() = default;
  dlist(void* item, dlink* link) { init(item, link); }
  constexpr explicit dlist(size_t link_offset) : loffset_(link_offset) {}
  ~dlist() = default;
  dlist(const dlist&) = delete;
  dlist& operator=(const dlist&) = delete;

  // Sets the link offset from an example item and its link; empties the list.
  void init(void* item, dlink* link) {
    init_offset(static_cast<size_t>(reinterpret_cast<char*>(link) - static_cast<char*>(item)));
  }
  void init_offset(size_t link_offset) {
    loffset_ = link_offset;
    head_ = tail_ = nullptr;
    num_items_ = 0;
  }

  void append(void* item);
  void prepend(void* item);
  // Links item just before / after `where` (which must be on the list).
  void insert_before(void* item, void* where);
  void insert_after(void* item, void* where);
  // Sorted insert: links item so that compare(a, b) < 0 orders the list
  // ascending. When an item comparing equal is already there, nothing is
  // linked and that item is returned; otherwise item is returned.
  void* binary_insert(void* item, int (*compare)(void* item1, void* item2));
  // Sorted insert that also links items equal to one already there (after them).
  void binary_insert_multiple(void* item, int (*compare)(void* item1, void* item2));
  // The item comparing equal to `item`, or null.
  void* binary_search(void* item, int (*compare)(void* item1, void* item2)) const;
  // Unlinks item (which must be on the list); does not free it.
  void remove(void* item);

  // With null: the first (last) item; else the item after (before) it.
  void* next(const void* item) const;
  void* prev(const void* item) const;
  void* first() const { return head_; }
  void* last() const { return tail_; }
  bool empty() const { return num_items_ == 0; }
  int size() const { return num_items_; }

  // Frees every item with bfree (items must come from bmalloc) and empties
  // the list.
  void destroy();

 private:
  dlink* link_of(const void* item) const {
    return reinterpret_cast<dlink*>(const_cast<char*>(static_cast<const char*>(item)) + loffset_);
  }

  size_t loffset_ = 0;
  void* head_ = nullptr;
  void* tail_ = nullptr;
  int num_items_ = 0;
};

// for each item: foreach_dlist(item, list) { ... } (do not remove the current item).
#define foreach_dlist(var, list) \
  for ((var) = nullptr; ((var) = static_cast<decltype(var)>((list)->next(var)));)
