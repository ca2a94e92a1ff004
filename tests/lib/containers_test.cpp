// alist and dlist.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/alist.h"
#include "lib/dlist.h"

// Five appends and prepends outgrow the initial step of 2, so growth has to keep both the order
// and the stored pointers. The list holds bare addresses of the ints in v, which is why results
// are compared with &v[n] rather than with values.
TEST(Alist, AppendPrependRemoveAndWalk) {
  alist list(2, false);
  int v[5] = {0, 1, 2, 3, 4};
  for (int i = 1; i < 5; i++) list.append(&v[i]);  // grows past the step of 2
  list.prepend(&v[0]);
  ASSERT_EQ(list.size(), 5);
  std::vector<int> seen;
  int* p;
  foreach_alist(p, &list) seen.push_back(*p);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
  // Removing index 2 closes the gap: v[3] moves from index 3 to index 2. Indexes outside the list,
  // such as 9 and -1, give null.
  EXPECT_EQ(list.remove(2), &v[2]);
  EXPECT_EQ(list.remove(9), nullptr);
  EXPECT_EQ(list.get(2), &v[3]);
  EXPECT_EQ(list.get(-1), nullptr);
  seen.clear();
  // The list itself remembers the walk position, so last() has to come before prev(), which steps
  // back from there.
  for (p = static_cast<int*>(list.last()); p; p = static_cast<int*>(list.prev())) seen.push_back(*p);
  EXPECT_EQ(seen, (std::vector<int>{4, 3, 1, 0}));
  list.destroy();  // not owning: the ints are left alone
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.first(), nullptr);
}

TEST(Alist, OwningListFreesItems) {
  // The count of live buffers is taken before the inner scope opens and compared after it closes,
  // so the list's destructor has run by then. It must have freed "b", while "a" left the list and
  // is freed by hand.
  uint32_t bufs = sm_buffers;
  {
    alist list(10, true);
    list.append(bstrdup("a"));
    list.append(bstrdup("b"));
    char* taken = static_cast<char*>(list.remove(0));
    EXPECT_STREQ(taken, "a");
    bfree(taken);  // removed items belong to the caller
  }
  EXPECT_EQ(sm_buffers, bufs);
}

namespace {
// The link sits behind the key, not at offset zero, so the list must subtract the link's offset to
// get from a link to its item.
struct Item {
  int key;
  dlink link;
  int tag;
};
int compare_items(void* a, void* b) {
  return static_cast<Item*>(a)->key - static_cast<Item*>(b)->key;
}
std::vector<int> keys(dlist& list) {
  std::vector<int> out;
  Item* it;
  foreach_dlist(it, &list) out.push_back(it->key);
  return out;
}
}  // namespace

TEST(Dlist, SortedInsertKeepsOrderAndRefusesDuplicates) {
  Item proto{};
  // The prototype only serves to work out the offset of the link inside an Item; it is not put in
  // the list.
  dlist list(&proto, &proto.link);
  Item items[] = {{5}, {1}, {9}, {3}, {7}, {5}};
  // A successful insert returns the item passed in, while a duplicate returns the item already
  // linked. Callers compare the two pointers to tell the cases apart.
  for (int i = 0; i < 5; i++) EXPECT_EQ(list.binary_insert(&items[i], compare_items), &items[i]);
  EXPECT_EQ(list.binary_insert(&items[5], compare_items), &items[0]);  // equal key: not linked
  EXPECT_EQ(keys(list), (std::vector<int>{1, 3, 5, 7, 9}));
  // A probe needs just its key, because compare_items reads nothing else, and it is not linked by
  // the search.
  Item probe{7};
  EXPECT_EQ(list.binary_search(&probe, compare_items), &items[4]);
  probe.key = 4;
  EXPECT_EQ(list.binary_search(&probe, compare_items), nullptr);
  list.remove(&items[1]);  // the head
  list.remove(&items[2]);  // the tail
  list.remove(&items[0]);  // the middle
  EXPECT_EQ(keys(list), (std::vector<int>{3, 7}));
  EXPECT_EQ(list.size(), 2);
}

TEST(Dlist, MultipleInsertPlacesEqualsAfterAndWalksBothWays) {
  dlist list(offsetof(Item, link));
  Item items[] = {{2, {}, 0}, {1, {}, 1}, {2, {}, 2}, {0, {}, 3}};
  // Traced by tag: 0 goes in alone, 1 has the smaller key and goes before it, 2 has the same key
  // as 0 and goes after it, and 3 has the smallest key and becomes the head. That gives 3, 1, 0,
  // 2.
  for (auto& it : items) list.binary_insert_multiple(&it, compare_items);
  std::vector<int> tags;
  Item* it;
  foreach_dlist(it, &list) tags.push_back(it->tag);
  EXPECT_EQ(tags, (std::vector<int>{3, 1, 0, 2}));
  tags.clear();
  for (it = static_cast<Item*>(list.last()); it; it = static_cast<Item*>(list.prev(it))) {
    tags.push_back(it->tag);
  }
  EXPECT_EQ(tags, (std::vector<int>{2, 0, 1, 3}));
  Item first{-1, {}, 8}, last{9, {}, 9}, mid{1, {}, 7};
  // The new item comes first and the linked neighbour second. No compare function is passed, so
  // the caller picks the place and must keep any sorting itself.
  list.insert_before(&first, &items[3]);  // before the head
  list.insert_after(&last, &items[2]);    // after the tail
  list.insert_after(&mid, &items[1]);     // in the middle
  tags.clear();
  foreach_dlist(it, &list) tags.push_back(it->tag);
  EXPECT_EQ(tags, (std::vector<int>{8, 3, 1, 7, 0, 2, 9}));
  EXPECT_EQ(list.first(), &first);
  EXPECT_EQ(list.last(), &last);
}

TEST(Dlist, DestroyFreesItems) {
  uint32_t bufs = sm_buffers;
  dlist list(offsetof(Item, link));
  for (int i = 0; i < 3; i++) {
    // Items come from bmalloc because destroy() frees each one, and the buffer count at the end
    // can then return to its start.
    auto* it = static_cast<Item*>(bmalloc(sizeof(Item)));
    it->key = i;
    list.append(it);
  }
  EXPECT_EQ(keys(list), (std::vector<int>{0, 1, 2}));
  list.destroy();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(sm_buffers, bufs);
}
