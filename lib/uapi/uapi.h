// Kernel records and constants that this machine's C library headers do not
// have yet. Values and layouts are the kernel's ABI on x86-64; sizes are
// checked at compile time.
#pragma once

#include <linux/types.h>

#include <linux/ioctl.h>
#include <linux/stat.h>

#include <cstddef>

// ---- Unique mount ids (statx) ---------------------------------------------
// The kernel's struct statx (from <linux/stat.h>, which also becomes the C
// library's definition) carries stx_mnt_id; STATX_MNT_ID_UNIQUE asks for
// the 64-bit id that is never reused, in that same field.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif
static_assert(sizeof(struct statx) == 256, "struct statx is 256 bytes");
static_assert(offsetof(struct statx, stx_mnt_id) == 0x90, "stx_mnt_id at offset 0x90");

// ---- Page-table and address-space queries, statx ----
// PAGEMAP_SCAN on a pagemap file, PROCMAP_QUERY on /proc/<pid>/maps, and the
// statx fields and request bits added after the 6.1 headers.

// Categories a PAGEMAP_SCAN region can carry.
#ifndef PAGE_IS_WPALLOWED
#define PAGE_IS_WPALLOWED (1 << 0)
#define PAGE_IS_WRITTEN (1 << 1)
#define PAGE_IS_FILE (1 << 2)
#define PAGE_IS_PRESENT (1 << 3)
#define PAGE_IS_SWAPPED (1 << 4)
#define PAGE_IS_PFNZERO (1 << 5)
#define PAGE_IS_HUGE (1 << 6)
#define PAGE_IS_SOFT_DIRTY (1 << 7)
#define PAGE_IS_GUARD (1 << 8)

// One run of pages with the same categories.
struct page_region {
  __u64 start;
  __u64 end;
  __u64 categories;
};

#define PM_SCAN_WP_MATCHING (1 << 0)
#define PM_SCAN_CHECK_WPASYNC (1 << 1)

struct pm_scan_arg {
  __u64 size;
  __u64 flags;
  __u64 start;
  __u64 end;
  __u64 walk_end;
  __u64 vec;
  __u64 vec_len;
  __u64 max_pages;
  __u64 category_inverted;
  __u64 category_mask;
  __u64 category_anyof_mask;
  __u64 return_mask;
};

#define PAGEMAP_SCAN _IOWR('f', 16, struct pm_scan_arg)
#endif
static_assert(sizeof(page_region) == 24);
static_assert(sizeof(pm_scan_arg) == 96);
static_assert(offsetof(pm_scan_arg, return_mask) == 88);

#ifndef PROCMAP_QUERY
enum procmap_query_flags {
  PROCMAP_QUERY_VMA_READABLE = 0x01,
  PROCMAP_QUERY_VMA_WRITABLE = 0x02,
  PROCMAP_QUERY_VMA_EXECUTABLE = 0x04,
  PROCMAP_QUERY_VMA_SHARED = 0x08,
  PROCMAP_QUERY_COVERING_OR_NEXT_VMA = 0x10,
  PROCMAP_QUERY_FILE_BACKED_VMA = 0x20,
};

struct procmap_query {
  __u64 size;
  __u64 query_flags;
  __u64 query_addr;
  __u64 vma_start;
  __u64 vma_end;
  __u64 vma_flags;
  __u64 vma_page_size;
  __u64 vma_offset;
  __u64 inode;
  __u32 dev_major;
  __u32 dev_minor;
  __u32 vma_name_size;
  __u32 build_id_size;
  __u64 vma_name_addr;
  __u64 build_id_addr;
};

#define PROCMAP_QUERY _IOWR('f', 17, struct procmap_query)
#endif
static_assert(sizeof(procmap_query) == 104);
static_assert(offsetof(procmap_query, dev_major) == 72);
static_assert(offsetof(procmap_query, build_id_addr) == 96);

// statx request bits newer than the C library's headers.
#ifndef STATX_DIOALIGN
#define STATX_DIOALIGN 0x00002000U
#endif
#ifndef STATX_SUBVOL
#define STATX_SUBVOL 0x00008000U
#endif
#ifndef STATX_WRITE_ATOMIC
#define STATX_WRITE_ATOMIC 0x00010000U
#endif
#ifndef STATX_DIO_READ_ALIGN
#define STATX_DIO_READ_ALIGN 0x00020000U
#endif

// The kernel's whole statx record as of 6.18: the headers' struct statx
// ends at stx_dio_offset_align and leaves the rest as spare words. Fill it
// with the statx system call by number.
struct statx_kernel {
  __u32 stx_mask;
  __u32 stx_blksize;
  __u64 stx_attributes;
  __u32 stx_nlink;
  __u32 stx_uid;
  __u32 stx_gid;
  __u16 stx_mode;
  __u16 spare0;
  __u64 stx_ino;
  __u64 stx_size;
  __u64 stx_blocks;
  __u64 stx_attributes_mask;
  struct statx_timestamp stx_atime;
  struct statx_timestamp stx_btime;
  struct statx_timestamp stx_ctime;
  struct statx_timestamp stx_mtime;
  __u32 stx_rdev_major;
  __u32 stx_rdev_minor;
  __u32 stx_dev_major;
  __u32 stx_dev_minor;
  __u64 stx_mnt_id;  // the unique 64-bit id with STATX_MNT_ID_UNIQUE
  __u32 stx_dio_mem_align;
  __u32 stx_dio_offset_align;
  __u64 stx_subvol;
  __u32 stx_atomic_write_unit_min;
  __u32 stx_atomic_write_unit_max;
  __u32 stx_atomic_write_segments_max;
  __u32 stx_dio_read_offset_align;
  __u32 stx_atomic_write_unit_max_opt;
  __u32 spare2;
  __u64 spare3[8];
};
static_assert(sizeof(statx_kernel) == 256);
static_assert(offsetof(statx_kernel, stx_mnt_id) == 144);
static_assert(offsetof(statx_kernel, stx_subvol) == 160);
