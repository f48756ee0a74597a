// Kernel records and constants that this machine's C library headers do not
// have yet. Values and layouts are the kernel's ABI on x86-64; sizes are
// checked at compile time.
#pragma once

#include <linux/types.h>
