#pragma once
// Facts about this machine: its user-visible name and secure random bytes.

#include <cstddef>
#include <string>

// The user-visible machine name: PRETTY_HOSTNAME from /etc/machine-info,
// else the host name; empty when neither is known.
std::string bm_platform_machine_name();

// Fills buf with n bytes from the kernel's secure generator (getrandom),
// falling back to arc4random_buf.
void bm_platform_random_bytes(unsigned char* buf, size_t n);
