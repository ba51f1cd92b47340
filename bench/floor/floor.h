/* The reference reader's pieces: buffers, text helpers, the exposition writer and one reading
 * function per collector of tessellor (see floor.c). Single-threaded. */
#ifndef TESSELLOR_BENCH_FLOOR_H_
#define TESSELLOR_BENCH_FLOOR_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* A growable byte buffer, reused from one iteration to the next. */
typedef struct {
  char* data;
  size_t len;
  size_t cap;
} Buf;

/* A view of bytes owned elsewhere. */
typedef struct {
  const char* p;
  size_t n;
} Str;

typedef struct {
  const char* name;
  Str value;
} Label;

typedef struct {
  Buf text;
  size_t samples;
} Out;

/* A directory listing (names without "." and ".."), reused. */
typedef struct {
  Buf names;   /* NUL-terminated names, one after the other */
  size_t* off; /* offset of each name in names */
  unsigned char* is_dir;
  size_t count;
  size_t cap;
} DirList;

/* Everything one iteration uses; each buffer plays the part of one of the daemon's. */
typedef struct {
  Out out;
  char self_mountstats[128]; /* /proc/<pid>/mountstats, resolved once like the daemon does */
  /* block devices */
  Buf diskstats, udev, attr;
  /* filesystems */
  Buf mountinfo, decoded;
  /* NFS */
  Buf mountstats;
  /* Btrfs, XFS, ZFS */
  Buf btrfs_attr, commit_stats, xfs, arcstats;
  DirList list_fs, list_dev, list_alloc, list_xfs;
  char path[4096];
} Reader;

void buf_reserve(Buf* b, size_t cap);
void buf_put(Buf* b, const char* s, size_t n);
/* Replaces b with what is left to read from fd: reads into the free capacity until end of
 * file, doubling the capacity when full. */
int read_all(int fd, Buf* b);
/* open, read_all, close. */
int read_file(const char* path, Buf* b);
/* open, one read of at most max bytes, close. */
int read_attribute(const char* path, Buf* b, size_t max);
/* The same through a directory descriptor (openat; AT_FDCWD for a plain path). */
int read_attribute_at(int dir, const char* path, Buf* b, size_t max);

static inline int is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
static inline Str str_of(const Buf* b) {
  Str s = {b->data, b->len};
  return s;
}
static inline Str cstr(const char* s);
static inline int str_eq(Str a, const char* b);
Str trim(Str s);
Str next_field(Str* rest);
/* The next line of text (without its "\n" and a "\r" before it); 0 at the end. */
int next_line(Str* text, Str* line);
int parse_u64(Str s, uint64_t* out);
int parse_i64(Str s, int64_t* out);
int parse_double(Str s, double* out);

/* Appends one sample line: name{l1="v1",...} value. */
void emit(Out* out, const char* name, const Label* labels, int nlabels, double value);

/* Lists a directory like the daemon does (opendir, readdir, closedir); -1 when it cannot be
 * opened. */
int list_dir(const char* path, DirList* l);
static inline const char* dir_name(const DirList* l, size_t i) { return l->names.data + l->off[i]; }
/* Sorts the listing by name (with its is_dir flags). */
void sort_dir(DirList* l);

void reader_init(Reader* r);
void scrape_btrfs(Reader* r);
void scrape_disks(Reader* r);
void scrape_filesystems(Reader* r);
/* Leaves path out of the statfs calls (its samples report an error, as the daemon's do). */
void skip_mount_point(const char* path);
void scrape_mountstats(Reader* r);
void scrape_xfs(Reader* r);
void scrape_zfs(Reader* r);

static inline Str cstr(const char* s) {
  Str r = {s, 0};
  while (s[r.n]) r.n++;
  return r;
}
static inline int str_eq(Str a, const char* b) {
  size_t i = 0;
  for (; i < a.n; i++) {
    if (b[i] != a.p[i]) return 0;
  }
  return b[i] == 0;
}

#endif /* TESSELLOR_BENCH_FLOOR_H_ */
