/* Btrfs and XFS from sysfs, the ZFS ARC statistics from proc, with the same calls as
 * tessellor's Btrfs, XFS and ZFS collectors; the directory listing; the reader's set-up. */

#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "floor.h"

/* ---- directories ------------------------------------------------------------------------ */

int list_dir(const char* path, DirList* l) {
  /* Each call empties the list but keeps its arrays for reuse. If the directory cannot be opened,
     the result is -1 and an empty list. */
  l->count = 0;
  l->names.len = 0;
  DIR* d = opendir(path);
  if (d == NULL) return -1;
  const struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    int is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      /* Used when the filesystem leaves d_type unknown. Symlinks are not followed, so a link to a
         directory counts as not a directory. */
      is_dir = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (l->count == l->cap) {
      /* off and is_dir grow together by doubling from 16; if either allocation fails, the process
         exits. */
      l->cap = l->cap ? 2 * l->cap : 16;
      l->off = realloc(l->off, l->cap * sizeof *l->off);
      l->is_dir = realloc(l->is_dir, l->cap);
      if (l->off == NULL || l->is_dir == NULL) exit(1);
    }
    /* Names are stored back to back, each NUL-terminated, in one buffer. Entries hold offsets, so
       they stay valid wherever buf_put leaves the data. */
    l->off[l->count] = l->names.len;
    l->is_dir[l->count] = (unsigned char)is_dir;
    buf_put(&l->names, e->d_name, strlen(e->d_name) + 1);
    l->count++;
  }
  closedir(d);
  return 0;
}

/* qsort's comparator takes no context, so the list being sorted is passed through this global;
   only one sort can run at a time. */
static const DirList* g_sorting;
static int by_name(const void* a, const void* b) {
  return strcmp(g_sorting->names.data + *(const size_t*)a,
                g_sorting->names.data + *(const size_t*)b);
}

void sort_dir(DirList* l) {
  /* Sort offsets by name; is_dir follows through a lookup of the original order. */
  unsigned char flags[4096];
  /* Only the first 4096 entries are sorted; any beyond stay in place. Each name has its own
     offset, so matching offsets in this quadratic pass finds each entry's old flag. */
  size_t offs[4096];
  const size_t n = l->count < 4096 ? l->count : 4096;
  for (size_t i = 0; i < n; i++) offs[i] = l->off[i], flags[i] = l->is_dir[i];
  g_sorting = l;
  qsort(l->off, n, sizeof *l->off, by_name);
  for (size_t i = 0; i < n; i++) {
    for (size_t k = 0; k < n; k++) {
      if (offs[k] == l->off[i]) {
        l->is_dir[i] = flags[k];
        break;
      }
    }
  }
}

/* ---- Btrfs ------------------------------------------------------------------------------ */

/* <base>/<rel> read as a sysfs attribute; a missing file reads as empty. */
static Str btrfs_text(Reader* r, const char* base, const char* rel) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", base, rel);
  /* At most 128 bytes are read; a missing or unreadable file gives empty text. */
  if (read_attribute(path, &r->btrfs_attr, 128) != 0) r->btrfs_attr.len = 0;
  return trim(str_of(&r->btrfs_attr));
}

static uint64_t btrfs_number(Reader* r, const char* base, const char* rel) {
  uint64_t v = 0;
  const Str t = btrfs_text(r, base, rel);
  /* Both empty text and text that is not a number give 0. */
  if (t.n > 0 && parse_u64(t, &v) != 0) v = 0;
  return v;
}

/* Capacity multiplier per profile, where n is the entry count of the devices directory. Example:
   raid5 on 4 devices gives 4/3, and raid6 on 4 devices gives 2. An unknown profile gives 0. */
static double raid_ratio(const char* p, size_t devices) {
  const double n = (double)devices;
  if (strcmp(p, "single") == 0 || strcmp(p, "raid0") == 0) return 1;
  if (strcmp(p, "dup") == 0 || strcmp(p, "raid1") == 0 || strcmp(p, "raid10") == 0) return 2;
  if (strcmp(p, "raid5") == 0) return n / (n - 1);
  if (strcmp(p, "raid6") == 0) return n / (n - 2);
  return 0;
}

void scrape_btrfs(Reader* r) {
  static const char* const types[3] = {"data", "metadata", "system"};
  if (list_dir("/sys/fs/btrfs", &r->list_fs) != 0) return;
  sort_dir(&r->list_fs);
  for (size_t f = 0; f < r->list_fs.count; f++) {
    const char* name = dir_name(&r->list_fs, f);
    /* Directory names without a hyphen are not treated as filesystems. */
    if (strchr(name, '-') == NULL) continue;
    char base[1024], path[2048];
    snprintf(base, sizeof base, "/sys/fs/btrfs/%s", name);
    snprintf(path, sizeof path, "%s/devices", base);
    /* A filesystem whose devices directory cannot be listed emits nothing. */
    if (list_dir(path, &r->list_dev) != 0) continue;
    const size_t ndev = r->list_dev.count;
    uint64_t sizes[256];
    for (size_t d = 0; d < ndev && d < 256; d++) {
      char rel[512];
      snprintf(rel, sizeof rel, "devices/%s/size", dir_name(&r->list_dev, d));
      /* The size is read in 512-byte sectors; for example, 2097152 becomes 1073741824 bytes. Only
         the first 256 devices are read. */
      sizes[d] = btrfs_number(r, base, rel) * 512;
    }
    /* Keep the label and uuid: the next reads reuse the buffer. */
    char label[256], uuid[256];
    Str t = btrfs_text(r, base, "label");
    snprintf(label, sizeof label, "%.*s", (int)t.n, t.p);
    t = btrfs_text(r, base, "metadata_uuid");
    /* When metadata_uuid is empty or missing, the directory name is used as the uuid. */
    snprintf(uuid, sizeof uuid, "%.*s", (int)(t.n ? t.n : strlen(name)), t.n ? t.p : name);
    const uint64_t rsv = btrfs_number(r, base, "allocation/global_rsv_size");
    const Str su = cstr(uuid);
    /* l is reused throughout: slot 1 is label, then block_group_type, then device, and the count
       argument decides how many slots each family sends. */
    Label l[3] = {{"uuid", su}, {"label", cstr(label)}, {NULL, {0, 0}}};
    emit(&r->out, "node_btrfs_info", l, 2, 1);
    emit(&r->out, "node_btrfs_global_rsv_size_bytes", l, 1, (double)rsv);
    for (int k = 0; k < 3; k++) {
      char rel[256];
      snprintf(rel, sizeof rel, "allocation/%s/bytes_reserved", types[k]);
      const uint64_t reserved = btrfs_number(r, base, rel);
      snprintf(path, sizeof path, "%s/allocation/%s", base, types[k]);
      l[1] = (Label){"block_group_type", cstr(types[k])};
      emit(&r->out, "node_btrfs_reserved_bytes", l, 2, (double)reserved);
      /* reserved_bytes is already sent, even if the profiles of this type cannot be listed. */
      if (list_dir(path, &r->list_alloc) != 0) continue;
      for (size_t p = 0; p < r->list_alloc.count; p++) {
        /* Only subdirectories are profiles; the plain files next to them are attributes. */
        if (!r->list_alloc.is_dir[p]) continue;
        const char* prof = dir_name(&r->list_alloc, p);
        snprintf(rel, sizeof rel, "allocation/%s/%s/used_bytes", types[k], prof);
        const uint64_t used = btrfs_number(r, base, rel);
        snprintf(rel, sizeof rel, "allocation/%s/%s/total_bytes", types[k], prof);
        const uint64_t total = btrfs_number(r, base, rel);
        l[2] = (Label){"mode", cstr(prof)};
        emit(&r->out, "node_btrfs_used_bytes", l, 3, (double)used);
        emit(&r->out, "node_btrfs_size_bytes", l, 3, (double)total);
        /* ndev is the full device count, not the 256 actually read. */
        emit(&r->out, "node_btrfs_allocation_ratio", l, 3, raid_ratio(prof, ndev));
      }
    }
    uint64_t commits = 0, last = 0, max = 0, total = 0;
    snprintf(path, sizeof path, "%s/commit_stats", base);
    /* Lines are "key value"; lines that do not parse are skipped. A missing file leaves all four
       values at zero, which are still emitted. */
    if (read_file(path, &r->commit_stats) == 0) {
      Str text = str_of(&r->commit_stats), line;
      while (next_line(&text, &line)) {
        const Str k = next_field(&line);
        uint64_t v = 0;
        if (parse_u64(next_field(&line), &v) != 0) continue;
        if (str_eq(k, "commits"))
          commits = v;
        else if (str_eq(k, "last_commit_ms"))
          last = v;
        else if (str_eq(k, "max_commit_ms"))
          max = v;
        else if (str_eq(k, "total_commit_ms"))
          total = v;
      }
    }
    emit(&r->out, "node_btrfs_commits_total", l, 1, (double)commits);
    /* Milliseconds become seconds, for example 1500 becomes 1.5. */
    emit(&r->out, "node_btrfs_last_commit_seconds", l, 1, (double)last / 1000);
    emit(&r->out, "node_btrfs_max_commit_seconds", l, 1, (double)max / 1000);
    emit(&r->out, "node_btrfs_commit_seconds_total", l, 1, (double)total / 1000);
    for (size_t d = 0; d < ndev && d < 256; d++) {
      l[1] = (Label){"device", cstr(dir_name(&r->list_dev, d))};
      emit(&r->out, "node_btrfs_device_size_bytes", l, 2, (double)sizes[d]);
    }
  }
}

/* ---- XFS -------------------------------------------------------------------------------- */

/* The exported counters: family, line keyword, position after the keyword. */
static const struct {
  const char* name;
  const char* line;
  /* 1-based position after the keyword; for "rw", 1 is writes and 2 is reads. */
  int pos;
} kXfs[39] = {
    {"node_xfs_extent_allocation_extents_allocated_total", "extent_alloc", 1},
    {"node_xfs_extent_allocation_blocks_allocated_total", "extent_alloc", 2},
    {"node_xfs_extent_allocation_extents_freed_total", "extent_alloc", 3},
    {"node_xfs_extent_allocation_blocks_freed_total", "extent_alloc", 4},
    {"node_xfs_allocation_btree_lookups_total", "abt", 1},
    {"node_xfs_allocation_btree_compares_total", "abt", 2},
    {"node_xfs_allocation_btree_records_inserted_total", "abt", 3},
    {"node_xfs_allocation_btree_records_deleted_total", "abt", 4},
    {"node_xfs_block_mapping_reads_total", "blk_map", 1},
    {"node_xfs_block_mapping_writes_total", "blk_map", 2},
    {"node_xfs_block_mapping_unmaps_total", "blk_map", 3},
    {"node_xfs_block_mapping_extent_list_insertions_total", "blk_map", 4},
    {"node_xfs_block_mapping_extent_list_deletions_total", "blk_map", 5},
    {"node_xfs_block_mapping_extent_list_lookups_total", "blk_map", 6},
    {"node_xfs_block_mapping_extent_list_compares_total", "blk_map", 7},
    {"node_xfs_block_map_btree_lookups_total", "bmbt", 1},
    {"node_xfs_block_map_btree_compares_total", "bmbt", 2},
    {"node_xfs_block_map_btree_records_inserted_total", "bmbt", 3},
    {"node_xfs_block_map_btree_records_deleted_total", "bmbt", 4},
    {"node_xfs_directory_operation_lookup_total", "dir", 1},
    {"node_xfs_directory_operation_create_total", "dir", 2},
    {"node_xfs_directory_operation_remove_total", "dir", 3},
    {"node_xfs_directory_operation_getdents_total", "dir", 4},
    {"node_xfs_inode_operation_attempts_total", "ig", 1},
    {"node_xfs_inode_operation_found_total", "ig", 2},
    {"node_xfs_inode_operation_recycled_total", "ig", 3},
    {"node_xfs_inode_operation_missed_total", "ig", 4},
    {"node_xfs_inode_operation_duplicates_total", "ig", 5},
    {"node_xfs_inode_operation_reclaims_total", "ig", 6},
    {"node_xfs_inode_operation_attribute_changes_total", "ig", 7},
    {"node_xfs_read_calls_total", "rw", 2},
    {"node_xfs_write_calls_total", "rw", 1},
    {"node_xfs_vnode_active_total", "vnodes", 1},
    {"node_xfs_vnode_allocate_total", "vnodes", 2},
    {"node_xfs_vnode_get_total", "vnodes", 3},
    {"node_xfs_vnode_hold_total", "vnodes", 4},
    {"node_xfs_vnode_release_total", "vnodes", 5},
    {"node_xfs_vnode_reclaim_total", "vnodes", 6},
    {"node_xfs_vnode_remove_total", "vnodes", 7},
};

/* The lines of interest, and their values. */
static const char* const kXfsLines[8] = {"extent_alloc", "abt", "blk_map", "bmbt",
                                         "dir",          "ig",  "rw",      "vnodes"};

/* The elements are char pointers, so the strings they point to are compared. */
static int by_string(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

void scrape_xfs(Reader* r) {
  static const char* kDir = "/sys/fs/xfs";
  if (list_dir(kDir, &r->list_xfs) != 0) return;
  char* paths[256];
  size_t n = 0;
  for (size_t i = 0; i < r->list_xfs.count && n < 256; i++) {
    char path[1024];
    snprintf(path, sizeof path, "%s/%s/stats/stats", kDir, dir_name(&r->list_xfs, i));
    struct stat st;
    /* Only directories with a stats file are kept, up to 256. Each path is duplicated and freed at
       the end. */
    if (lstat(path, &st) == 0) paths[n++] = strdup(path);
  }
  /* Sorting by full path gives a stable device order between scrapes. */
  qsort(paths, n, sizeof paths[0], by_string);
  for (size_t i = 0; i < n; i++) {
    /* A read failure stops the remaining devices; the paths are still freed below. */
    if (read_file(paths[i], &r->xfs) != 0) break;
    uint64_t values[8][16];
    memset(values, 0, sizeof values);
    Str text = str_of(&r->xfs), line;
    while (next_line(&text, &line)) {
      Str rest = line;
      const Str key = next_field(&rest);
      uint64_t v[16] = {0};
      size_t count = 0;
      for (;;) {
        const Str f = next_field(&rest);
        if (f.n == 0) break;
        if (count < 16) parse_u64(f, &v[count]);
        count++;
      }
      for (int k = 0; k < 8; k++) {
        /* If a keyword occurs twice, the later line wins; values past the sixteenth are counted
           but dropped. */
        if (str_eq(key, kXfsLines[k])) memcpy(values[k], v, sizeof v);
      }
    }
    const size_t prefix = strlen(kDir) + 1;
    /* The device is the text between "/sys/fs/xfs/" and "/stats/stats"; for example,
       "/sys/fs/xfs/sda1/stats/stats" gives "sda1". */
    const Str device = {paths[i] + prefix, strlen(paths[i]) - prefix - strlen("/stats/stats")};
    const Label l[1] = {{"device", device}};
    for (int f = 0; f < 39; f++) {
      int k = 0;
      while (strcmp(kXfsLines[k], kXfs[f].line) != 0) k++;
      /* Every keyword in kXfs appears in kXfsLines, so the search above always stops within the
         eight entries. */
      emit(&r->out, kXfs[f].name, l, 1, (double)values[k][kXfs[f].pos - 1]);
    }
  }
  for (size_t i = 0; i < n; i++) free(paths[i]);
}

/* ---- ZFS -------------------------------------------------------------------------------- */

void scrape_zfs(Reader* r) {
  const int fd = open("/proc/spl/kstat/zfs/arcstats", O_RDONLY | O_CLOEXEC);
  /* Without the ARC file, nothing is emitted. */
  if (fd < 0) return;
  read_all(fd, &r->arcstats);
  close(fd);
  Str text = str_of(&r->arcstats), line;
  while (next_line(&text, &line)) {
    Str rest = line;
    /* The columns are name, type and data. The type is skipped, and only three names are exported,
       without labels. */
    const Str name = next_field(&rest);
    const char* family = str_eq(name, "hits")     ? "node_zfs_arc_hits_total"
                         : str_eq(name, "misses") ? "node_zfs_arc_misses_total"
                         : str_eq(name, "size")   ? "node_zfs_arc_size_bytes"
                                                  : NULL;
    if (family == NULL) continue;
    next_field(&rest);
    double v;
    if (parse_double(next_field(&rest), &v) == 0) emit(&r->out, family, NULL, 0, v);
  }
}

/* ---- set-up ----------------------------------------------------------------------------- */

void reader_init(Reader* r) {
  /* Like the daemon at start: find the own process through /proc/self once. */
  char target[64];
  /* The link reads as the process ID. At most 63 bytes are kept, leaving room for the terminator,
     and if readlink fails, the path falls back to "self". */
  const ssize_t n = readlink("/proc/self", target, sizeof target - 1);
  target[n > 0 ? n : 0] = 0;
  snprintf(r->self_mountstats, sizeof r->self_mountstats, "/proc/%s/mountstats",
           n > 0 ? target : "self");
}
