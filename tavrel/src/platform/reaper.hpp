// Collecting children that outlive the code that started them. One thread
// for the whole process waits for the end of every child handed to it and
// reaps it then, so that a child which ignores its hang-up for hours costs a
// descriptor, not a parked thread. On Linux a pidfd per child in one epoll
// set; a port to the BSDs watches EVFILT_PROC in a kqueue instead.
#pragma once

#include <sys/types.h>

namespace tavrel::platform {

// Hands over a child of this process that nothing else waits for; it is
// reaped once it has ended, whenever that is, and no other process is ever
// waited for. Returns at once, unless the reaper cannot take the child (no
// descriptor or thread to be had): then it waits for the child itself.
//
// The reaper's thread ("reaper") starts with the first child handed over and
// ends, closing its descriptors, once it has no child left to wait for.
void reap_when_ended(pid_t pid);

}  // namespace tavrel::platform
