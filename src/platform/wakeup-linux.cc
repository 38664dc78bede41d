#include "platform/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

Wakeup::Wakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Wakeup::signal() {
  uint64_t one = 1;
  if (fd_.get() >= 0) (void)!write(fd_.get(), &one, sizeof one);
}

void Wakeup::drain() {
  uint64_t count;
  if (fd_.get() >= 0) (void)!read(fd_.get(), &count, sizeof count);
}
