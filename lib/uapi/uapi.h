// Kernel records and constants that this machine's C library headers do not
// have yet. Values and layouts are the kernel's ABI on x86-64; sizes are
// checked at compile time.
#pragma once

#include <linux/types.h>

// ---- Unique mount ids (statx) ---------------------------------------------
// The kernel's struct statx (from <linux/stat.h>, which also becomes the C
// library's definition) carries stx_mnt_id; STATX_MNT_ID_UNIQUE asks for
// the 64-bit id that is never reused, in that same field.
#include <linux/stat.h>

#include <cstddef>

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif
static_assert(sizeof(struct statx) == 256, "struct statx is 256 bytes");
static_assert(offsetof(struct statx, stx_mnt_id) == 0x90, "stx_mnt_id at offset 0x90");
