// How the app's process takes memory from the system.
#pragma once

namespace ombrel {

// Lets the heap grow in large steps backed by large (2 MiB) pages where the
// system gives them on request, for every thread of the process. The first
// touch of each fresh 4 KiB page is the bulk of a start's memory cost (a
// thread list's first decode touches about a thousand; on a virtual machine
// each costs tens of microseconds), and one large page replaces 512 of them.
// Call it first thing in main, before any other thread runs. Does nothing
// where the C library or the kernel does not offer it.
void useLargeHeapPages();

}  // namespace ombrel
