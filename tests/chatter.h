// What the misbehaving program writes when it chatters, for it and for the tests that read it back.
#ifndef ARRAY_DEMO_TESTS_CHATTER_H
#define ARRAY_DEMO_TESTS_CHATTER_H

#include <cstddef>

namespace chatter {

// More small writes than a pipe for standard error holds unread, each of piece, and then one write
// of large_write times fill, larger than any pipe or socket buffer takes at once.
constexpr int small_writes = 3000;
constexpr char const* piece = "ab";
constexpr std::size_t large_write = 300000;
constexpr char fill = 'c';

} // namespace chatter

#endif
