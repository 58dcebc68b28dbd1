#pragma once
// WebKit's objects and the strings inside them belong to the main thread:
// a last reference dropped anywhere else corrupts its allocator's heap. A
// test run watches the objects the program hands between threads and counts
// every one whose last reference went elsewhere.
#include <cstdint>

#include <glib-object.h>

namespace lumenarch::shell::release_watch {

// On the main thread, once, before anything is watched. Watching is on in
// test runs only.
void start();
// Counts `object` if its last reference is dropped off the main thread.
void watch(gpointer object);
// How many watched objects went off the main thread so far.
std::uint64_t strays();

}  // namespace lumenarch::shell::release_watch
